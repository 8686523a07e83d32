/*
 * Drives the WebRTC engine through whole visits without a network. make() builds the engine on a
 * stack whose factory hands out FakePeer objects; a test offers a visit, waits for the answer in
 * RecordingSender, then fires peer events by hand and looks at the slots, the log text and the
 * request log. Engine work runs on other threads, which is why the shared lists are locked and
 * results are awaited with waitFor. Separate tests cover the address keys, the slot counting and
 * the visit id check, which need no engine.
 */
#include "visits/webrtc.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "fakes.h"
#include "protocol/signing.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::MemoryOpener;
using testing::TempDir;
using testing::waitFor;

// A peer connection driven by the test.
class FakePeer : public VisitPeer {
 public:
  explicit FakePeer(PeerSettings s) : settings(std::move(s)) {}

  // The test may fire an event while the engine is still registering callbacks, so each goes into
  // its slot under the lock that call() also takes.
  void onIceStateChange(std::function<void(const std::string&)> cb) override { set(onIce_, std::move(cb)); }
  void onStateChange(std::function<void(PeerState)> cb) override { set(onState_, std::move(cb)); }
  void onDataChannel(std::function<void(VisitChannelPtr)> cb) override { set(onChannel_, std::move(cb)); }
  void onGatheringComplete(std::function<void()> cb) override { set(onGathered_, std::move(cb)); }
  void onRemoteHeard(std::function<void()> cb) override { set(onHeard_, std::move(cb)); }

  Status setRemoteOffer(const std::string& sdp) override {
    std::lock_guard lock(mu_);
    remoteOffer = sdp;
    if (failRemote) return fail("malformed offer");
    return ok();
  }
  Result<std::string> createAnswer() override {
    if (failAnswer) return fail("no common transport");
    return std::string("v=0 answer");
  }
  // Gathering is reported after the lock is released, since fireGathered() takes the same
  // non-recursive mutex to copy the callback. With autoGather off nothing is reported here, and
  // the engine runs into its gather wait unless a test calls fireGathered(). localSuffix makes the
  // stored description differ from the answer.
  Status setLocalDescription(const std::string& sdp) override {
    {
      std::lock_guard lock(mu_);
      if (failLocal) return fail("local description refused");
      local_ = sdp + localSuffix;
    }
    if (autoGather) fireGathered();
    return ok();
  }
  std::optional<std::string> localDescription() const override {
    std::lock_guard lock(mu_);
    if (noLocal) return std::nullopt;
    return local_;
  }
  std::string selectedRemoteIP() const override {
    std::lock_guard lock(mu_);
    return remoteIP;
  }
  // Closing just sets the flag and fires no state change; a test that wants the visit to end from
  // the peer's side calls fireState().
  void close() override { closed.store(true); }

  void fireGathered() { call(onGathered_); }
  void fireHeard() { call(onHeard_); }
  void fireState(PeerState s) { call(onState_, s); }
  void fireIce(const std::string& name) { call(onIce_, name); }
  void openChannel(VisitChannelPtr dc) { call(onChannel_, std::move(dc)); }

  PeerSettings settings;
  std::string remoteOffer;
  std::string remoteIP = "198.51.100.9";
  std::string localSuffix;
  // These are not atomic, and failAnswer and autoGather are read outside the lock, so they are set
  // in the tweak, which runs before the engine gets the peer.
  bool failRemote = false, failAnswer = false, failLocal = false, noLocal = false;
  bool autoGather = true;
  std::atomic<bool> closed{false};

 private:
  template <class F>
  void set(F& slot, F cb) {
    std::lock_guard lock(mu_);
    slot = std::move(cb);
  }
  // The callback is copied under the lock and run after it, because it may call back into the
  // peer, for example selectedRemoteIP(), which would deadlock on the held mutex. An unset slot is
  // skipped.
  template <class F, class... A>
  void call(const F& slot, A&&... args) {
    F cb;
    {
      std::lock_guard lock(mu_);
      cb = slot;
    }
    if (cb) cb(std::forward<A>(args)...);
  }

  mutable std::mutex mu_;
  std::string local_;
  std::function<void(const std::string&)> onIce_;
  std::function<void(PeerState)> onState_;
  std::function<void(VisitChannelPtr)> onChannel_;
  std::function<void()> onGathered_;
  std::function<void()> onHeard_;
};

// Records what the engine sends to the service.
class RecordingSender {
 public:
  // The returned function captures this, so the sender has to outlive any engine using it. While
  // failing is set a message is refused and not recorded, which keeps count() to messages that
  // went out.
  SignalSendFn fn() {
    return [this](const protocol::SignalMessage& m) -> Status {
      std::lock_guard lock(mu_);
      if (failing) return fail("connection lost");
      sent_.push_back(m);
      return ok();
    };
  }
  std::vector<protocol::SignalMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t count() const { return sent().size(); }
  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mu_;
  std::vector<protocol::SignalMessage> sent_;
};

