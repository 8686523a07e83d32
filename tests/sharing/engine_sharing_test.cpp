// The sharing channels on the real WebRTC stack: an offerer of our own on
// loopback plays the visitor's browser, signs in on the account channel and
// downloads a protected file on the files channel through the engine's
// dispatch by label; the owner ending the session cuts the open channel off.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "identity/identity.h"
#include "rtc/peer_connection.h"
#include "sharing/visitor_server.h"
#include "sharing_fixtures.h"
#include "site/site.h"
#include "support/test_support.h"
#include "visits/rtc_stack.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::DeviceKey;
using testing::ServiceKey;
using testing::TempDir;
using testing::waitFor;

// Messages arriving on one channel of the offerer.
struct Inbox {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
  // Hands out a copy made under the lock, so a caller can walk it or take back() while more
  // messages are being appended.
  std::vector<std::pair<std::string, bool>> all() {
    std::lock_guard l(mu);
    return got;
  }
};

TEST(EngineSharing, SignInAndDownloadOverTheRealStack) {
  TempDir site, data, shared;
  site.write("index.html", "hi");
  std::string file;
  // Each byte is i * 7 + i / 256 cut to eight bits. The second term shifts neighbouring 256-byte
  // blocks by one: byte 0 is 0 and byte 256 is 1793 mod 256 = 1, so losing or swapping
  // neighbouring blocks shows up in the comparison.
  for (int i = 0; i < 200000; ++i) file.push_back(char(i * 7 + i / 256));
  shared.write("big.bin", file);

  auto folders = Protected::OpenProtected(data.path(), {}, {}, Logger::discard());
  auto saved = folders->Save(30, {{"", "Shared", shared.path(), {"ann@example.com"}}});
  ASSERT_TRUE(saved);
  std::string folderID = saved->folders[0].id;
  auto sessions = Sessions::OpenSessions(data.path(), [] { return 30; }, Logger::discard());
  ServiceKey service;
  VisitorServer::Deps d;
  d.folders = folders;
  d.sessions = sessions;
  // The same id must go into the assertion's node field and into the text the device signs further
  // down.
  d.nodeID = [] { return std::string("abcd2345"); };
  // Captures service by reference: service is declared before the server that keeps this callback,
  // so it is destroyed after it.
  d.hubKey = [&](const ContextPtr&, bool) -> Result<protocol::AuthKeyMap> { return service.map(); };
  auto sink = std::make_shared<MemorySink>();
  d.log = Logger(sink);
  auto visitors = std::make_shared<VisitorServer>(d);

  Identity identity;
  auto kp = ed25519Generate();
  identity.PublicKey = kp->publicKey;
  identity.PrivateKey = kp->privateKey;
  auto opened = Site::open(site.path());
  ASSERT_TRUE(opened);
  WebRTCOptions options;
  options.hostAddresses = {"127.0.0.1"};
  auto engine = NewWebRTC(*opened, &identity, {}, 0, Logger(sink), options);
  ASSERT_TRUE(engine) << engine.error().message();
  registerVisitorChannels(**engine, visitors);
  // No one has signed in yet. The answer follows the folder lists alone: ann is on the list of
  // Shared, bo is on none.
  EXPECT_TRUE((*engine)->AuthCheck("ann@example.com"));
  EXPECT_FALSE((*engine)->AuthCheck("bo@example.com"));

  rtc::UdpMux::Options mo;
  auto offerMux = rtc::UdpMux::open(mo);
  ASSERT_TRUE(offerMux);
  rtc::Configuration oc;
  oc.hostAddresses = {"127.0.0.1"};
  auto offerer = rtc::PeerConnection::create(*offerMux, oc);
  ASSERT_TRUE(offerer);
  auto offer = (*offerer)->createOffer();
  ASSERT_TRUE(offer);
  std::mutex mu;
  // Filled by the engine's callback under mu; the wait and the read of sent[0] take the same lock.
  // The first message is the one whose SDP completes the offerer's side.
  std::vector<protocol::SignalMessage> sent;
  auto [ctx, stop] = Context::withCancel(Context::background());
  (*engine)->HandleVisitOffer(ctx, "00112233445566ff", *offer, "127.0.0.1", [&](const protocol::SignalMessage& m) -> Status {
    std::lock_guard l(mu);
    sent.push_back(m);
    return ok();
  });
  ASSERT_TRUE(waitFor([&] { std::lock_guard l(mu); return !sent.empty(); }, 15s));
  {
    std::lock_guard l(mu);
    ASSERT_TRUE((*offerer)->setRemoteDescription(sent[0].sdp));
  }

  // Returns after the channel has opened, or after 15 seconds with a failed expectation. The
  // message handler keeps a reference to the Inbox, so the Inbox has to live as long as messages
  // can arrive.
  auto openChannel = [&](const std::string& label, Inbox& in) {
    rtc::DataChannelInit init;
    init.label = label;
    auto ch = (*offerer)->createDataChannel(init);
    EXPECT_TRUE(ch);
    auto opened = std::make_shared<std::atomic<bool>>(false);
    (*ch)->onMessage([&in](std::string m, bool b) {
      std::lock_guard l(in.mu);
      in.got.emplace_back(std::move(m), b);
    });
    (*ch)->onOpen([opened] { *opened = true; });
    EXPECT_TRUE(waitFor([&] { return opened->load(); }, 15s)) << sink->text();
    return *ch;
  };
  Inbox accIn, filesIn;
  auto acc = openChannel(kAccountLabel, accIn);
  auto files = openChannel(kFilesLabel, filesIn);
  auto lastJson = [](Inbox& in) { return *json::decode(in.all().back().first, 1 << 20); };

  ASSERT_TRUE(acc->sendText(R"({"v":1,"type":"hello"})"));
  ASSERT_TRUE(waitFor([&] { return accIn.size() == 1; }, 10s));
  std::string nonce = lastJson(accIn)["nonce"];
  DeviceKey dev;
  protocol::EmailAssertion a;
  a.v = 1;
  a.node = "abcd2345";
  a.email = "ann@example.com";
  // The assertion carries a hash of the device key while the request carries the key itself, which
  // ties the assertion to one device.
  a.key = protocol::DeviceKeyHash(dev.publicKey());
  a.iat = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  a.exp = a.iat + 300;
  a.jti = "e2e-1";
  protocol::AccountRequest r;
  r.v = 1;
  r.type = "redeem";
  r.assertion = service.mint(a);
  r.key = base64Encode(dev.publicKey());
  // Comes after the hello reply and after mint, because the signature covers the nonce and the
  // finished assertion along with the node id.
  r.sig = dev.signB64("abcd2345", nonce, r.assertion);
  ASSERT_TRUE(acc->sendText(protocol::encodeAccountRequest(r)));
  ASSERT_TRUE(waitFor([&] { return accIn.size() == 2; }, 10s));
  ASSERT_EQ(lastJson(accIn)["type"], "welcome") << accIn.all().back().first;

  ASSERT_TRUE(files->sendText(R"({"v":1,"type":"get","folder":")" + folderID + R"(","path":"/big.bin"})"));
  // How many chunks a file takes is left open, so the wait looks for the closing done message
  // instead of a count.
  ASSERT_TRUE(waitFor([&] { auto all = filesIn.all(); return !all.empty() && all.back().first == R"({"v":1,"type":"done"})"; }, 20s));
  std::string body;
  for (const auto& [m, bin] : filesIn.all())
    if (bin) body += m;
  EXPECT_EQ(body.size(), file.size());
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 200000 bytes.
  EXPECT_TRUE(body == file);

  // The owner signs the visitor out: the open files channel is refused at once.
  size_t before = filesIn.size();
  sessions->EndEmail("ann@example.com");
  ASSERT_TRUE(files->sendText(R"({"v":1,"type":"list","folder":")" + folderID + R"(","path":"/"})"));
  ASSERT_TRUE(waitFor([&] { return filesIn.size() == before + 1; }, 10s));
  EXPECT_EQ(filesIn.all().back().first, R"({"v":1,"type":"error","status":401,"code":"sign-in"})");

  (*offerer)->close();
  // The engine learns of the close with a delay, so the count of visits is polled before the
  // engine is shut down.
  ASSERT_TRUE(waitFor([&] { return (*engine)->ActiveVisits() == 0; }, 20s));
  (*engine)->Close();
  (*offerMux)->close();
}

}  // namespace
}  // namespace ambrel
