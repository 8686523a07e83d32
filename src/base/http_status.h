// Reason phrases of HTTP status codes, shared by our HTTP server and client.
#pragma once

#include <string_view>

namespace ambrel {

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view httpStatusText(int status);

}  // namespace ambrel
