// The UPnP add with its permanent-lease retry, the clean-up of this node's
// stale entries, the full-table advice, and device descriptions from a
// hostile or broken router.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "fake_router.h"
#include "reach/portmap/miniupnpc_client.h"
#include "reach/portmap/ssdp.h"
#include "reach/portmap/upnp_origin.h"

namespace ambrel::portmap {
namespace {

using testing::FakeIgd;

// Tests the UPnP client at three levels: the mapping logic against an in-memory gateway, the
// parsers and address checks on plain text, and real HTTP requests against a loopback server. For
// the first, a test sets the FakeIgd's limits, calls upnpMapWith() and reads back the table and
// the leases asked for. For the others, description() and service() build the XML that
// igdFromDescription() turns into a gateway. LoopbackRouter receives requests addressed to a LAN
// router, because its http() function changes the address only after the client's own checks have
// seen it.
const std::string kLocal = "192.168.1.20";

// The external and internal ports are the same. Tests vary the port, the client address and the
// description; the last two decide whether an entry counts as this node's own.
PortMappingEntry entry(uint16_t port, const std::string& client, const std::string& desc) {
  return {"", port, "UDP", port, client, true, desc, 3600};
}

TEST(Upnp, OnlyPermanentLeasesGetLeaseZeroButATwoHourLifetime) {
  auto igd = std::make_shared<FakeIgd>();
  igd->permanentOnly = true;
  auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
  ASSERT_TRUE(m) << m.error().message();
  // The fake records refused requests too: 7200 seconds is tried first and turned down, then 0
  // asks for a permanent lease.
  EXPECT_EQ(igd->leases, (std::vector<uint32_t>{7200, 0}));
  // The lifetime reported is still the two hours first asked for, not the zero that the router
  // accepted.
  EXPECT_EQ(m->Lifetime, std::chrono::hours(2));
}

TEST(Upnp, StaleEntriesOfThisNodeAreDeletedAndTheAddRepeated) {
  auto igd = std::make_shared<FakeIgd>();
  // The six entries below fill the table exactly, so the first add fails and the clean-up has to
  // make room.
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
  // Deletion needs both the local address and the node's description. 42000 matches by description
  // alone and 42001 by address alone, so both stay; 41000 to 41003 match on both and go. The new
  // mapping is then appended.
  EXPECT_EQ(left, (std::vector<uint16_t>{42000, 42001, 50000}));
}

TEST(Upnp, FullTableOfOtherDevicesGivesTheAdvice) {
  auto igd = std::make_shared<FakeIgd>();
  // The table is full and its one entry belongs to another client, so there is nothing the
  // clean-up may delete and the add cannot succeed.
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
  // The whole text must be an address: 300 is too large for an octet, and a trailing line feed
  // spoils an otherwise valid one.
  for (std::string bad : {"", "not-an-ip", "198.51.100.300", "198.51.100.1\n"}) {
    auto igd = std::make_shared<FakeIgd>();
    igd->externalIP = bad;
    auto m = upnpMapWith(Context::background(), igd, kLocal, 50000, Logger::discard());
    ASSERT_FALSE(m);
    // rfind from position 0 is a prefix test; the rest of the message depends on the bad value.
    EXPECT_EQ(m.error().message().rfind("upnp returned an unusable external address \"", 0), 0u) << m.error().message();
  }
  auto igd = std::make_shared<FakeIgd>();
  // An IPv4 address in its IPv6-mapped form is accepted and reported as plain IPv4.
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
  // One add from the mapping itself and one from Renew, which asks the router again instead of
  // just extending a timer.
  EXPECT_EQ(igd->leases.size(), 2u);
  EXPECT_TRUE(igd->table.size() == 1u);  // the fake appends on add; the delete removed one
}

// Wraps the services in the three nested devices of an internet gateway, at the innermost level.
// It writes no URLBase, so a relative control URL is resolved against the address of the
// description.
std::string description(const std::string& services) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
         services + "</serviceList></device></deviceList></device></deviceList></device></root>";
}

// Both values go in unescaped, so they must not contain XML markup. An empty control leaves the
// element present but empty, which is how the row without a control URL is made.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
         "</controlURL><eventSubURL>/e</eventSubURL><SCPDURL>/s.xml</SCPDURL></service>";
}

TEST(Upnp, DeviceDescriptions) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  const std::string url = "http://192.168.1.1:5000/rootDesc.xml";
  // kind is the service type asked for, and it decides over document order: with IP listed first
  // and PPP second, asking for PPP must succeed. The truncated row keeps 300 characters, which end
  // inside the third deviceType, before any service appears.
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
    auto igd = igdFromDescription(c.xml, url, c.kind, "192.168.1.1");
    // error() is read only when there is no gateway.
    EXPECT_EQ(bool(igd), c.ok) << (igd ? "" : igd.error().message());
  }
}