// Pads to sixteen lower-case hex digits, the form validVisitID accepts: 12 becomes
// 000000000000000c.
std::string visitID(int n) { return fmt::format("{:016x}", n); }

// Order matters in the members: engine comes last and is destroyed first, while the opener, MIME
// table, sender and peer list it uses still exist. sink is shared with the loggers, so a test that
// replaces it does so before make(), which builds the engine's logger from the current one.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto kp = ed25519Generate();
    ASSERT_TRUE(kp);
    keys = *kp;
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    stopNode = cancel;
    opener->add("index.html", "<h1>home</h1>");
    opener->add("a.txt", std::string(40000, 'a'));
  }
  // The node context is cancelled before the engine goes, so visits still waiting are told to stop
  // instead of running to their timeouts.
  void TearDown() override {
    stopNode();
    engine.reset();
  }

  // tweak prepares a peer before the engine sees it. The factory flags are read at the time of a
  // visit, so a test can switch them after make(). A second call replaces the engine: the new one
  // is built first, then the old one is destroyed, while peers and sent messages of earlier
  // engines stay in their lists.
  void make(std::function<void(FakePeer&)> tweak = {}, VisitTimings timings = fastTimings()) {
    WebRTCStack stack;
    stack.newPeer = [this, tweak](const PeerSettings& s) -> Result<std::shared_ptr<VisitPeer>> {
      if (factoryThrows) throw std::runtime_error("boom");
      if (factoryFails) return fail("out of descriptors");
      auto p = std::make_shared<FakePeer>(s);
      if (tweak) tweak(*p);
      std::lock_guard lock(peersMu);
      peers.push_back(p);
      return std::shared_ptr<VisitPeer>(p);
    };
    stack.port = [] { return 40123; };
    stack.close = [this] { stackClosed = true; };
    WebRTCOptions o;
    o.visit = timings;
    o.mime = &mime;
    std::string priv = keys.privateKey;
    engine = std::make_unique<WebRTC>(
        opener, [priv](std::string_view m) { return ed25519Sign(priv, m); }, std::vector<std::string>{"stun:127.0.0.1:3478"},
        stack, Logger(sink), o);
    reqlog = std::make_shared<RequestLog>(dir.path(), Logger(sink));
    engine->SetRequestLog(reqlog);
  }
  static VisitTimings fastTimings() {
    VisitTimings t;
    t.gatherWait = 2s;
    t.connectTimeout = 5s;
    t.idleTimeout = 10s;
    t.idleCheck = 20ms;
    return t;
  }

  void offer(int n, const std::string& from = "203.0.113.5") {
    engine->HandleVisitOffer(ctx, visitID(n), "v=0 offer " + std::to_string(n), from, sender.fn());
  }
  std::shared_ptr<FakePeer> peer(size_t i) {
    std::lock_guard lock(peersMu);
    return i < peers.size() ? peers[i] : nullptr;
  }
  size_t peerCount() {
    std::lock_guard lock(peersMu);
    return peers.size();
  }
  // Offers one visit and waits until its answer went out.
  std::shared_ptr<FakePeer> answered(int n, const std::string& from = "203.0.113.5") {
    // The count is taken before the offer, so a quick answer is not missed. Any sent message ends
    // the wait, and the peer returned is the newest one; call this for one visit at a time and
    // where a peer is expected. With no peers the index wraps round and peer() returns null.
    size_t before = sender.count();
    offer(n, from);
    EXPECT_TRUE(waitFor([&] { return sender.count() > before; }, 5s));
    return peer(peerCount() - 1);
  }
  std::vector<VisitEntry> entries() {
    auto e = TailRequestLog(dir.path(), 1000);
    return e ? *e : std::vector<VisitEntry>{};
  }
  bool waitEntries(size_t n) {
    return waitFor([&] { return CountRequestLog(dir.path()) >= static_cast<int64_t>(n); }, 5s);
  }

  TempDir dir;
  Ed25519KeyPair keys;
  ContextPtr ctx;
  CancelFn stopNode;
  MimeTable mime;
  std::shared_ptr<MemoryOpener> opener = std::make_shared<MemoryOpener>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  RecordingSender sender;
  std::shared_ptr<RequestLog> reqlog;
  std::mutex peersMu;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::atomic<bool> stackClosed{false};
  bool factoryFails = false;
  bool factoryThrows = false;
  std::unique_ptr<WebRTC> engine;
};

// IPv4 keys are the address itself and IPv6 keys its first 64 bits, so neighbours in one network
// share a limit. A mapped address counts as IPv4 in either spelling: cb00:7105 is the bytes 203,
// 0, 113 and 5. Blanks around the text are trimmed, a zone such as %eth0 is dropped, and a port,
// brackets or a number above 255 give the empty key.
TEST(AddressKeyTest, KeysByHostOrSlash64) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"  203.0.113.5\n", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"::ffff:cb00:7105", "203.0.113.5"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8:0:5::1", "2001:db8:0:5::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"", ""},
      {"   ", ""},
      {"not an address", ""},
      {"203.0.113.5:4000", ""},
      {"[2001:db8::1]", ""},
      {"203.0.113.256", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(addressKey(c.in), c.key) << c.in;
}

