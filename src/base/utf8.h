// Encoding a code point as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel {

// Appends cp encoded as UTF-8; a surrogate or a value past U+10FFFF, which
// have no encoding, becomes U+FFFD.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace ambrel
