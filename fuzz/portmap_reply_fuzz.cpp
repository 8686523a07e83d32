// PCP and NAT-PMP replies from the gateway: any datagram is either a grant
// for the request we made or refused with an error, never read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "reach/portmap/natpmp.h"
#include "reach/portmap/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambrel::portmap;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const pcp::Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  if (size >= pcp::kMapSize) {
    auto g = pcp::parseMapReply(in, nonce, 50000);
    if (g && (g->externalIP.empty() || in.substr(24, 12) != std::string_view("\1\2\3\4\5\6\7\10\11\12\13\14", 12)))
      __builtin_trap();  // a grant always names an address and carries our nonce
  }
  if (auto a = natpmp::parseAddressReply(in); a && a->empty()) __builtin_trap();
  if (auto m = natpmp::parseMapReply(in, 50000); m && size < natpmp::kMapReplySize) __builtin_trap();
  return 0;
}