// Forty percent is rounded down but not below one: 32 gives 12.8 and so 12, 1 gives 0.4 and so 1.
TEST(VisitSlotsTest, PerAddressLimitIsFortyPercentAtLeastOne) {
  std::pair<int, int> cases[] = {{32, 12}, {1, 1}, {2, 1}, {4, 1}, {5, 2}, {10, 4}, {200, 80}};
  for (auto [max, want] : cases) EXPECT_EQ(VisitSlots::perAddressLimit(max), want) << max;
}

TEST(VisitSlotsTest, AdmitsWithinTotalAndPerAddressLimits) {
  // take() returns an empty string when the visit gets in, otherwise the limit that stopped it:
  // "full" for the total, "address" for one address. With a single slot a visit without an address
  // is refused too, until the slot is released.
  VisitSlots one(1);
  EXPECT_EQ(one.take("203.0.113.5"), "");
  EXPECT_EQ(one.take("198.51.100.1"), "full");
  EXPECT_EQ(one.take(""), "full");
  one.release("203.0.113.5");
  EXPECT_EQ(one.take(""), "");

  VisitSlots slots;  // 32
  // Connected visits (a visit not yet connected has a smaller share, below).
  auto takeConnected = [&](const std::string& key) {
    std::string refused = slots.take(key);
    if (refused.empty()) slots.connected(key);
    return refused;
  };
  for (int i = 0; i < 12; ++i) ASSERT_EQ(takeConnected("203.0.113.5"), "") << i;
  EXPECT_EQ(slots.take("203.0.113.5"), "address");
  EXPECT_EQ(slots.take("198.51.100.1"), "");
  // One household's IPv6 addresses share their /64.
  std::string a = addressKey("2001:db8:1:2::10"), b = addressKey("2001:db8:1:2::20");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(takeConnected(a), "");
  for (int i = 0; i < 6; ++i) ASSERT_EQ(takeConnected(b), "");
  EXPECT_EQ(slots.take(addressKey("2001:db8:1:2::30")), "address");
  EXPECT_EQ(slots.take(addressKey("2001:db8:1:3::30")), "");
  // Visits without an address are limited by the total only.
  while (slots.open() < 32) ASSERT_EQ(slots.take(""), "");
  // The slots in use are 12 for the first address, 1 for the second, 12 for the shared /64, 1 for
  // its neighbour and the 6 without an address just taken, 32 together.
  EXPECT_EQ(slots.take(""), "full");
  slots.release("203.0.113.5", true);
  EXPECT_EQ(slots.take("203.0.113.5"), "");
  EXPECT_EQ(slots.open(), 32);

  slots.setMax(200);
  EXPECT_EQ(slots.take("203.0.113.5"), "");  // the per-address limit follows the new maximum
}

TEST(VisitSlotsTest, VisitsNotYetConnectedHaveASmallShareOfAnAddress) {
  // The share is four, or the per-address limit where that is smaller: 5 slots give a limit of 2
  // and so 2 waiting, 200 give 80 but still 4.
  std::pair<int, int> limits[] = {{32, 4}, {1, 1}, {5, 2}, {10, 4}, {200, 4}};
  for (auto [max, want] : limits) EXPECT_EQ(VisitSlots::waitingPerAddressLimit(max), want) << max;

  VisitSlots slots;  // 32: 12 per address, 4 of them waiting
  for (int i = 0; i < 4; ++i) ASSERT_EQ(slots.take("203.0.113.5"), "") << i;
  EXPECT_EQ(slots.take("203.0.113.5"), "address");
  EXPECT_EQ(slots.take("198.51.100.1"), "");  // another address still gets in
  EXPECT_EQ(slots.take(""), "");              // so does a visit without one
  // A connected visit leaves the waiting share, not the address's count.
  slots.connected("203.0.113.5");
  // Three are waiting and one is connected before this call, four and one after it, so the next is
  // refused for the waiting share although 5 of 12 slots are used.
  EXPECT_EQ(slots.take("203.0.113.5"), "");
  EXPECT_EQ(slots.take("203.0.113.5"), "address");
  // A waiting visit that ends frees its place among the waiting.
  slots.release("203.0.113.5");
  EXPECT_EQ(slots.take("203.0.113.5"), "");
  // The connected one ending leaves the waiting count as it is.
  slots.release("203.0.113.5", true);
  EXPECT_EQ(slots.take("203.0.113.5"), "address");
  // Connected visits fill the address's whole share.
  for (int i = 0; i < 4; ++i) slots.connected("203.0.113.5");
  // Four are connected and none waits now. Connecting each new visit at once keeps the waiting
  // share free, so the loop ends at the address limit of 12, after 8 more.
  int more = 0;
  while (slots.take("203.0.113.5").empty()) {
    slots.connected("203.0.113.5");
    ++more;
  }
  EXPECT_EQ(more, 12 - 4);
  EXPECT_EQ(slots.take("203.0.113.5"), "address");
}

