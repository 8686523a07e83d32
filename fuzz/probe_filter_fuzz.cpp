// The probe filter on the engine's socket: a datagram is swallowed exactly
// when it begins with the probe prefix, and only the expected nonce wakes
// the mapping check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reach/probe_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ambrel::ProbeConn p;
  const std::string nonce = "0123456789abcdef";
  auto hit = p.Expect(nonce);
  bool isProbe = in.size() >= ambrel::kProbePrefix.size() && in.substr(0, ambrel::kProbePrefix.size()) == ambrel::kProbePrefix;
  if (p.filter(in) != isProbe) __builtin_trap();
  bool expected = isProbe && in.substr(ambrel::kProbePrefix.size()) == nonce;
  if (hit->closed() != expected) __builtin_trap();
  return 0;
}
