// Process-wide values fixed at build time or set once while the program
// initialises, before any command runs.
#pragma once

#include <string>

namespace ambrel {

// "v1.14": the version shown by `version`, the banner, status and the release check.
inline constexpr const char* kVersion = "v1.14";
inline constexpr const char* kProgramName = "ambrelnode";

// The service's default base URL (https) and the public STUN server at the end
// of the derived STUN list; both are build settings.
const std::string& defaultServer();
const std::string& publicStunServer();

// The edition the release check sends: "cli" in the core build; the desktop
// build sets it to the empty text (left out of the query).
std::string& edition();

// The address of the chat widget's script used by the page snippets. Before
// any run hook runs it is the default server base URL followed by "/chat.js".
std::string chatScriptAddress();
void setChatScriptAddress(std::string address);

}  // namespace ambrel