TEST(VisitIDTest, OnlySixteenLowerCaseHexDigits) {
  EXPECT_TRUE(validVisitID("0123456789abcdef"));
  for (const char* bad : {"0123456789abcdeF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "", "0123456789abcd f"})
    EXPECT_FALSE(validVisitID(bad)) << bad;
}

// Dropping means no answer, not even a busy one, no slot and no peer; what remains is a log line.
// Close() comes before the checks so that nothing started by an offer could still be running.
TEST_F(EngineTest, InvalidOffersAreDroppedSilently) {
  make();
  engine->HandleVisitOffer(ctx, "0123456789ABCDEF", "v=0", "203.0.113.5", sender.fn());
  engine->HandleVisitOffer(ctx, "0123456789abcde", "v=0", "203.0.113.5", sender.fn());
  engine->HandleVisitOffer(ctx, "0123456789abcdef0", "v=0", "203.0.113.5", sender.fn());
  engine->HandleVisitOffer(ctx, "0123456789abcdef", "", "203.0.113.5", sender.fn());
  engine->HandleVisitOffer(ctx, "0123456789abcdef", std::string(15361, 'x'), "203.0.113.5", sender.fn());
  engine->Close();
  EXPECT_EQ(sender.count(), 0u);
  EXPECT_EQ(peerCount(), 0u);
  EXPECT_EQ(engine->slots().open(), 0);
  std::string log = sink->text();
  size_t n = 0;
  for (size_t p = 0; (p = log.find("dropping invalid visit offer", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 5u) << log;
}

TEST_F(EngineTest, OfferAtTheSizeLimitIsAdmitted) {
  make();
  engine->HandleVisitOffer(ctx, visitID(1), std::string(15360, 'x'), "", sender.fn());
  ASSERT_TRUE(waitFor([&] { return sender.count() == 1; }, 5s));
  EXPECT_EQ(sender.sent()[0].type, "visit-answer");
}

TEST_F(EngineTest, BusyAnswerWhenFull) {
  make();
  engine->SetMaxVisits(1);
  auto p = answered(1);
  offer(2, "198.51.100.1");
  ASSERT_TRUE(waitFor([&] { return sender.count() == 2; }, 5s));
  auto busy = sender.sent()[1];
  EXPECT_EQ(busy.v, 1);
  EXPECT_EQ(busy.type, "visit-busy");
  EXPECT_EQ(busy.visit, visitID(2));
  EXPECT_EQ(*busy.Encode(), R"({"v":1,"type":"visit-busy","visit":"0000000000000002"})");
  EXPECT_TRUE(sink->contains("msg=\"visit refused, at capacity\" visit=0000000000000002 limit=full")) << sink->text();

  sender.failing = true;
  offer(3);
  EXPECT_TRUE(waitFor([&] { return sink->contains("could not send busy"); }, 5s));
  sender.failing = false;

  // When the first visit ends, its slot is free again.
  p->fireState(PeerState::Closed);
  ASSERT_TRUE(waitFor([&] { return engine->slots().open() == 0; }, 5s));
  answered(4);
}

TEST_F(EngineTest, ThirteenthVisitFromOneAddressIsRefused) {
  make();
  // Each visit has to connect before the next offer. Left waiting, the fifth would already be
  // refused by the smaller share for unconnected visits and the limit of 12 would not be reached.
  for (int i = 0; i < 12; ++i) {
    answered(i)->fireState(PeerState::Connected);
    ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == i + 1; }, 5s));
  }
  offer(12);
  ASSERT_TRUE(waitFor([&] { return sender.count() == 13; }, 5s));
  EXPECT_EQ(sender.sent()[12].type, "visit-busy");
  EXPECT_TRUE(sink->contains("limit=address"));
  answered(13, "198.51.100.1");
  EXPECT_EQ(sender.sent()[13].type, "visit-answer");
}

// A visitor that sends no connectivity check after the answer gives its
// slot back after the check wait, long before the connect wait; one whose
// checks arrive is left to connect.
TEST_F(EngineTest, AnOfferNeverFollowedByChecksGivesBackItsSlot) {
  VisitTimings t = fastTimings();
  // With the connect wait at 60 s, an entry within the 5 s of waitEntries has to come from the 200
  // ms check wait, even though both waits end as "connect timeout".
  t.checkWait = 200ms;
  t.connectTimeout = 60s;
  make({}, t);
  auto honest = answered(1, "198.51.100.1");
  // Hearing from the visitor ends the check wait for this visit, which leaves it the longer
  // connect wait.
  honest->fireHeard();
  auto silent = answered(2);
  ASSERT_TRUE(waitEntries(1));
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].visit, visitID(2));
  EXPECT_EQ(e[0].outcome, "connect timeout");
  EXPECT_TRUE(silent->closed.load());
  EXPECT_TRUE(sink->contains("no connectivity check from the visitor")) << sink->text();
  EXPECT_TRUE(waitFor([&] { return engine->slots().open() == 1; }, 5s));
  // The honest visit still waits, and connects.
  EXPECT_FALSE(honest->closed.load());
  honest->fireState(PeerState::Connected);
  ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == 1; }, 5s));
  honest->fireState(PeerState::Closed);
  ASSERT_TRUE(waitEntries(2));
  EXPECT_EQ(entries()[1].outcome, "closed");
}

