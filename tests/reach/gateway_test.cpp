/*
 * Checks how the default gateway is chosen from Linux routing table text, and how the local
 * address facing a given gateway is found. The first test passes literal IPv4 and IPv6 tables to
 * gatewayFromRouteTables, so it does not depend on the host's routes; the second asks the running
 * system about loopback. Addresses travel as raw bytes in network order and become text through
 * ipText just for the comparison. The two tests share no state.
 */
#include <gtest/gtest.h>

#include "reach/portmap/gateway.h"
#include "reach/portmap/mapping.h"

namespace ambrel::portmap {
namespace {

// Used alone, this heading row stands for an IPv4 table without routes.
const char* kHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(Gateway, FromRouteTables) {
  // The IPv4 table prints addresses as little-endian hex, so 0101A8C0 is bytes c0 a8 01 01,
  // 192.168.1.1. Flags 0003 mean up and gateway. The better route comes last, so taking the first
  // default would fail.
  std::string v4 = std::string(kHeader) +
                   "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"   // the LAN, no gateway
                   "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // default via 192.168.1.1, metric 600
                   "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";  // default via 192.168.0.1, metric 100
  // IPv6 addresses are in reading order here, and the metric is hex. The second row has prefix
  // length 0x40 and no gateway flag, so it is no default route.
  std::string v6 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000003 eth0\n"
      "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 "
      "00000100 00000001 00000000 00000001 eth0\n";
  std::string v6mapped =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000ffffc0a80001 "
      "00000400 00000001 00000000 00000003 eth0\n";
  // Same route as v6 but with flags 2: the gateway bit without the up bit.
  std::string v6down =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
      "00000400 00000001 00000000 00000002 eth0\n";
  struct Case {
    const char* name;
    std::string v4, v6;
    std::string want;  // address text, or the error
  } cases[] = {
      {"lowest metric IPv4 default", v4, v6, "192.168.0.1"},
      {"IPv6 when there is no IPv4 default", std::string(kHeader), v6, "fe80::1"},
      {"IPv4-mapped IPv6 gateway counts as IPv4", "", v6mapped, "192.168.0.1"},
      {"a route that is not up does not count", std::string(kHeader), v6down,
       "no default gateway: no default route in the routing table"},
      {"garbage lines are skipped", std::string(kHeader) + "x y z\n\n\t\n", "zz 00\n",
       "no default gateway: no default route in the routing table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = gatewayFromRouteTables(c.v4, c.v6);
    EXPECT_EQ(gw ? ipText(*gw) : gw.error().message(), c.want);
    // The text alone can't tell a 4-byte address from its 16-byte mapped form, so the size proves
    // that the mapped gateway was unwrapped.
    if (gw && c.want.find('.') != std::string::npos) {
      EXPECT_EQ(gw->size(), 4u);
    }
  }
}

TEST(Gateway, LocalAddressTowardLoopback) {
  // The explicit length keeps the zero bytes, which would otherwise end the string after 0x7f.
  auto local = localAddressToward(std::string("\x7f\0\0\x01", 4));
  ASSERT_TRUE(local);
  EXPECT_EQ(ipText(*local), "127.0.0.1");
  // Three bytes are neither IPv4 nor IPv6; the error shows them in hex, "abc" as 616263.
  auto bad = localAddressToward("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unusable gateway address ?616263");
}

}  // namespace
}  // namespace ambrel::portmap
