// The engine on the real stack: an offerer of our own on loopback plays the
// visitor's browser, the node's side is NewWebRTC over a real public folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "identity/identity.h"
#include "protocol/signing.h"
#include "rtc/peer_connection.h"
#include "site/site.h"
#include "site/withheld.h"
#include "support/test_support.h"
#include "visits/rtc_stack.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitFor;

// Gathers what the offerer's channel receives. The message callback may run on another thread
// while the test polls, so both sides take mu. The bool is the binary flag: false marks a text
// message.
struct Collected {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> got;
  // Counts the text messages only. A served file brings two of them (head and done) and a refusal
  // brings one (error), so this count tells the test when a reply is complete.
  size_t texts() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& m : got) n += m.second ? 0 : 1;
    return n;
  }
  // Hands back a copy, so the test can index it without holding the lock.
  std::vector<std::pair<std::string, bool>> all() {
    std::lock_guard l(mu);
    return got;
  }
};

class EngineRtcTest : public ::testing::Test {
 protected:
  // Sets up one file for each outcome: a small page of 14 bytes, a 40000-byte file that needs
  // several chunks, a dotfile, and a note that is refused only because the test withholds its
  // folder.
  void SetUp() override {
    auto kp = ed25519Generate();
    ASSERT_TRUE(kp);
    identity.PublicKey = kp->publicKey;
    identity.PrivateKey = kp->privateKey;
    site.write("index.html", "<h1>hello</h1>");
    site.write("docs/big.bin", std::string(40000, 'q'));
    site.write(".env", "SECRET=1");
    site.write("private/note.txt", "for a few");
  }

  TempDir site;
  TempDir data;
  Identity identity;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

TEST_F(EngineRtcTest, BrowserLikePeerFetchesFilesOverTheRealStack) {
  auto opened = Site::open(site.path());
  ASSERT_TRUE(opened) << opened.error().message();
  WebRTCOptions options;
  options.hostAddresses = {"127.0.0.1"};
  // A protected folder inside the public folder.
  auto withheld = std::make_shared<WithheldFolders>();
  std::string privateDir = site.sub("private");
  // Both callables give the number 1, so they agree with each other and the folder list stays
  // fixed for the whole test. The path is captured by value, so the second callable doesn't depend
  // on the local variable.
  withheld->setSource({[] { return uint64_t{1}; },
                       [privateDir](uint64_t& v) {
                         v = 1;
                         return std::vector<std::string>{privateDir};
                       }});
  auto engine = NewWebRTC(*opened, &identity, {}, 0, Logger(sink), options, withheld);
  ASSERT_TRUE(engine) << engine.error().message();
  (*engine)->SetRequestLog(std::make_shared<RequestLog>(data.path(), Logger(sink)));
  EXPECT_GT((*engine)->Port(), 0);
  ASSERT_TRUE((*engine)->mux());

  // The offerer gets a mux of its own, so the two peers talk through separate UDP sockets rather
  // than inside one.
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
  std::vector<protocol::SignalMessage> sent;
  // The engine may call this from a thread of its own while the test polls sent, hence the lock
  // here, in the wait and around the copy of the answer.
  auto sender = [&](const protocol::SignalMessage& m) -> Status {
    std::lock_guard l(mu);
    sent.push_back(m);
    return ok();
  };
  auto [ctx, stop] = Context::withCancel(Context::background());
  (*engine)->HandleVisitOffer(ctx, "00112233445566ff", *offer, "127.0.0.1", sender);
  ASSERT_TRUE(waitFor([&] { std::lock_guard l(mu); return !sent.empty(); }, 15s));
  protocol::SignalMessage answer;
  {
    std::lock_guard l(mu);
    answer = sent[0];
  }
  ASSERT_EQ(answer.type, "visit-answer");
  auto sig = base64Decode(answer.sig);
  ASSERT_TRUE(sig);
  // The signed bytes cover the offer as well as the answer, so an answer made for another offer
  // would not verify here.
  EXPECT_TRUE(ed25519Verify(identity.PublicKey, protocol::AnswerSigningBytes(*offer, answer.sdp), *sig));
  ASSERT_TRUE((*offerer)->setRemoteDescription(answer.sdp));

  rtc::DataChannelInit init;
  init.label = "ambrel-fetch-v1";
  auto ch = (*offerer)->createDataChannel(init);
  ASSERT_TRUE(ch);
  Collected got;
  (*ch)->onMessage([&](std::string d, bool b) {
    std::lock_guard l(got.mu);
    got.got.emplace_back(std::move(d), b);
  });
  std::atomic<bool> open{false};
  (*ch)->onOpen([&] { open = true; });
  ASSERT_TRUE(waitFor([&] { return open.load(); }, 15s))
      << sink->text() << rtc::peerConnectionStateName((*offerer)->connectionState()) << "\n" << answer.sdp << "\n" << *offer;
  ASSERT_TRUE(waitFor([&] { return (*engine)->ActiveVisits() == 1; }, 5s));

  // Each request waits for the whole reply to the one before, which fixes the order of the
  // messages. The text count goes 2, 4, 5, 6: two for each served file, one for each refusal.
  ASSERT_TRUE((*ch)->sendText(R"({"v":1,"type":"get","path":"/"})"));
  ASSERT_TRUE(waitFor([&] { return got.texts() == 2; }, 10s));
  ASSERT_TRUE((*ch)->sendText(R"({"v":1,"type":"get","path":"/docs/big.bin"})"));
  ASSERT_TRUE(waitFor([&] { return got.texts() == 4; }, 10s));
  ASSERT_TRUE((*ch)->sendText(R"({"v":1,"type":"get","path":"/.env"})"));
  ASSERT_TRUE(waitFor([&] { return got.texts() == 5; }, 10s));
  ASSERT_TRUE((*ch)->sendText(R"({"v":1,"type":"get","path":"/private/note.txt"})"));
  ASSERT_TRUE(waitFor([&] { return got.texts() == 6; }, 10s));

  auto all = got.all();
  // Ten messages: 0 to 2 are the page's head, body and done; 3 to 7 are the big file's head, three
  // chunks and done; 8 and 9 are the two errors. The chunks add up: 16384 + 16384 + 7232 = 40000.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0].first,
            R"({"v":1,"type":"head","status":200,"path":"/","size":14,"content_type":"text/html; charset=utf-8"})");
  EXPECT_EQ(all[1].first, "<h1>hello</h1>");
  EXPECT_TRUE(all[1].second);
  EXPECT_EQ(all[2].first, R"({"v":1,"type":"done"})");
  EXPECT_EQ(all[4].first.size(), 16384u);
  EXPECT_EQ(all[5].first.size(), 16384u);
  EXPECT_EQ(all[6].first.size(), 7232u);
  EXPECT_EQ(all[8].first, R"({"v":1,"type":"error","status":404})");
  EXPECT_EQ(all[9].first, R"({"v":1,"type":"error","status":404})") << "a protected file reads as missing";