// Offers from one address that have not connected hold at most four slots:
// the fifth gets the busy answer while another address still gets in, and a
// visit that connects makes room.
TEST_F(EngineTest, OffersNotYetConnectedHaveASmallShareOfAnAddress) {
  make();
  std::vector<std::shared_ptr<FakePeer>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(answered(i));
  offer(4);
  ASSERT_TRUE(waitFor([&] { return sender.count() == 5; }, 5s));
  EXPECT_EQ(sender.sent()[4].type, "visit-busy");
  EXPECT_EQ(sender.sent()[4].visit, visitID(4));
  EXPECT_TRUE(sink->contains("msg=\"visit refused, at capacity\" visit=0000000000000004 limit=address")) << sink->text();
  answered(5, "198.51.100.1");
  EXPECT_EQ(sender.sent()[5].type, "visit-answer");
  answered(6, "2001:db8:1:2::7");  // and another /64
  EXPECT_EQ(sender.sent()[6].type, "visit-answer");

  // One connected leaves three waiting, so visit 7 becomes the fourth of them, and the address's
  // fifth in total, and is answered.
  waiting[0]->fireState(PeerState::Connected);
  ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == 1; }, 5s));
  answered(7);
  EXPECT_EQ(sender.sent()[7].type, "visit-answer");
}

TEST_F(EngineTest, VisitEndToEnd) {
  make();
  engine->SetExternalIP("192.0.2.44");
  auto p = answered(7);
  EXPECT_EQ(p->settings.externalIP, "192.0.2.44");
  EXPECT_EQ(p->settings.stunURLs, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(p->remoteOffer, "v=0 offer 7");

  auto answer = sender.sent()[0];
  EXPECT_EQ(answer.v, 1);
  EXPECT_EQ(answer.type, "visit-answer");
  EXPECT_EQ(answer.visit, visitID(7));
  EXPECT_EQ(answer.sdp, "v=0 answer");
  auto sig = base64Decode(answer.sig);
  ASSERT_TRUE(sig);
  // The signature covers the offer together with the answer, so an answer signed for one offer
  // does not verify against another.
  EXPECT_TRUE(ed25519Verify(keys.publicKey, protocol::AnswerSigningBytes("v=0 offer 7", "v=0 answer"), *sig));

  p->fireIce("checking");
  p->fireIce("connected");
  p->fireState(PeerState::Connected);
  ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == 1; }, 5s));
  EXPECT_EQ(engine->VisitsServed(), 1);
  EXPECT_TRUE(waitFor([&] { return sink->contains("msg=\"visitor connected\" visit=0000000000000007 ip=198.51.100.9"); }, 5s)) << sink->text();

  auto dc = std::make_shared<FakeChannel>("files");
  p->openChannel(dc);
  dc->deliver(R"({"v":1,"type":"get","path":"/a.txt"})");
  // Two text messages belong to one fetched file. The entry's byte count below is exactly the
  // file's 40000, so these texts are not added to it.
  ASSERT_TRUE(waitFor([&] { return dc->texts().size() == 2; }, 5s)) << sink->text() << dc->texts().size();

  p->remoteIP = "";  // the recorded address stays
  p->fireState(PeerState::Closed);
  ASSERT_TRUE(waitEntries(1));
  ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == 0 && engine->slots().open() == 0; }, 5s));
  EXPECT_TRUE(p->closed);
  EXPECT_TRUE(dc->closed());
  EXPECT_EQ(engine->VisitsServed(), 1);
  auto e = entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].visit, visitID(7));
  EXPECT_EQ(e[0].outcome, "closed");
  EXPECT_EQ(e[0].ice, "connected");
  EXPECT_EQ(e[0].ip, "198.51.100.9");
  EXPECT_EQ(e[0].paths, std::vector<std::string>{"/a.txt"});
  EXPECT_EQ(e[0].bytes, 40000);
  std::string log = sink->text();
  EXPECT_NE(log.find("msg=\"visit ended\" visit=0000000000000007 outcome=closed ice=connected ip=198.51.100.9 duration="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("paths=[/a.txt] bytes_sent=40000"), std::string::npos) << log;
}

// make() passes a signing function, so the engine is built here with a null one. The answer then
// goes out without a sig key instead of failing. No request log, port or close function is set
// either.
TEST_F(EngineTest, UnsignedAnswerWithoutIdentity) {
  WebRTCStack stack;
  stack.newPeer = [this](const PeerSettings& s) -> Result<std::shared_ptr<VisitPeer>> {
    auto p = std::make_shared<FakePeer>(s);
    std::lock_guard lock(peersMu);
    peers.push_back(p);
    return std::shared_ptr<VisitPeer>(p);
  };
  engine = std::make_unique<WebRTC>(opener, nullptr, std::vector<std::string>{}, stack, Logger(sink));
  answered(1);
  EXPECT_EQ(*sender.sent()[0].Encode(), R"({"v":1,"type":"visit-answer","visit":"0000000000000001","sdp":"v=0 answer"})");
}

