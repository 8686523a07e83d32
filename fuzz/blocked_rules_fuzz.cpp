// The owner's blocked.txt from arbitrary bytes: parsing never crashes, keeps
// at most the allowed number of bad lines, and every rule it keeps blocks
// what it names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inbox/blocked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ambrel::BlockedRules r = ambrel::parseBlockedRules(in);
  if (r.badLines.size() > ambrel::kMaxBadLines) __builtin_trap();
  for (const auto& e : r.emails)
    if (e.empty() || !r.blocks(e, "", "")) __builtin_trap();
  for (const auto& ip : r.ips)
    if (ip.empty() || !r.blocks("", ip, "")) __builtin_trap();
  for (const auto& c : r.convs)
    if (c.empty() || !r.blocks("", "", c)) __builtin_trap();
  (void)r.blocks(in, in, in);
  if (r.blocks("", "", "")) __builtin_trap();
  return 0;
}
