/*
 * Tests the WebSocket presence connection between a node and its service: the handshake, visit
 * offers, sign-in checks, pings, reconnecting, waking from sleep and TLS. RunningLoop drives
 * PresenceLoop on a thread, mostly with shortened timers, while the test steers the double through
 * queued faults, sent messages and forced closes. Results come from the double's numbered events,
 * the captured log and RecordingHandler. since_ marks the place in the events, and waitConnected
 * moves it forward, so repeated calls wait for successive connections. Faults meant for the first
 * attempt must be queued before the loop starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "protocol/signing.h"
#include "service/double_process.h"
#include "service/fixture.h"
#include "service/presence.h"
#include "service/registration.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::makeIdentity;
using testing::ServiceDoubleProcess;
using testing::TempDir;
using testing::waitFor;

// The engine as the presence connection sees it, recording everything.
class RecordingHandler : public VisitHandler, public AuthChecker, public SenderSetter {
 public:
  struct Offer {
    std::string visit, sdp, from;
    ContextPtr ctx;
  };
  // Without an identity the handler records offers and sends no answer. The identity is kept by
  // pointer and must outlive the handler.
  explicit RecordingHandler(const Identity* id = nullptr) : id_(id) {}

  void HandleVisitOffer(const ContextPtr& ctx, const std::string& visit, const std::string& sdp,
                        const std::string& from, SignalSender sender) override {
    {
      // The lock covers only the list: the sender is called after its release, so a slow send does
      // not hold up the test's accessors or SetSender.
      std::lock_guard lk(mu_);
      offers_.push_back({visit, sdp, from, ctx});
    }
    if (!id_) return;
    // Answer the way the engine does: signed over both descriptions.
    protocol::SignalMessage answer;
    answer.v = 1;
    answer.type = protocol::kVisitAnswer;
    answer.visit = visit;
    answer.sdp = "answer for " + sdp;
    answer.sig = base64Encode(*id_->Sign(protocol::AnswerSigningBytes(sdp, answer.sdp)));
    (void)sender(answer);
  }
  bool AuthCheck(const std::string& email) override { return email == "friend@example.com"; }
  void SetSender(SignalSender s) override {
    std::lock_guard lk(mu_);
    // An empty sender is how the loop takes the old one back when a connection ends, so sets and
    // clears are counted apart.
    if (s) ++sets_;
    else ++clears_;
    sender_ = std::move(s);
  }

  std::vector<Offer> offers() {
    std::lock_guard lk(mu_);
    return offers_;
  }
  // Returns a copy, so a test can keep a sender past the end of its connection and try it again.
  SignalSender sender() {
    std::lock_guard lk(mu_);
    return sender_;
  }
  int sets() {
    std::lock_guard lk(mu_);
    return sets_;
  }
  int clears() {
    std::lock_guard lk(mu_);
    return clears_;
  }

 private:
  const Identity* id_;
  std::mutex mu_;
  std::vector<Offer> offers_;
  SignalSender sender_;
  int sets_ = 0, clears_ = 0;
};

// A handler with visits only: no sign-in checks, no sender hook.
class OffersOnly : public VisitHandler {
 public:
  void HandleVisitOffer(const ContextPtr&, const std::string&, const std::string&, const std::string&,
                        SignalSender) override {}
};

// Short limits for loopback use: the waits between attempts go 30 ms, 60 ms and then stay at 120
// ms, and a server that falls silent costs 700 ms in the handshake.
PresenceOptions fastOptions() {
  PresenceOptions o;
  o.openTimeout = 2s;
  o.handshakeTimeout = 700ms;
  o.backoffStart = 30ms;
  o.backoffMax = 120ms;
  return o;
}

// PresenceLoop on its own thread.
class RunningLoop {
 public:
  RunningLoop(const std::string& server, const Identity& id, VisitHandler* h, const Logger& log,
              PresenceOptions opts = fastOptions()) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    // The identity is captured by reference and the handler by pointer, so both must outlive the
    // loop; tests declare them first. The server address, logger and options are copied.
    thread_ = std::thread([this, server, &id, h, log, opts] {
      auto st = PresenceLoop(ctx_, server, id, h, log, opts);
      std::lock_guard lk(mu_);
      // Result and flag change under one lock, so a caller that sees done() can rely on result().
      // A normal return is stored as an empty Error.
      result_ = st ? Error() : st.error();
      done_ = true;
    });
  }
  ~RunningLoop() { stop(); }
  void stop() {
    // May run twice, from a test and again from the destructor; the joinable check skips the
    // second join.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Error result() {
    std::lock_guard lk(mu_);
    return result_;
  }
  const ContextPtr& ctx() const { return ctx_; }

 private:
  ContextPtr ctx_;
  CancelFn cancel_;
  std::thread thread_;
  std::mutex mu_;
  bool done_ = false;
  Error result_;
};

class PresenceTest : public testing::ServiceDoubleSuite {
 protected:
  void SetUp() override {
    ServiceDoubleSuite::SetUp();
    id_ = makeIdentity(dir_);
    ASSERT_TRUE(Register(Context::background(), double_->url(), id_));
    // Taken after registering, so that waitConnected and the close checks see only events of the
    // test itself.
    since_ = double_->lastSeq();
  }
  // The service saw this node close normally, saying it is shutting down.
  void expectShutdownClose() {
    auto close = double_->waitEvent("presence-close", id_.NodeID, since_, 5s);
    ASSERT_TRUE(close);
    // 1000 is the WebSocket code for a normal closure; a dropped connection would not carry it.
    EXPECT_EQ((*close)["code"], 1000);
    EXPECT_EQ((*close)["reason"], "shutting down");
  }
  // Waits for this node's next authenticated connection.
  bool waitConnected(std::chrono::milliseconds t = 10s) {
    auto ev = double_->waitEvent("presence-auth", id_.NodeID, since_, t);
    // Moves the mark to this connection's event, so another call needs a newer one. After a
    // timeout the mark stays put.
    if (ev) since_ = (*ev)["seq"].get<int64_t>();
    return ev.has_value();
  }
  size_t opens(int64_t since) { return countFor("presence-open", since); }
  size_t countFor(const std::string& kind, int64_t since) {
    size_t n = 0;
    // The comparison adds 1 for an event of this node and 0 for others.
    for (auto& e : double_->events(kind, since)) n += e["id"] == id_.NodeID;
    return n;
  }
  void send(const std::string& raw, bool binary = false) {
    // The text travels as a plain string inside the request, so a test can have the node receive
    // something that is not valid JSON.
    double_->post("/test/send", {{"id", id_.NodeID}, {"raw", raw}, {"binary", binary}});
  }

  TempDir dir_;
  Identity id_;
  LogCapture logs_;
  int64_t since_ = 0;
};

TEST(PresenceURL, Table) {
  struct Case {
    std::string server, want, err;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/node/connect?id=abcd2345", ""},
      {"https://ambrel.example", "wss://ambrel.example/v1/node/connect?id=abcd2345", ""},
      {"https://ambrel.example/", "wss://ambrel.example/v1/node/connect?id=abcd2345", ""},
      {"HTTPS://ambrel.example/base/", "wss://ambrel.example/base/v1/node/connect?id=abcd2345", ""},
      {"http://[::1]:9/x?old=1", "ws://[::1]:9/x/v1/node/connect?id=abcd2345", ""},
      {"http://user:secret@h:1/", "ws://h:1/v1/node/connect?id=abcd2345", ""},
      {"ftp://ambrel.example", "", R"(invalid server URL scheme "ftp")"},
      {"localhost:8080", "", R"(invalid server URL scheme "localhost")"},
      {"http://exa mple.com", "", R"(invalid server URL "http://exa mple.com": )"},
      {"http://[::1", "", R"(invalid server URL "http://[::1": )"},
      {"http://x/%zz", "", R"(invalid server URL "http://x/%zz": )"},
  };
  for (const auto& c : cases) {
    auto u = PresenceURL(c.server, "abcd2345");
    if (c.err.empty()) {
      ASSERT_TRUE(u) << c.server << ": " << u.error().message();
      EXPECT_EQ(*u, c.want) << c.server;
    } else {
      ASSERT_FALSE(u) << c.server;
      // Compares only the start of the message, so the parser's own wording after the colon is
      // left open.
      EXPECT_EQ(u.error().message().substr(0, c.err.size()), c.err) << u.error().message();
    }
  }
  // The node ID is escaped as a query value.
  EXPECT_EQ(*PresenceURL("http://h", "a b&c"), "ws://h/v1/node/connect?id=a+b%26c");
}

TEST_F(PresenceTest, ConnectsAndClosesNormallyWhenStopped) {
  RecordingHandler h;
  {
    RunningLoop loop(double_->url(), id_, &h, logs_.log);
    ASSERT_TRUE(waitConnected());
    // The double notes the authentication before the node has read the reply, so the node's own
    // log line is waited for separately.
    ASSERT_TRUE(waitFor([&] { return logs_.contains("connected to server"); }, 5s));
    EXPECT_FALSE(PresenceFailing());
    EXPECT_TRUE(logs_.contains("server=" + double_->url()));
    auto state = double_->get("/test/state");
    bool online = false;
    for (auto& n : state["nodes"]) online |= n["id"] == id_.NodeID && n["online"] == true;
    EXPECT_TRUE(online);
    ASSERT_TRUE(waitFor([&] { return h.sets() == 1; }, 5s));
    // Stopping here, not in the destructor, joins the thread so that the result is final when it
    // is read.
    loop.stop();
    EXPECT_TRUE(loop.result().is(ErrorKind::Canceled)) << loop.result().message();
  }
  expectShutdownClose();
  EXPECT_EQ(h.clears(), 1);
  EXPECT_FALSE(PresenceFailing());
  EXPECT_TRUE(double_->events("bad-signature").empty());

  // Nothing secret in the log: not the signature the double received, not the key.
  auto auth = double_->events("presence-auth");
  ASSERT_FALSE(auth.empty());
  std::string sig = auth.back()["signature"].get<std::string>();
  EXPECT_FALSE(logs_.contains(sig));
  EXPECT_FALSE(logs_.contains(base64Encode(id_.PrivateKey)));
  // 32 is not a multiple of 3, so the base64 of the first 32 bytes ends differently from the same
  // stretch of the whole key's text. The search above would miss it.
  EXPECT_FALSE(logs_.contains(base64Encode(id_.PrivateKey.substr(0, 32))));
}

TEST_F(PresenceTest, StoppingBeforeTheServiceAcceptsStillClosesNormally) {
  // The service has the signed answer but has not said "ok" yet.
  double_->faults({{"presence", json::Json::array({{{"hangAfterAuth", true}}})}});
  {
    RunningLoop loop(double_->url(), id_, nullptr, logs_.log);
    // Once the signed answer has arrived the loop is waiting for the verdict. The stop has to come
    // before the 700 ms handshake limit ends that wait by itself.
    ASSERT_TRUE(double_->waitEvent("presence-auth", id_.NodeID, since_, 5s));
    loop.stop();
    EXPECT_TRUE(loop.result().is(ErrorKind::Canceled)) << loop.result().message();
  }
  expectShutdownClose();
}

TEST_F(PresenceTest, StepsAsideWhenTheServiceClosesWith4001) {
  RecordingHandler h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  // Read before the close is requested, so that a reconnect, however fast, would be counted below.
  int64_t closedAt = double_->lastSeq();
  double_->post("/test/close", {{"id", id_.NodeID}, {"code", 4001}, {"reason", "another copy"}});
  // The test does not call stop first: the loop has to end by itself.
  ASSERT_TRUE(waitFor([&] { return loop.done(); }, 5s));
  EXPECT_TRUE(loop.result().is(ErrorKind::AnotherCopy));
  EXPECT_EQ(loop.result().message(), "another copy of this node is already running; this one stays offline");
  EXPECT_TRUE(logs_.contains(
      "another copy of this node is already running on another computer; this one stays offline"));
  EXPECT_FALSE(logs_.contains("will reconnect"));
  EXPECT_FALSE(PresenceFailing());
  // The loop has returned, and it opened nothing after the close.
  EXPECT_EQ(opens(closedAt), 0u);
}

TEST_F(PresenceTest, ASecondCopyOfTheSameKeyIsToldToStepAside) {
  RecordingHandler h1, h2;
  LogCapture otherLogs;
  RunningLoop first(double_->url(), id_, &h1, logs_.log);
  ASSERT_TRUE(waitConnected());
  // A separate object with the same keys and ID, as on a second computer. The first loop is
  // already connected by now, so the second is the one turned away.
  Identity copy = id_;
  RunningLoop second(double_->url(), copy, &h2, otherLogs.log);
  ASSERT_TRUE(waitFor([&] { return second.done(); }, 5s));
  EXPECT_TRUE(second.result().is(ErrorKind::AnotherCopy));
  EXPECT_FALSE(first.done());
  auto state = double_->get("/test/state");
  for (auto& n : state["nodes"]) {
    if (n["id"] == id_.NodeID) {
      EXPECT_EQ(n["online"], true);
    }
  }
}

TEST_F(PresenceTest, HandshakeFailuresAreLoggedAndRetried) {
  struct Case {
    const char* name;
    json::Json script;
    std::string want;  // in the "presence connection lost" record
  };
  // 31 and 33 bytes sit on either side of the accepted challenge length of 32. The two cases that
  // expect an exceeded deadline end through the 700 ms handshake limit, the others as soon as the
  // bad reply, close or drop arrives.
  const Case cases[] = {
      {"31-byte challenge", {{"challengeBytes", 31}}, "malformed challenge"},
      {"33-byte challenge", {{"challengeBytes", 33}}, "malformed challenge"},
      {"challenge not base64", {{"first", R"({"type":"challenge","challenge":"!!!!"})"}}, "malformed challenge"},
      {"ok first", {{"first", R"({"type":"ok"})"}}, "expected a challenge"},
      {"not JSON", {{"first", "hello"}}, "expected a challenge"},
      {"challenge of wrong type", {{"first", R"({"type":"challenge","challenge":32})"}}, "expected a challenge"},
      {"oversized first message", {{"first", std::string(20000, 'x')}}, "read challenge: "},
      {"rejected signature", {{"authReply", R"({"type":"error"})"}}, "authentication rejected"},
      {"reply not JSON", {{"authReply", "{"}}, "authentication rejected"},
      {"silent server", {{"silent", true}}, "read challenge: context deadline exceeded"},
      {"no auth result", {{"hangAfterAuth", true}}, "read auth result: context deadline exceeded"},
      {"closed at once", {{"closeOnOpen", {{"code", 1011}, {"reason", "busy"}}}}, "read challenge: received close frame: status = 1011"},
      {"dropped at once", {{"terminateOnOpen", true}}, "read challenge: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // One script stands for one connection, so the first attempt fails and the second meets a
    // normal service.
    double_->faults({{"presence", json::Json::array({c.script})}});
    RecordingHandler h;
    RunningLoop loop(double_->url(), id_, &h, logs.log);
    // The next attempt is a normal one and succeeds.
    ASSERT_TRUE(waitFor([&] { return logs.contains("connected to server"); }, 10s)) << logs.text();
    std::string text = logs.text();
    auto lost = text.find("presence connection lost, will reconnect");
    ASSERT_NE(lost, std::string::npos) << text;
    // Cuts out the single log record, from the message to the end of its line, so that the cause
    // and the delay are both checked in the same record.
    std::string line = text.substr(lost, text.find('\n', lost) - lost);
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    // Each case has a new loop and this is its first failure, so the delay is always the starting
    // one.
    EXPECT_NE(line.find("retry_in=30ms"), std::string::npos) << line;
    EXPECT_LT(lost, text.find("connected to server"));
    EXPECT_FALSE(PresenceFailing());
    loop.stop();
  }
  EXPECT_FALSE(logs_.contains("dropping"));
}

TEST_F(PresenceTest, UnexpectedMessagesAreDroppedAndTheConnectionStays) {
  RecordingHandler h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  int64_t mark = double_->lastSeq();
  const char* bad[] = {
      "not json",
      R"({"v":2,"type":"visit-offer","visit":"0123456789abcdef","sdp":"x"})",
      R"({"v":1,"type":"something-new"})",
      R"({"v":"1","type":"visit-offer"})",
      R"({"v":1,"type":"visit-offer","visit":5})",
      R"([1,2,3])",
      R"({"type":"visit-offer"})",
  };
  for (const char* m : bad) send(m);
  send(R"({"v":1,"type":"probe-sent"})");          // ignored silently
  send(R"({"v":1,"type":"probe-sent"})", true);    // binary messages are read too
  // A good offer is the marker: messages are handled in order, so once it
  // arrives, the ones before it have all been handled.
  send(R"({"v":1,"type":"visit-offer","visit":"0123456789abcdef","sdp":"marker","from":"198.51.100.4:5000"})");
  ASSERT_TRUE(waitFor([&] { return !h.offers().empty(); }, 5s)) << logs_.text();
  // One drop for each entry in the list. The two probe-sent messages and the good offer add none.
  EXPECT_EQ(logs_.count("dropping unexpected message from server"), 7u);
  ASSERT_EQ(h.offers().size(), 1u);
  EXPECT_EQ(h.offers()[0].sdp, "marker");
  EXPECT_EQ(opens(mark), 0u);
  EXPECT_FALSE(logs_.contains("presence connection lost"));

  // A message over 16384 bytes fails the connection; the node reconnects.
  send(R"({"v":1,"type":"visit-offer","sdp":")" + std::string(17000, 'a') + R"("})");
  // since_ still stands at the first connection, so this returns true only for a new one.
  ASSERT_TRUE(waitConnected());
  EXPECT_TRUE(logs_.contains("presence connection lost, will reconnect"));
}

TEST_F(PresenceTest, OffersReachTheHandlerAndSignedAnswersReachTheService) {
  RecordingHandler h(&id_);
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  auto reply = double_->post("/test/visit", {{"id", id_.NodeID}, {"sdp", "v=0 <offer> & more"}, {"from", "198.51.100.4:5000"}});
  ASSERT_EQ(reply["type"], "visit-answer") << reply.dump();
  // The characters <, > and & must come through unchanged in both directions, because the
  // signature covers the exact text of both descriptions.
  EXPECT_EQ(reply["sdp"], "answer for v=0 <offer> & more");
  EXPECT_EQ(reply["sig_valid"], true);
  auto offers = h.offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].sdp, "v=0 <offer> & more");
  EXPECT_EQ(offers[0].from, "198.51.100.4:5000");
  EXPECT_EQ(offers[0].visit.size(), 16u);
  // The visit gets the loop's context, which outlives one connection.
  EXPECT_EQ(offers[0].ctx, loop.ctx());
  EXPECT_TRUE(double_->events("bad-signature").empty());
}

TEST_F(PresenceTest, OffersWithoutAnEngineGetNoAnswer) {
  RunningLoop loop(double_->url(), id_, nullptr, logs_.log);
  ASSERT_TRUE(waitConnected());
  // timeout_ms limits how long the double waits for the node, so the missing answer shows after
  // 400 ms instead of holding up the request.
  auto reply = double_->post("/test/visit", {{"id", id_.NodeID}, {"sdp", "v=0"}, {"timeout_ms", 400}});
  EXPECT_EQ(reply["error"], "no answer");
  EXPECT_FALSE(logs_.contains("dropping"));
}

TEST_F(PresenceTest, SignInChecks) {
  RecordingHandler h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  // The double passes the check to the node and returns the node's reply, or an error when none
  // comes within 400 ms.
  auto check = [&](const std::string& email, const std::string& checkID) {
    return double_->post("/test/auth-check",
                         {{"id", id_.NodeID}, {"email", email}, {"check", checkID}, {"timeout_ms", 400}});
  };
  auto allow = check("friend@example.com", "0123456789abcdef");
  EXPECT_EQ(allow["type"], "auth-allow");
  // The ID of the check comes back in the visit field of the reply.
  EXPECT_EQ(allow["visit"], "0123456789abcdef");
  auto deny = check("stranger@example.com", "fedcba9876543210");
  EXPECT_EQ(deny["type"], "auth-deny");
  // Check IDs that are not 16 lower-case hex digits get no answer at all.
  EXPECT_EQ(check("friend@example.com", "0123456789ABCDEF")["error"], "no answer");
  // 15 digits, one too few. The address is the one that was allowed above, so the refusal to
  // answer can only come from the ID.
  EXPECT_EQ(check("friend@example.com", "0123456789abcde")["error"], "no answer");
  EXPECT_FALSE(logs_.contains("dropping"));
}

TEST_F(PresenceTest, SignInChecksWithoutACheckerGetNoAnswer) {
  OffersOnly h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  auto r = double_->post("/test/auth-check",
                         {{"id", id_.NodeID}, {"email", "friend@example.com"}, {"check", "0123456789abcdef"}, {"timeout_ms", 400}});
  // OffersOnly does not implement AuthChecker, so there is nothing to ask, even for an address
  // that RecordingHandler would allow.
  EXPECT_EQ(r["error"], "no answer");
}

TEST_F(PresenceTest, TheSenderLivesOnlyAsLongAsItsConnection) {
  RecordingHandler h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(waitFor([&] { return h.sets() == 1; }, 5s));
  // Kept on purpose past the close below, to show that it does not carry over to the next
  // connection.
  SignalSender first = h.sender();
  ASSERT_TRUE(first);
  protocol::SignalMessage probe;
  probe.v = 1;
  probe.type = protocol::kVisitBusy;
  probe.visit = "0123456789abcdef";
  ASSERT_TRUE(first(probe));
  ASSERT_TRUE(double_->waitEvent("signal", id_.NodeID, since_, 5s));

  // 1011 counts as an ordinary loss, so the loop reconnects; 4001 would have ended it.
  double_->post("/test/close", {{"id", id_.NodeID}, {"code", 1011}, {"reason", "restart"}});
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(waitFor([&] { return h.sets() == 2; }, 5s));
  EXPECT_GE(h.clears(), 1);
  // The old connection's sender fails; the new one works.
  EXPECT_FALSE(first(probe));
  ASSERT_TRUE(h.sender());
  EXPECT_TRUE(h.sender()(probe));
}

TEST_F(PresenceTest, PingsKeepTheConnectionAndAMissingPongEndsIt) {
  PresenceOptions o = fastOptions();
  o.pingEvery = 80ms;
  o.pongWait = 250ms;
  {
    RunningLoop loop(double_->url(), id_, nullptr, logs_.log, o);
    ASSERT_TRUE(waitConnected());
    int64_t mark = since_;
    // Several pings with no new connection in between show that the answers are taken in and keep
    // the link alive.
    ASSERT_TRUE(waitFor([&] { return countFor("ping", mark) >= 4; }, 5s));
    EXPECT_EQ(opens(mark), 0u);
    EXPECT_FALSE(logs_.contains("presence connection lost"));
  }
  LogCapture logs;
  double_->faults({{"presence", json::Json::array({{{"noPong", true}}})}});
  RunningLoop loop(double_->url(), id_, nullptr, logs.log, o);
  // The fault covers one connection only. The second "connected" line therefore proves that the
  // first was given up and replaced.
  ASSERT_TRUE(waitFor([&] { return logs.count("connected to server") >= 2; }, 10s)) << logs.text();
  EXPECT_TRUE(logs.contains("ping: no pong within 250ms")) << logs.text();
}

TEST_F(PresenceTest, ALossWhileAPingWaitsForItsPongIsNoticedAtOnce) {
  // The service goes away while a ping waits for its pong (as when the node
  // wakes from a sleep during which the service gave up on it): the loss is
  // read at once, not after the pong wait.
  PresenceOptions o = fastOptions();
  o.pingEvery = 100ms;
  // Four times the 15 s allowed for reconnecting below, so a success there cannot come from the
  // pong wait running out.
  o.pongWait = 60s;
  // Covers both ways of losing the link: cut without a word, and ended with a close frame.
  for (bool terminate : {true, false}) {
    SCOPED_TRACE(terminate ? "dropped" : "closed");
    LogCapture logs;
    double_->faults({{"presence", json::Json::array({{{"noPong", true}}})}});
    RunningLoop loop(double_->url(), id_, nullptr, logs.log, o);
    ASSERT_TRUE(waitConnected());
    // Seeing the ping arrive makes sure that a pong is outstanding when the link is ended.
    ASSERT_TRUE(double_->waitEvent("ping", id_.NodeID, since_, 5s));
    if (terminate) {
      double_->post("/test/close", {{"id", id_.NodeID}, {"terminate", true}});
    } else {
      double_->post("/test/close", {{"id", id_.NodeID}, {"code", 1012}, {"reason", "restarting"}});
    }
    // Far sooner than the pong wait.
    ASSERT_TRUE(waitConnected(15s)) << logs.text();
    EXPECT_TRUE(logs.contains("presence connection lost")) << logs.text();
    EXPECT_FALSE(logs.contains("no pong")) << logs.text();
  }
}

TEST_F(PresenceTest, WakingFromSleepChecksTheConnectionAtOnce) {
  // The steady clock stands still during a suspend, so no ping would be due
  // on waking; the growing gap between boot time and monotonic time says the
  // computer slept, and the connection pings at once.
  std::atomic<int64_t> sleptMs{0};
  PresenceOptions o = fastOptions();
  // No regular ping can fall due during the test, so the one that arrives must come from the wake
  // check.
  o.pingEvery = 1h;
  o.wakeCheck = 20ms;
  // Stands in for the system's total of time spent asleep. It reads sleptMs by reference, so that
  // variable is declared before the loop and outlives it.
  o.suspended = [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(sleptMs.load())); };
  RunningLoop loop(double_->url(), id_, nullptr, logs_.log, o);
  ASSERT_TRUE(waitConnected());
  // The node has taken in the service's "ok" (the double records it before).
  ASSERT_TRUE(waitFor([&] { return logs_.contains("connected to server"); }, 5s));
  int64_t mark = since_;
  // The total jumps from 0 to 40 s, which a check, due each 20 ms, notices as a sleep.
  sleptMs += 40000;
  auto ping = double_->waitEvent("ping", id_.NodeID, mark, 5s);
  ASSERT_TRUE(ping) << logs_.text();
  EXPECT_TRUE(logs_.contains("msg=\"woke from sleep, checking the presence connection\" slept=40s")) << logs_.text();
  // One message although the checks go on, so the same jump is not taken for a new sleep.
  EXPECT_EQ(logs_.count("woke from sleep"), 1u);
  EXPECT_EQ(opens(mark), 0u);  // the connection answered: it stays
}

TEST_F(PresenceTest, WakingFromSleepEndsTheWaitBetweenAttempts) {
  // A long wait between attempts (the service was unreachable before the
  // sleep) ends on waking, and the delays start over.
  std::atomic<int64_t> sleptMs{0};
  PresenceOptions o = fastOptions();
  o.backoffStart = 1h;
  o.backoffMax = 1h;
  o.wakeCheck = 20ms;
  o.suspended = [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(sleptMs.load())); };
  double_->faults({{"presence", json::Json::array({{{"upgrade", "refuse"}}})}});
  RunningLoop loop(double_->url(), id_, nullptr, logs_.log, o);
  // The loop is now in its one-hour wait; a jump before this point would not test the wait.
  ASSERT_TRUE(waitFor([&] { return logs_.contains("retry_in=1h0m0s"); }, 10s)) << logs_.text();
  EXPECT_EQ(countFor("presence-dial", since_), 1u);
  sleptMs += 3600000;
  ASSERT_TRUE(waitConnected()) << logs_.text();
  EXPECT_TRUE(logs_.contains("msg=\"woke from sleep, reconnecting now\" slept=1h0m0s")) << logs_.text();
  // Counts from 0 because waitConnected has moved since_. The two are the refused attempt and the
  // one after waking.
  EXPECT_EQ(countFor("presence-dial", 0), 2u);
}

TEST_F(PresenceTest, AServiceThatMisbehavesBeforeTheUpgradeIsRetriedWithBackoff) {
  // A service that takes the connection and never answers is given the whole
  // opening limit (longer than the wait for a closing handshake); refused,
  // garbled and unavailable upgrades fail at once. Each is retried with the
  // growing delay, one attempt per delay, until one succeeds.
  struct Case {
    const char* upgrade;
    std::string want;
  };
  const Case cases[] = {
      {"hang", "opening handshake timed out after 7s"},
      {"refuse", "WebSocket handshake: "},
      {"garbage", "WebSocket handshake: "},
      {"unavailable", "WebSocket handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upgrade);
    LogCapture logs;
    int64_t mark = double_->lastSeq();
    json::Json fault = {{"upgrade", c.upgrade}};
    // A hanging upgrade costs the full 7 s, so it is tried once; the quick failures run three
    // times to show the delay growing.
    int times = std::string(c.upgrade) == "hang" ? 1 : 3;
    fault["times"] = times;
    double_->faults({{"presence", json::Json::array({fault})}});
    PresenceOptions o = fastOptions();
    o.openTimeout = 7s;
    auto t0 = Clock::now();
    RunningLoop loop(double_->url(), id_, nullptr, logs.log, o);
    ASSERT_TRUE(waitFor([&] { return logs.contains("connected to server"); }, 20s)) << logs.text();
    if (std::string(c.upgrade) == "hang") {
      EXPECT_GE(Clock::now() - t0, 7s);
    }
    EXPECT_EQ(logs.count("presence connection lost"), static_cast<size_t>(times)) << logs.text();
    EXPECT_EQ(logs.count(c.want), static_cast<size_t>(times)) << logs.text();
    // One dial for each failure and one for the success, so there are no extra attempts between
    // delays.
    EXPECT_EQ(countFor("presence-dial", mark), static_cast<size_t>(times + 1));
    EXPECT_TRUE(logs.contains("retry_in=30ms"));
    if (times > 1) {
      // The second failure doubles the 30 ms of the first.
      EXPECT_TRUE(logs.contains("retry_in=60ms"));
    }
    loop.stop();
  }
}

TEST_F(PresenceTest, ConcurrentSendersKeepEachMessageWhole) {
  RecordingHandler h;
  RunningLoop loop(double_->url(), id_, &h, logs_.log);
  ASSERT_TRUE(waitConnected());
  // The double records the handshake before the node has taken in its "ok".
  ASSERT_TRUE(waitFor([&] { return bool(h.sender()); }, 5s));
  SignalSender s = h.sender();
  // 6 threads with 30 messages each make 180. kEach must stay below 1000 for the numbering further
  // down to be reversible.
  constexpr int kThreads = 6, kEach = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        protocol::SignalMessage m;
        m.v = 1;
        m.type = protocol::kVisitAnswer;
        // Thread and index are packed into the visit ID: thread 2, message 7 gives 2007, written
        // 00000000000007d7. The length and letter of the text follow from the same two numbers,
        // here 3207 times "c", so mixed or cut messages show.
        m.visit = fmt::format("{:016x}", t * 1000 + i);
        m.sdp = std::string(3000 + t * 100 + i, static_cast<char>('a' + t));
        if (!s(m)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(waitFor([&] { return countFor("signal", since_) >= kThreads * kEach; }, 10s));
  for (auto& e : double_->events("signal", since_)) {
    ASSERT_TRUE(e["message"].is_object()) << e.dump().substr(0, 200);
    std::string visit = e["message"]["visit"];
    // Undoes the packing: 7d7 is 2007, which gives thread 2 and message 7, and from them the exact
    // text to expect.
    int n = std::stoi(visit, nullptr, 16);
    int t = n / 1000, i = n % 1000;
    EXPECT_EQ(e["message"]["sdp"].get<std::string>(), std::string(3000 + t * 100 + i, static_cast<char>('a' + t)));
  }
}

TEST_F(PresenceTest, StoppingAtAnyMomentEndsTheLoopPromptly) {
  // Stops while dialling, during the handshake (also with a server that
  // never speaks) and while connected; none may hang on a pending timer.
  for (bool silent : {false, true}) {
    for (int delayMs : {0, 1, 3, 10, 30, 100}) {
      SCOPED_TRACE(::testing::Message() << "silent=" << silent << " delay=" << delayMs);
      if (silent) double_->faults({{"presence", json::Json::array({{{"silent", true}}})}});
      LogCapture logs;
      // An optional lets the test choose the moment of destruction and time it: reset cancels the
      // loop and joins its thread.
      std::optional<RunningLoop> loop;
      // Uses the default options, not the shortened ones, so a stop that waited for a pending
      // timer would not be hidden by a small limit.
      loop.emplace(double_->url(), id_, nullptr, logs.log, PresenceOptions{});
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      auto t0 = Clock::now();
      loop.reset();
      EXPECT_LT(Clock::now() - t0, 3s);
      // Each round begins with a reset, as each test does, because a very early stop may leave the
      // queued fault unused.
      double_->post("/test/reset", json::Json::object());
    }
  }
}

TEST_F(PresenceTest, ReconnectWaitsGrowAndResetAfterAHandshake) {
  // Unreachable: the waits before jitter are 1, 2, 4, 8, 16, 32, 60, 60 s.
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::vector<Clock::duration> waits;
    PresenceOptions o;
    // Always drawing 0 takes the jitter out, so the waits can be compared exactly.
    o.pacing.random = [](uint64_t) { return uint64_t{0}; };
    // Replaces the real pause: it notes the length and returns at once, so 183 s of waiting take
    // no time. The eighth call cancels the context and returns false, which ends the loop.
    o.pacing.sleep = [&, cancel = cancel](const ContextPtr&, Clock::duration d) {
      waits.push_back(d);
      if (waits.size() == 8) {
        cancel();
        return false;
      }
      return true;
    };
    // Runs on the test's own thread, so waits needs no lock here, unlike in the second half.
    auto st = PresenceLoop(ctx, "http://127.0.0.1:1", id_, nullptr, logs_.log, o);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(ErrorKind::Canceled));
    std::vector<Clock::duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    EXPECT_EQ(waits, want);
    EXPECT_FALSE(PresenceFailing());  // false again once the loop ends
  }
  // Two failed attempts, a handshake, then a loss: the third wait is 1 s again.
  {
    double_->faults({{"presence", json::Json::array({{{"terminateOnOpen", true}}, {{"terminateOnOpen", true}}})}});
    std::mutex mu;
    std::vector<Clock::duration> waits;
    std::atomic<bool> sawFailing{false};
    PresenceOptions o;
    o.pacing.random = [](uint64_t) { return uint64_t{0}; };
    o.pacing.sleep = [&](const ContextPtr&, Clock::duration d) {
      // This hook runs between attempts, the one moment when a failing state can be observed
      // reliably with pauses that take no time.
      sawFailing = sawFailing || PresenceFailing();
      std::lock_guard lk(mu);
      waits.push_back(d);
      return true;
    };
    RunningLoop loop(double_->url(), id_, nullptr, logs_.log, o);
    ASSERT_TRUE(waitConnected());
    EXPECT_TRUE(sawFailing.load());
    EXPECT_TRUE(waitFor([] { return !PresenceFailing(); }, 5s));
    double_->post("/test/close", {{"id", id_.NodeID}, {"code", 1011}});
    ASSERT_TRUE(waitConnected());
    // The loop is still running on its thread and may add to waits, so the list is compared under
    // the lock.
    std::lock_guard lk(mu);
    // 1 s and 2 s follow the two dropped connections. The handshake then resets the growth, so the
    // loss by code 1011 waits 1 s, not 4 s.
    std::vector<Clock::duration> want = {1s, 2s, 1s};
    EXPECT_EQ(waits, want);
  }
}

}  // namespace
}  // namespace ambrel

namespace ambrel {
namespace {

// A self-signed certificate for the given names, written to dir.
void makeCert(const TempDir& dir, const std::string& name, const std::string& san) {
  // A self-signed certificate is its own root, so naming its file in SSL_CERT_FILE is enough to
  // trust it. -nodes leaves the key without a passphrase, so the server can load it unattended.
  auto r = testing::runProgram("/usr/bin/openssl",
                               {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", dir.sub(name + ".key"), "-out", dir.sub(name + ".pem"), "-days", "2",
                                "-subj", "/CN=ambrel test", "-addext", "subjectAltName=" + san});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Changes an environment variable for one scope and restores it afterwards. The old value is
// copied, because the pointer from getenv may not survive setenv; an empty new value removes the
// variable, and one that was unset before is removed again. The name is kept as a pointer and must
// outlive the object, as a literal does. The environment belongs to the whole process, so declare
// this before a loop that depends on it: the loop then stops first.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) ::unsetenv(name);
    else ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PresenceTls, HttpsAndWssVerifyTheServersCertificate) {
  TempDir certs, dir;
  makeCert(certs, "good", "IP:127.0.0.1,DNS:localhost");
  makeCert(certs, "other", "DNS:other.example");
  Identity id = makeIdentity(dir);

  {
    // Started before the environment is changed, so the child does not inherit the altered
    // SSL_CERT_FILE.
    ServiceDoubleProcess tls({"--tls-cert", certs.sub("good.pem"), "--tls-key", certs.sub("good.key")});
    ASSERT_EQ(tls.url().substr(0, 8), "https://");

    // Not trusted: both the HTTP client and the WebSocket refuse it.
    {
      // The client trusts a different certificate from the one the server presents.
      ScopedEnv env("SSL_CERT_FILE", certs.sub("other.pem"));
      auto got = RequestID(Context::background(), tls.url(), id);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
      // RequestID failed and gave no ID, so one is made up for the connection address; the TLS
      // check fails before the service could judge it.
      id.NodeID = "abcd2345";
      LogCapture logs;
      // Makes a single connection without the retry loop, so the TLS error is returned here
      // instead of leading to another attempt.
      auto st = runPresenceConnection(Context::background(), tls.url(), id, nullptr, logs.log, {}, fastOptions());
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("tls: certificate verify failed"), std::string::npos) << st.error().message();
      EXPECT_FALSE(logs.contains("connected to server"));
    }
    // Trusted: registration over https and presence over wss.
    {
      ScopedEnv env("SSL_CERT_FILE", certs.sub("good.pem"));
      // Drops the made-up ID so that Register obtains one from this service.
      id.NodeID.clear();
      auto got = Register(Context::background(), tls.url(), id);
      ASSERT_TRUE(got) << got.error().message();
      LogCapture logs;
      RunningLoop loop(tls.url(), id, nullptr, logs.log);
      ASSERT_TRUE(waitFor([&] { return logs.contains("connected to server"); }, 10s)) << logs.text();
      loop.stop();
      // This control call uses the same https URL, so it has to stay inside the scope where
      // good.pem is trusted. It counts from 0 because this double was started for the test alone.
      auto close = tls.waitEvent("presence-close", id.NodeID, 0, 5s);
      ASSERT_TRUE(close);
      EXPECT_EQ((*close)["code"], 1000);
    }
  }
  // Trusted, but for another name: refused.
  {
    ServiceDoubleProcess tls({"--tls-cert", certs.sub("other.pem"), "--tls-key", certs.sub("other.key")});
    // The certificate itself is trusted now, but it names only other.example and not the loopback
    // host, so the name check alone has to refuse it.
    ScopedEnv env("SSL_CERT_FILE", certs.sub("other.pem"));
    auto got = RequestID(Context::background(), tls.url(), id);
    ASSERT_FALSE(got);
    LogCapture logs;
    auto st = runPresenceConnection(Context::background(), tls.url(), id, nullptr, logs.log, {}, fastOptions());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("tls: "), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace ambrel