// A failure means "never connected" before the first Connected state and "closed" after it.
// Disconnected alone ends nothing, since the connection may recover. The waits are 300 ms for
// connecting and 200 ms for idling, so cases that do nothing more end by themselves.
TEST_F(EngineTest, OutcomesBeforeAndAfterConnecting) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&, EngineTest&)> act;
    const char* outcome;
  } cases[] = {
      {"connect timeout", [](FakePeer&, EngineTest&) {}, "connect timeout"},
      {"never connected", [](FakePeer& p, EngineTest&) { p.fireState(PeerState::Failed); }, "never connected"},
      {"disconnected is not an end",
       [](FakePeer& p, EngineTest&) {
         p.fireState(PeerState::Disconnected);
         p.fireState(PeerState::Connected);
         p.fireState(PeerState::Failed);
       },
       "closed"},
      {"shutdown while waiting", [](FakePeer&, EngineTest& t) { t.stopNode(); }, "node shutting down"},
      {"shutdown while connected",
       [](FakePeer& p, EngineTest& t) {
         p.fireState(PeerState::Connected);
         ASSERT_TRUE(waitFor([&] { return t.engine->ActiveVisits() == 1; }, 5s));
         t.stopNode();
       },
       "node shutting down"},
      {"idle",
       [](FakePeer& p, EngineTest&) { p.fireState(PeerState::Connected); },
       "idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh context per case, as an earlier case may have cancelled the last one and that would
    // end the new visit at once.
    auto [cx, cancel] = Context::withCancel(Context::background());
    ctx = cx;
    stopNode = cancel;
    dir.write("requests.log", "");
    VisitTimings t = fastTimings();
    t.connectTimeout = 300ms;
    t.idleTimeout = 200ms;
    make({}, t);
    auto p = answered(1);
    c.act(*p, *this);
    ASSERT_TRUE(waitEntries(1));
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].outcome, c.outcome);
    size_t sent = sender.count();
    engine.reset();
    EXPECT_EQ(sender.count(), sent);
    sink = std::make_shared<MemorySink>();
    std::lock_guard lock(peersMu);
    peers.clear();
  }
}