// Any host on the network may answer the search: what it names is used only
// when it is plain http on its own private or link-local address.
TEST(UpnpOrigin, OnlyTheAnsweringHostsOwnLanAddress) {
  struct Case {
    const char* url;
    const char* responder;
    bool ok;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
      {"http://192.168.1.1/rootDesc.xml", "192.168.1.1", true},
      {"http://10.0.0.1:49152", "10.0.0.1", true},
      {"http://172.31.255.1:1900/x?y#z", "172.31.255.1", true},
      {"http://169.254.3.4:80/d.xml", "169.254.3.4", true},
      {"http://[fd00::1]:5000/d.xml", "fd00::1", true},
      {"http://[fe80::1]:5000/d.xml", "fe80::1", true},
      {"http://192.168.1.7:5000/rootDesc.xml", "192.168.1.1", false},  // another host
      {"http://10.0.0.1:5000/", "192.168.1.1", false},
      {"http://127.0.0.1:5000/rootDesc.xml", "192.168.1.1", false},  // loopback
      {"http://127.0.0.1:5000/rootDesc.xml", "127.0.0.1", false},
      {"http://[::1]:5000/", "::1", false},
      {"http://203.0.113.9:5000/rootDesc.xml", "203.0.113.9", false},  // public
      {"http://172.32.0.1/", "172.32.0.1", false},
      {"http://8.8.8.8/", "192.168.1.1", false},
      {"http://0.0.0.0:5000/", "0.0.0.0", false},
      {"http://224.0.0.1/", "224.0.0.1", false},
      {"https://192.168.1.1/rootDesc.xml", "192.168.1.1", false},  // only plain http
      {"file:///etc/passwd", "192.168.1.1", false},
      {"http://router.lan:5000/rootDesc.xml", "192.168.1.1", false},  // names resolve elsewhere
      {"http://192.168.1.1@203.0.113.9/", "192.168.1.1", false},
      {"http://192.168.1.1:80@203.0.113.9/", "192.168.1.1", false},
      {"http://0xc0a80101/", "192.168.1.1", false},
      {"http://192.168.001.001/", "192.168.1.1", false},
      {"http://192.168.1.1:0/", "192.168.1.1", false},
      {"http://192.168.1.1:65536/", "192.168.1.1", false},
      {"http://192.168.1.1:/", "192.168.1.1", false},
      {"http://192.168.1.1/a b", "192.168.1.1", false},
      {"http://192.168.1.1/\r\nHost: x", "192.168.1.1", false},
      {"", "192.168.1.1", false},
  };
  for (const auto& c : cases) {
    auto st = checkRouterURL(c.url, c.responder);
    EXPECT_EQ(bool(st), c.ok) << c.url << " from " << c.responder << (st ? "" : ": " + st.error().message());
  }
}

