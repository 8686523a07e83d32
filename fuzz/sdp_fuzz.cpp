// SDP parser: any text either parses or is refused with an error; an answer
// written for a parsed offer parses again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ambrel::rtc::parseCandidate(in);
  auto d = ambrel::rtc::parseSdp(in);
  if (!d) return 0;
  ambrel::rtc::LocalDescription l;
  l.iceUfrag = "abcd";
  l.icePwd = "0123456789abcdefghijklmn";
  l.fingerprint = d->fingerprint;
  l.candidates = d->candidates;
  std::string answer = ambrel::rtc::writeAnswer(*d, l);
  if (!ambrel::rtc::parseSdp(answer)) __builtin_trap();
  return 0;
}
