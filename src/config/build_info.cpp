/*
 * Keeps two build settings as strings created on first use and handed out by reference, and
 * derives the chat script's address.
 */
#include "config/build_info.h"


#ifndef AMBREL_DEFAULT_SERVER
#error "AMBREL_DEFAULT_SERVER must be defined by the build"
#endif
#ifndef AMBREL_PUBLIC_STUN
#error "AMBREL_PUBLIC_STUN must be defined by the build"
#endif

namespace ambrel {

const std::string& defaultServer() {
  static const std::string s = AMBREL_DEFAULT_SERVER;
  return s;
}

const std::string& publicStunServer() {
  static const std::string s = AMBREL_PUBLIC_STUN;
  return s;
}

std::string chatScriptAddress(std::string_view server) {
  std::string base(server);
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat.js";
}

}  // namespace ambrel
