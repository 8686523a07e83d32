// Values fixed at build time.
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// "v1.14": the version shown by `version`, the banner, status and the release check.
inline constexpr const char* kVersion = "v1.14";
inline constexpr const char* kProgramName = "ambrelnode";

// The service's default base URL (https) and the public STUN server at the end
// of the derived STUN list; both are build settings.
const std::string& defaultServer();
const std::string& publicStunServer();

// The edition the release check sends; empty in this build (left out of the
// query).
inline constexpr const char* kEdition = "";

// The address of the chat widget's script: the service base URL without a
// trailing slash, followed by "/chat.js".
std::string chatScriptAddress(std::string_view server);

}  // namespace ambrel
