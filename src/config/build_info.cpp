#include "config/build_info.h"

#include <mutex>

#ifndef AMBREL_DEFAULT_SERVER
#error "AMBREL_DEFAULT_SERVER must be defined by the build"
#endif
#ifndef AMBREL_PUBLIC_STUN
#error "AMBREL_PUBLIC_STUN must be defined by the build"
#endif

namespace ambrel {

namespace {
std::mutex chatMu;
std::string& chatAddr() {
  static std::string a = defaultServer() + "/chat.js";
  return a;
}
}  // namespace

const std::string& defaultServer() {
  static const std::string s = AMBREL_DEFAULT_SERVER;
  return s;
}

const std::string& publicStunServer() {
  static const std::string s = AMBREL_PUBLIC_STUN;
  return s;
}

std::string& edition() {
  static std::string e = "cli";
  return e;
}

std::string chatScriptAddress() {
  std::lock_guard lk(chatMu);
  return chatAddr();
}

void setChatScriptAddress(std::string address) {
  std::lock_guard lk(chatMu);
  chatAddr() = std::move(address);
}

}  // namespace ambrel