TEST(UpnpOrigin, TheControlURLMustBeOnTheAnsweringHostToo) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string url = "http://192.168.1.1:5000/rootDesc.xml";
  auto withBase = [&](const std::string& base, const std::string& control) {
    std::string d = description(service(ip1, control));
    // The first match is the outermost device, as deviceType and deviceList do not match the
    // closing bracket. The base therefore lands directly under root, ahead of the device tree.
    if (!base.empty()) d.insert(d.find("<device>"), "<URLBase>" + base + "</URLBase>");
    return d;
  };
  struct Case {
    const char* name;
    std::string xml;
    bool ok;
  } cases[] = {
      {"relative", withBase("", "/ctl/IPConn"), true},
      {"absolute on the same host", withBase("", "http://192.168.1.1:5000/ctl/IPConn"), true},
      {"absolute on another host", withBase("", "http://192.168.1.7:5000/ctl/IPConn"), false},
      {"absolute on loopback", withBase("", "http://127.0.0.1:8080/admin"), false},
      {"absolute on the internet", withBase("", "http://203.0.113.9/x"), false},
      {"a base on another host", withBase("http://192.168.1.7:5000/", "/ctl/IPConn"), false},
      {"a base on loopback", withBase("http://127.0.0.1:631/", "/ctl/IPConn"), false},
      // Only "http://" is absolute to libminiupnpc: anything else is a path on the host that answered.
      {"https is a path", withBase("", "https://203.0.113.9/ctl"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The description's own address is acceptable in each row, so a refusal here comes from the
    // control URL or the base.
    auto igd = igdFromDescription(c.xml, url, ip1, "192.168.1.1");
    EXPECT_EQ(bool(igd), c.ok) << (igd ? "" : igd.error().message());
  }
}

TEST(Ssdp, AnswersGiveTheirLocation) {
  struct Case {
    const char* name;
    std::string datagram;
    // nullopt means that the datagram yields no address at all.
    std::optional<std::string> location;
  } cases[] = {
      {"miniupnpd",
       "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:x\r\nUSN: uuid:1\r\nEXT:\r\nSERVER: a\r\n"
       "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"lower case, spaces, bare line feeds", "HTTP/1.0 200 OK\nlocation:   http://10.0.0.1/d.xml  \n\n",
       "http://10.0.0.1/d.xml"},
      {"not an answer", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
      {"a notify", "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
      {"another status", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/\r\n\r\n", std::nullopt},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", std::nullopt},
      {"two locations", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/\r\nLOCATION: http://10.0.0.2/\r\n\r\n",
       std::nullopt},
      {"an empty location", "HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n", std::nullopt},
      {"an over-long location", "HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/" + std::string(3000, 'a') + "\r\n\r\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start line decides first: a request, a notify or a 404 gives nothing even with a good
    // LOCATION. Header names ignore case, and spaces around the value are dropped. Two locations
    // are refused instead of choosing one of them.
    EXPECT_EQ(parseSsdpAnswer(c.datagram), c.location);
  }
}

// A router on loopback standing in for one on the local network: the test's
// HTTP function sends what is addressed to 192.168.1.1:5000 to it, through
// the real client. It answers every request in one of two ways.
class LoopbackRouter {
 public:
  // EndlessBody sends a body until the client hangs up, to test the size limit. Silent takes the
  // request and never answers, to test cancellation.
  enum class Mode { EndlessBody, Silent };
  explicit LoopbackRouter(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // By now the socket is listening and port_ is set, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ alone would not wake a thread blocked in accept4; shutting down the listening
  // socket does, on Linux. The descriptor is closed after the join, when serve() no longer uses
  // it.
  ~LoopbackRouter() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The returned function captures this, so the router must outlive whatever holds it. The request
  // is copied, and nothing but its URL changes.
  UpnpHttp http() {
    return [this](const ContextPtr& ctx, const ClientRequest& req) {
      ClientRequest r = req;
      const std::string lan = "http://192.168.1.1:5000";
      if (r.url.rfind(lan, 0) == 0) r.url = "http://127.0.0.1:" + std::to_string(port_) + r.url.substr(lan.size());
      return upnpHttp()(ctx, r);
    };
  }
  std::atomic<int> requests{0};
  std::atomic<size_t> sentBytes{0};

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // TCP may deliver the request head in pieces, so they are collected until the blank line
      // that ends it.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      // Raised before any answer goes out, so a test can poll it to learn that the request has
      // reached the router.
      requests++;
      if (mode_ == Mode::EndlessBody) {
        // There is no Content-Length, so the client cannot refuse by the header and has to count
        // the bytes as they arrive.
        std::string hello = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
        ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
        const std::string chunk(16384, 'x');
        while (!stop_) {
          // The client hangs up in the middle of the body. MSG_NOSIGNAL turns that into an error
          // return, where SIGPIPE would end the test program.
          ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          sentBytes += size_t(n);
        }
      } else {
        // recv blocks until the client sends more or closes, so the request must have ended before
        // the router is destroyed.
        while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(UpnpRequests, AnOversizeDescriptionIsRefusedWhileItIsRead) {
  LoopbackRouter router(LoopbackRouter::Mode::EndlessBody);
  // The URL's host is the answering host, so the address check passes and the size is what stops
  // the fetch.
  auto d = fetchDescription(Context::background(), router.http(), "http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1");
  ASSERT_FALSE(d);
  // Not a time-out after reading on and on: the read stopped at the limit.
  EXPECT_EQ(d.error().message(), "the UPnP device description is too large");
  EXPECT_EQ(router.requests.load(), 1);
}

TEST(UpnpRequests, NothingIsFetchedFromAnotherHost) {
  LoopbackRouter router(LoopbackRouter::Mode::EndlessBody);
  for (const char* url : {"http://192.168.1.1:5000/rootDesc.xml", "http://127.0.0.1:5000/rootDesc.xml"}) {
    auto d = fetchDescription(Context::background(), router.http(), url, "192.168.1.7");
    EXPECT_FALSE(d) << url;
  }
  EXPECT_EQ(router.requests.load(), 0);
}

TEST(UpnpRequests, AnActionEndsWithTheAttempt) {
  LoopbackRouter router(LoopbackRouter::Mode::Silent);
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // The HTTP function given here carries the later action, so AddPortMappingCtx talks to the
  // silent router.
  auto igd = igdFromDescription(description(service(ip1, "/ctl/IPConn")), "http://192.168.1.1:5000/rootDesc.xml",
                                ip1, "192.168.1.1", router.http());
  ASSERT_TRUE(igd) << igd.error().message();
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Once the router holds the request, the attempt ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline keeps a request that never arrives from hanging the test: after 20 seconds the
    // context is canceled anyway.
    while (router.requests.load() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto st = (*igd)->AddPortMappingCtx(ctx, "", 50000, "UDP", 50000, "192.168.1.20", true, kUpnpDescription, 7200);
  // Must come before the assertions: a failed ASSERT returns at once, and destroying a thread
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(st);
  // The router never answers, so the kind shows that the context ended the call while it was
  // waiting.
  EXPECT_TRUE(st.error().is(ErrorKind::Canceled)) << st.error().message();
}

}  // namespace
}  // namespace ambrel::portmap