TEST_F(EngineTest, IdleTimingAndStayOpen) {
  VisitTimings t = fastTimings();
  t.idleTimeout = 300ms;
  t.idleCheck = 30ms;
  make({}, t);
  engine->RegisterChannelHandler("ambrel-message-v1", [](const VisitPtr& v, const VisitChannelPtr& dc) {
    // The flag is made once per visit and handed to later callers with the same key.
    // exchange(true) returns the old value: false for the first channel, true for the second,
    // which is closed.
    auto chat = v->Shared<std::atomic<bool>>("chat", [] { return std::make_shared<std::atomic<bool>>(false); });
    if (chat->exchange(true)) {
      dc->close();
      return;
    }
    // StayOpen() keeps the visit from idling out, and the request name appears in the entry's
    // paths, as checked at the end.
    v->StayOpen();
    v->stats()->request("(chat)");
  });

  // A visitor that keeps fetching stays; once it stops it idles out.
  auto p = answered(1);
  p->fireState(PeerState::Connected);
  auto dc = std::make_shared<FakeChannel>("ambrel-fetch-v1");
  p->openChannel(dc);
  auto start = std::chrono::steady_clock::now();
  auto lastRequest = start;
  // Eight requests 100 ms apart span 800 ms, far beyond the 300 ms idle limit, so the visit lasts
  // only if a request restarts the clock. lastRequest is read before the request is delivered; the
  // measured gap therefore cannot come out shorter than the limit.
  for (int i = 0; i < 8; ++i) {
    lastRequest = std::chrono::steady_clock::now();
    dc->deliver(R"({"v":1,"type":"get","path":"/"})");
    ASSERT_TRUE(waitFor([&] { return dc->texts().size() == static_cast<size_t>(2 * (i + 1)); }, 5s));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(CountRequestLog(dir.path()), 0);
  ASSERT_TRUE(waitEntries(1));
  auto ended = std::chrono::steady_clock::now();
  EXPECT_GE(ended - lastRequest, 300ms);
  EXPECT_GT(ended - start, 800ms);
  EXPECT_EQ(entries()[0].outcome, "idle");

  // A visitor with a chat open does not idle out; a second chat channel is closed.
  auto q = answered(2);
  q->fireState(PeerState::Connected);
  auto chat1 = std::make_shared<FakeChannel>("ambrel-message-v1");
  auto chat2 = std::make_shared<FakeChannel>("ambrel-message-v1");
  q->openChannel(chat1);
  q->openChannel(chat2);
  EXPECT_FALSE(chat1->closed());
  EXPECT_TRUE(chat2->closed());
  // A quiet visitor that came after it idles out; the chat is still there.
  auto r = answered(3);
  // This visit starts idling after the chat visit did, so once it has idled out the chat visit
  // would have been due as well.
  r->fireState(PeerState::Connected);
  ASSERT_TRUE(waitEntries(2));
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(entries()[1].outcome, "idle");
  EXPECT_TRUE(entries()[1].paths.empty());
  q->fireState(PeerState::Closed);
  ASSERT_TRUE(waitEntries(3));
  auto e = entries();
  EXPECT_EQ(e[2].outcome, "closed");
  EXPECT_EQ(e[2].paths, std::vector<std::string>{"(chat)"});
}

// An entry belongs to visits whose answer went out. A failure at one of the earlier steps tried
// here closes the peer, gives back the slot and leaves a log line, but sends nothing to the
// visitor.
TEST_F(EngineTest, FailuresBeforeTheAnswerLeaveNoEntry) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> tweak;
    const char* log;
  } cases[] = {
      {"bad offer", [](FakePeer& p) { p.failRemote = true; }, "level=INFO msg=\"rejecting offer\" visit=0000000000000001 error=\"malformed offer\""},
      {"no answer", [](FakePeer& p) { p.failAnswer = true; }, "msg=\"cannot answer offer\""},
      {"local refused", [](FakePeer& p) { p.failLocal = true; }, "level=ERROR msg=\"set local description\""},
      {"no local", [](FakePeer& p) { p.noLocal = true; }, "msg=\"unusable local description\""},
      {"huge local", [](FakePeer& p) { p.localSuffix = std::string(15361, 'c'); }, "msg=\"unusable local description\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<MemorySink>();
    make(c.tweak);
    offer(1);
    ASSERT_TRUE(waitFor([&] { return sink->contains(c.log); }, 5s)) << sink->text();
    ASSERT_TRUE(waitFor([&] { return engine->slots().open() == 0; }, 5s));
    EXPECT_TRUE(peer(peerCount() - 1)->closed);
    engine.reset();
    EXPECT_EQ(sender.count(), 0u);
    EXPECT_FALSE(sink->contains("visit ended"));
  }
  EXPECT_EQ(CountRequestLog(dir.path()), 0);

  sink = std::make_shared<MemorySink>();
  make();
  factoryFails = true;
  offer(2);
  ASSERT_TRUE(waitFor([&] { return sink->contains("level=ERROR msg=\"new peer connection\" visit=0000000000000002 error=\"out of descriptors\""); }, 5s)) << sink->text();
  factoryFails = false;
  // An exception from the factory stays inside the visit: it is logged as a panic, the slot comes
  // back and the engine takes the next offer.
  factoryThrows = true;
  offer(3);
  ASSERT_TRUE(waitFor([&] { return sink->contains("msg=\"visit handler panic\" visit=0000000000000003 panic=boom"); }, 5s)) << sink->text();
  ASSERT_TRUE(waitFor([&] { return engine->slots().open() == 0; }, 5s));
  factoryThrows = false;

  sender.failing = true;
  // The peer and the answer are ready here, but the send fails, and that counts as no answer: the
  // slot is freed and no entry is written.
  offer(4);
  ASSERT_TRUE(waitFor([&] { return sink->contains("msg=\"could not send answer\" visit=0000000000000004 error=\"connection lost\""); }, 5s));
  ASSERT_TRUE(waitFor([&] { return engine->slots().open() == 0; }, 5s));
  EXPECT_EQ(CountRequestLog(dir.path()), 0);
}

