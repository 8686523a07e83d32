// The one validity rule for e-mail addresses given by visitors.
#pragma once

#include <string_view>

namespace ambrel {

// 1 to 254 bytes; exactly one "@", neither first nor last; nothing at or
// below the space, no DEL and none of < > " , ;; the domain's last "." is
// neither its first nor its last character and the domain holds no "..".
bool ValidVisitorEmail(std::string_view email);

}  // namespace ambrel
