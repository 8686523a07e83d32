// libFuzzer target: the DCEP codec must never crash, and what it parses must
// encode back to the same leading bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ambrel::rtc::dcep::messageType(in);
  (void)ambrel::rtc::dcep::isAck(in);
  auto open = ambrel::rtc::dcep::parseOpen(in);
  if (open) {
    std::string again = ambrel::rtc::dcep::encodeOpen(*open);
    if (again.size() > in.size() || in.substr(0, again.size()) != again) std::abort();
  }
  return 0;
}
