// The UPnP add with its permanent-lease retry, the clean-up of this node's
// stale entries, the full-table advice, and device descriptions from a
// hostile or broken router.
#include <gtest/gtest.h>

#include "base/log.h"
#include "fake_router.h"
#include "reach/portmap/miniupnpc_client.h"

namespace ambrel::portmap {
namespace {

using testing::FakeIgd;

const std::string kLocal = "192.168.1.20";

PortMappingEntry entry(uint16_t port, const std::string& client, const std::string& desc) {
  return {"", port, "UDP", port, client, true, desc, 3600};
}

TEST(Upnp, OnlyPermanentLeasesGetLeaseZeroButATwoHourLifetime) {
  auto igd = std::make_shared<FakeIgd>();
  igd->permanentOnly = true;
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(igd->leases, (std::vector<uint32_t>{7200, 0}));
  EXPECT_EQ(m->Lifetime, std::chrono::hours(2));
}

TEST(Upnp, StaleEntriesOfThisNodeAreDeletedAndTheAddRepeated) {
  auto igd = std::make_shared<FakeIgd>();
  igd->capacity = 6;
  for (uint16_t p : {41000, 41001, 41002, 41003}) igd->table.push_back(entry(p, kLocal, "Ambrel Node"));
  igd->table.push_back(entry(42000, "192.168.1.30", "Ambrel Node"));  // another computer's node
  igd->table.push_back(entry(42001, kLocal, "game console"));        // another program here
  auto sink = std::make_shared<MemorySink>();
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger(sink));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_NE(sink->text().find("msg=\"deleted stale upnp entries of this node\" count=4"), std::string::npos)
      << sink->text();
  std::vector<uint16_t> left;
  for (auto& e : igd->table) left.push_back(e.externalPort);
  EXPECT_EQ(left, (std::vector<uint16_t>{42000, 42001, 50000}));
}

TEST(Upnp, FullTableOfOtherDevicesGivesTheAdvice) {
  auto igd = std::make_shared<FakeIgd>();
  igd->capacity = 1;
  igd->table.push_back(entry(42000, "192.168.1.30", "other"));
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "upnp AddPortMapping: 728 NoPortMapsAvailable — the router's mapping table is full of other devices' "
            "entries; clear the router's UPnP port mapping list or reboot the router, then restart the node (or "
            "wait: it retries every 30 minutes)");
}

TEST(Upnp, ExternalAddressMustParse) {
  for (std::string bad : {"", "not-an-ip", "198.51.100.300", "198.51.100.1\n"}) {
    auto igd = std::make_shared<FakeIgd>();
    igd->externalIP = bad;
    auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().rfind("upnp returned an unusable external address \"", 0), 0u) << m.error().message();
  }
  auto igd = std::make_shared<FakeIgd>();
  igd->externalIP = "::ffff:198.51.100.9";
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ExternalIP, "198.51.100.9");
}

TEST(Upnp, RenewAddsAgainAndDeleteRemovesTheEntry) {
  auto igd = std::make_shared<FakeIgd>();
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Renew(Context::background()));
  ASSERT_TRUE(m->Delete(Context::background()));
  EXPECT_EQ(igd->leases.size(), 2u);
  EXPECT_TRUE(igd->table.size() == 1u);  // the fake appends on add; the delete removed one
}

std::string description(const std::string& services) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
         "</controlURL><eventSubURL>/e</eventSubURL><SCPDURL>/s.xml</SCPDURL></service>";
}

TEST(Upnp, DeviceDescriptions) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string url = "http://192.168.1.1:5000/rootDesc.xml";
  struct Case {
    const char* name;
    std::string xml;
    std::string kind;
    bool ok;
  } cases[] = {
      {"IP connection", description(service(ip1, "/ctl/IPConn")), ip1, true},
      {"PPP beside IP", description(service(ip1, "/ctl/IPConn") + service(ppp, "/ctl/PPP")), ppp, true},
      {"kind not offered", description(service(ip1, "/ctl/IPConn")), ppp, false},
      {"no control URL", description(service(ip1, "")), ip1, false},
      {"truncated", description(service(ip1, "/ctl/IPConn")).substr(0, 300), ip1, false},
      {"empty", "", ip1, false},
      {"not XML", std::string(5000, '<'), ip1, false},
      {"over-long values are cut, not overflowed",
       description(service(ip1 + std::string(4000, 'A'), "/" + std::string(4000, 'c'))), ip1, false},
      {"deep nesting", std::string(20000, '<') + "device>", ip1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto igd = igdFromDescription(c.xml, url, c.kind);
    EXPECT_EQ(bool(igd), c.ok) << (igd ? "" : igd.error().message());
  }
}

}  // namespace
}  // namespace ambrel::portmap