TEST_F(EngineTest, SlowGatheringAnswersWithPartialCandidates) {
  VisitTimings t = fastTimings();
  // The peer does not report the end of gathering, so the 100 ms wait runs out and the engine
  // answers with what it has.
  t.gatherWait = 100ms;
  make([](FakePeer& p) { p.autoGather = false; }, t);
  auto start = std::chrono::steady_clock::now();
  answered(1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(sink->contains("level=WARN msg=\"ICE gathering slow, answering with partial candidates\""));

  // Shutdown while gathering ends the visit without a word.
  t.gatherWait = 10s;
  // A gather wait of 10 s is longer than the 5 s allowed below, so a freed slot has to come from
  // the shutdown. The old engine keeps its logger on the previous sink, and its end does not show
  // in the new one.
  sink = std::make_shared<MemorySink>();
  make([](FakePeer& p) { p.autoGather = false; }, t);
  offer(2);
  ASSERT_TRUE(waitFor([&] { return peerCount() == 2; }, 5s));
  stopNode();
  ASSERT_TRUE(waitFor([&] { return engine->slots().open() == 0; }, 5s));
  EXPECT_EQ(sender.count(), 1u);
  EXPECT_FALSE(sink->contains("visit ended"));
}

TEST_F(EngineTest, DispatchByLabel) {
  make();
  std::atomic<int> registered{0};
  engine->RegisterChannelHandler("ambrel-account-v1", [&](const VisitPtr& v, const VisitChannelPtr&) {
    // Both labels ask for the key "account" and get the same int within the visit: two account
    // channels and one files channel raise it to 3.
    auto a = v->Shared<int>("account", [] { return std::make_shared<int>(0); });
    ++*a;
    registered = *a;
  });
  engine->RegisterChannelHandler("ambrel-files-v1", [&](const VisitPtr& v, const VisitChannelPtr&) {
    auto a = v->Shared<int>("account", [] { return std::make_shared<int>(0); });
    ++*a;
    registered = *a;
  });
  engine->RegisterChannelHandler("ambrel-broken-v1", [](const VisitPtr&, const VisitChannelPtr&) {
    throw std::runtime_error("handler bug");
  });
  auto p = answered(1);
  p->fireState(PeerState::Connected);

  std::vector<std::shared_ptr<FakeChannel>> chans;
  auto open = [&](const std::string& label) {
    auto dc = std::make_shared<FakeChannel>(label);
    chans.push_back(dc);
    p->openChannel(dc);
    return dc;
  };
  auto fetch1 = open("ambrel-fetch-v1");
  auto files = open("files");
  auto empty = open("");
  auto other = open("ambrel-other-v2");
  auto acct1 = open("ambrel-account-v1");
  auto acct2 = open("ambrel-account-v1");
  auto fl = open("ambrel-files-v1");
  auto broken = open("ambrel-broken-v1");
  // Eight channels are allowed per visit, and the two closed earlier, other and broken, still
  // count: this is the ninth opened.
  auto ninth = open("ambrel-fetch-v1");

  EXPECT_TRUE(other->closed());
  EXPECT_TRUE(broken->closed());
  EXPECT_TRUE(ninth->closed());
  EXPECT_EQ(registered.load(), 3);  // one shared sign-in state for the three channels
  EXPECT_TRUE(sink->contains("msg=\"closing excess data channel\" visit=0000000000000001 label=ambrel-fetch-v1"));
  EXPECT_TRUE(sink->contains("data channel handler failed"));
  // "files" and the empty label are served like the fetch label.
  for (const auto& dc : {fetch1, files, empty}) {
    EXPECT_FALSE(dc->closed());
    dc->deliver(R"({"v":1,"type":"get","path":"/"})");
    ASSERT_TRUE(waitFor([&] { return dc->texts().size() == 2; }, 5s)) << dc->label();
  }
  ninth->deliver(R"({"v":1,"type":"get","path":"/"})");
  EXPECT_TRUE(ninth->texts().empty());

  // Channels end with the visit.
  p->fireState(PeerState::Closed);
  ASSERT_TRUE(waitEntries(1));
  ASSERT_TRUE(waitFor([&] { return fetch1->closed() && files->closed() && empty->closed(); }, 5s));
  // A channel announced after the end is closed at once.
  auto late = std::make_shared<FakeChannel>("ambrel-fetch-v1");
  p->openChannel(late);
  EXPECT_TRUE(late->closed());
}

TEST_F(EngineTest, SenderAndAuthCheck) {
  make();
  EXPECT_FALSE(engine->Connected());
  protocol::SignalMessage probe;
  probe.v = 1;
  probe.type = "probe";
  auto st = engine->SendSignal(probe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "not connected to the server");
  engine->SetSender(sender.fn());
  EXPECT_TRUE(engine->Connected());
  EXPECT_TRUE(engine->SendSignal(probe));
  EXPECT_EQ(sender.sent().back().type, "probe");
  engine->SetSender(nullptr);
  EXPECT_FALSE(engine->Connected());

  EXPECT_FALSE(engine->AuthCheck("a@example.com"));
  engine->SetAuthCheck([](const std::string& e) { return e == "a@example.com"; });
  EXPECT_TRUE(engine->AuthCheck("a@example.com"));
  EXPECT_FALSE(engine->AuthCheck("b@example.com"));
  EXPECT_EQ(engine->Port(), 40123);
}

TEST_F(EngineTest, CloseEndsRunningVisits) {
  make();
  auto p = answered(1);
  p->fireState(PeerState::Connected);
  ASSERT_TRUE(waitFor([&] { return engine->ActiveVisits() == 1; }, 5s));
  answered(2);  // still waiting to connect
  // The checks after Close() do not wait, so it has to return after both visits, the connected and
  // the waiting one, have written their entries and given back their slots.
  engine->Close();
  EXPECT_TRUE(stackClosed);
  EXPECT_EQ(engine->ActiveVisits(), 0);
  EXPECT_EQ(engine->slots().open(), 0);
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].outcome, "node shutting down");
  EXPECT_EQ(e[1].outcome, "node shutting down");
  // After Close, offers are refused.
  offer(3);
  // Read without a wait: the busy answer is sent before HandleVisitOffer returns.
  EXPECT_EQ(sender.sent().back().type, "visit-busy");
}

}  // namespace
}  // namespace ambrel
