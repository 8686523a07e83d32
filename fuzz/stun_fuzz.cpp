// STUN parser: any datagram either parses or is refused, never read out of
// bounds; what parses answers every accessor safely.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ambrel::rtc::stun::looksLikeStun(in);
  auto m = ambrel::rtc::stun::parse(in);
  if (!m) return 0;
  (void)m->username();
  (void)m->priority();
  (void)m->iceControlling();
  (void)m->iceControlled();
  (void)m->useCandidate();
  (void)m->mappedAddress();
  (void)m->errorCode();
  (void)m->checkIntegrity("key");
  (void)m->messageClass();
  for (const auto& a : m->attributes()) {
    if (a.offset + a.length > m->raw().size()) __builtin_trap();
  }
  return 0;
}