  (*offerer)->close();
  // The log entry appears only some time after the offerer closes, so the test polls for it.
  ASSERT_TRUE(waitFor([&] { return CountRequestLog(data.path()) == 1; }, 20s)) << sink->text();
  auto entries = TailRequestLog(data.path(), 10);
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].outcome, "closed");
  EXPECT_EQ((*entries)[0].ip, "127.0.0.1");
  // Only body bytes are counted: 14 for the page plus 40000 for the big file. Heads, done messages
  // and errors add nothing.
  EXPECT_EQ((*entries)[0].bytes, 40014);
  // Refused paths are logged too, in the order they were asked for.
  EXPECT_EQ((*entries)[0].paths, (std::vector<std::string>{"/", "/docs/big.bin", "/.env", "/private/note.txt"}));
  EXPECT_EQ((*engine)->VisitsServed(), 1);
  EXPECT_EQ((*engine)->ActiveVisits(), 0);
  (*engine)->Close();
  (*offerMux)->close();
}

// Occupies a UDP port first, then offers that same port to the engine as the remembered one. The
// engine must still start, on another port, and log which one it gave up.
TEST_F(EngineRtcTest, TakenRememberedPortFallsBackToAnyPort) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Turning IPV6_V6ONLY off makes the socket hold the port for IPv4 as well, so the engine can't
  // get it through either family.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind. getsockname
  // then reads it back, in network byte order.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin6_port);

  auto opened = Site::open(site.path());
  ASSERT_TRUE(opened);
  // The identity may be null here because this test never hands the engine an offer to answer.
  auto engine = NewWebRTC(*opened, nullptr, {}, taken, Logger(sink));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_NE((*engine)->Port(), taken);
  EXPECT_GT((*engine)->Port(), 0);
  EXPECT_TRUE(sink->contains(fmt::format("msg=\"remembered UDP port taken, picking a new one\" port={}", taken)))
      << sink->text();
  ::close(fd);
}

}  // namespace
}  // namespace ambrel
