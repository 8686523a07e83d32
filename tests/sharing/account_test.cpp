/*
 * Exercises sign-in over a visitor's account channel, sending JSON requests through a fake channel
 * and checking the answers, the stored sessions and the log. The fixture wires a real server to
 * temporary folders, a manual clock and a locally generated service key, so expiry times and
 * signatures are predictable. The usual path is hello, which yields a nonce, then redeem with a
 * freshly minted assertion or resume with an existing session, both signed by the device key over
 * that nonce. Channels opened on one TestVisit share its sign-in state, while a second TestVisit
 * stands for another visit to the same server.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "sharing/visitor_server.h"
#include "sharing_fixtures.h"
#include "support/test_support.h"
#include "visits/fakes.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::DeviceKey;
using testing::FakeChannel;
using testing::ManualClock;
using testing::ServiceKey;
using testing::TempDir;
using testing::waitFor;

constexpr const char* kNode = "abcd2345";

// The text must be valid JSON, because the decode result is dereferenced with no check.
json::Json parse(const std::string& s) { return *json::decode(s, 1 << 20); }

// One visit: its shared sign-in state and any number of account channels.
struct TestVisit {
  TestVisit() { std::tie(ctx, end) = Context::withCancel(Context::background()); }
  // Cancelling has to come before the wait: tasks holds the work started for this visit's
  // channels, and waiting on it while the context is still live could block for good.
  ~TestVisit() {
    end();
    tasks.wait();
  }
  ContextPtr ctx;
  CancelFn end;
  std::shared_ptr<VisitorAuth> auth = std::make_shared<VisitorAuth>();
  TaskGroup tasks;
  // Failed attempts counted for the whole visit, not per channel. The lock is needed because the
  // channel code works on the same auth object.
  int fails() const {
    std::lock_guard lock(auth->mu);
    return auth->fails;
  }
  std::string session() const {
    std::lock_guard lock(auth->mu);
    return auth->session;
  }
};

// Gives each test its own folder settings, session store and server, with one folder shared to one
// address. The helpers build requests in small steps, so a test can spoil a single part and keep
// the rest valid.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(tmp.sub("settings").c_str(), 0700);
    ::mkdir(tmp.sub("shared").c_str(), 0700);
    folders = Protected::OpenProtected(tmp.sub("settings"), {}, {}, Logger::discard());
    ASSERT_TRUE(folders->Save(30, {{"", "Shared", tmp.sub("shared"), {"ann@example.com"}}}));
    // The callback asks for the session length when it is needed, so a later Save can change it.
    // Capturing the shared_ptr by value keeps folders alive as long as the callback.
    sessions = Sessions::OpenSessions(tmp.sub("settings"), [f = folders] { return f->SessionDays(); },
                                      Logger::discard(), clock.fn());
    VisitorServer::Deps d;
    d.folders = folders;
    d.sessions = sessions;
    // Read through this on each call, so a test can change nodeID after the server has been built.
    d.nodeID = [this] { return nodeID; };
    // Stands in for fetching the service's public keys. It reads the fixture's fields under mu at
    // call time, which is why published can be filled in after the server is constructed. Plain
    // and forced fetches are counted separately.
    d.hubKey = [this](const ContextPtr&, bool force) -> Result<protocol::AuthKeyMap> {
      std::lock_guard lock(mu);
      (force ? forced : plain)++;
      if (keysDown) return fail("service unreachable");
      return published;
    };
    d.log = Logger(sink);
    d.now = clock.fn();
    server = std::make_shared<VisitorServer>(d);
    published = service.map();
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    cancelAll = cancel;
  }
  void TearDown() override { cancelAll(); }

  // Passes along whatever server and sink are set at this moment, so a test that swaps either one
  // must do so before opening the channel. Only auth and tasks come from the visit; the channel
  // and its stats are new each time.
  std::shared_ptr<FakeChannel> open(TestVisit& v) {
    auto dc = std::make_shared<FakeChannel>(kAccountLabel);
    serveAccountChannel(v.ctx, dc, server, v.auth, std::make_shared<VisitStats>(), Logger(sink), v.tasks);
    return dc;
  }
  // Sends one request and waits for the answer.
  json::Json ask(FakeChannel& dc, const std::string& text) {
    // The count is taken before sending, so the answer is the text at index n. With two texts
    // already received, the wait ends when a third arrives and t[2] is parsed. A closed channel
    // also ends the wait, and the caller then gets an empty Json.
    size_t n = dc.texts().size();
    dc.deliver(text);
    EXPECT_TRUE(waitFor([&] { return dc.texts().size() > n || dc.closed(); }, 5s));
    auto t = dc.texts();
    return t.size() > n ? parse(t[n]) : json::Json();
  }
  std::string hello(FakeChannel& dc) {
    auto j = ask(dc, R"({"v":1,"type":"hello"})");
    EXPECT_EQ(j["type"], "challenge");
    return j.value("nonce", "");
  }
  // Builds an assertion that should be accepted: issued now, valid for 300 seconds and bound to
  // the device through the hash of its public key. The counter gives each one a new jti, so two
  // calls never collide as replays. Tests alter fields before minting.
  protocol::EmailAssertion assertion(const DeviceKey& dev, std::string email = "ann@example.com") {
    protocol::EmailAssertion a;
    a.v = 1;
    a.node = kNode;
    a.email = std::move(email);
    a.key = protocol::DeviceKeyHash(dev.publicKey());
    a.iat = clock.unix();
    a.exp = clock.unix() + 300;
    a.jti = "jti-" + std::to_string(++jtiCounter);
    return a;
  }
  // The signature covers the node ID, the nonce and the exact assertion text, so the nonce must
  // come from a hello on the channel that will carry the request.
  std::string redeem(const DeviceKey& dev, const std::string& nonce, const std::string& assertionText) {
    protocol::AccountRequest r;
    r.v = 1;
    r.type = "redeem";
    r.assertion = assertionText;
    r.key = base64Encode(dev.publicKey());
    r.sig = dev.signB64(kNode, nonce, assertionText);
    return protocol::encodeAccountRequest(r);
  }
  // Same proof as redeem, except that the session takes the assertion's place as the signed
  // subject.
  std::string resume(const DeviceKey& dev, const std::string& nonce, const std::string& session) {
    protocol::AccountRequest r;
    r.v = 1;
    r.type = "resume";
    r.session = session;
    r.key = base64Encode(dev.publicKey());
    r.sig = dev.signB64(kNode, nonce, session);
    return protocol::encodeAccountRequest(r);
  }
  // The whole first sign-in on a channel.
  json::Json signIn(FakeChannel& dc, const DeviceKey& dev, const protocol::EmailAssertion& a) {
    std::string nonce = hello(dc);
    return ask(dc, redeem(dev, nonce, service.mint(a)));
  }
  static void expectError(const json::Json& j, int status, const std::string& code, const std::string& what = "") {
    EXPECT_EQ(j.value("type", ""), "error") << what << " " << j.dump();
    EXPECT_EQ(j.value("status", 0), status) << what << " " << j.dump();
    EXPECT_EQ(j.value("code", ""), code) << what;
  }

  // Declared first and so destroyed last, after the folders, sessions and server that use paths
  // under it.
  TempDir tmp;
  ManualClock clock;
  std::string nodeID = kNode;
  ServiceKey service;
  std::mutex mu;
  protocol::AuthKeyMap published;
  bool keysDown = false;
  int plain = 0, forced = 0;
  int jtiCounter = 0;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<Protected> folders;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<VisitorServer> server;
  ContextPtr ctx;
  CancelFn cancelAll;
};

TEST_F(AccountTest, SignInResumeAndSignOut) {
  DeviceKey dev;
  TestVisit v1;
  auto dc = open(v1);
  // The mixed-case address matches the lower-case one on the folder, and the welcome below reports
  // it in lower case.
  auto a = assertion(dev, "Ann@Example.COM");
  auto w = signIn(*dc, dev, a);
  ASSERT_EQ(w.value("type", ""), "welcome") << w.dump();
  EXPECT_EQ(w["email"], "ann@example.com");
  // The 30 days saved in SetUp, in seconds: the session expires 2,592,000 seconds after the
  // clock's current time. Equality is exact because the manual clock isn't advanced here.
  EXPECT_EQ(w["expires"], clock.unix() + 30 * 86400);
  EXPECT_EQ(w["sections"].dump(), R"([{"id":"files","title":"Shared files"}])");
  std::string session = w["session"];
  EXPECT_EQ(v1.session(), session);
  EXPECT_TRUE(sink->contains("visitor signed in"));

  // A second channel of the same visit is already signed in.
  auto dc2 = open(v1);
  EXPECT_EQ(ask(*dc2, R"({"v":1,"type":"hello"})").value("type", ""), "welcome");

  // A new visit resumes with the session, without an assertion.
  TestVisit v2;
  auto dc3 = open(v2);
  std::string nonce = hello(*dc3);
  auto r = ask(*dc3, resume(dev, nonce, session));
  ASSERT_EQ(r.value("type", ""), "welcome") << r.dump();
  // Resuming keeps the same session instead of issuing a new one.
  EXPECT_EQ(r["session"], session);

  // Another browser can't take the session over.
  DeviceKey other;
  TestVisit v3;
  auto dc4 = open(v3);
  // The session is real and the nonce is fresh, but the request is signed with a different device
  // key from the one that signed in.
  expectError(ask(*dc4, resume(other, hello(*dc4), session)), 401, "sign-in");

  // Sign-out ends the session for every visit.
  EXPECT_EQ(ask(*dc3, R"({"v":1,"type":"signout"})").value("type", ""), "bye");
  EXPECT_FALSE(sessions->Get(session));
  // The first visit was signed in through its own auth object, yet its next hello is answered with
  // a challenge, so signing out elsewhere reaches it. Its remembered session is empty by then too.
  EXPECT_EQ(ask(*dc, R"({"v":1,"type":"hello"})").value("type", ""), "challenge");
  EXPECT_TRUE(v1.session().empty());
}

TEST_F(AccountTest, AssertionRefusals) {
  DeviceKey dev, otherDev;
  ServiceKey stranger;
  // make may change the fields before minting or damage the text afterwards, and returns what is
  // sent as the assertion.
  struct Case {
    const char* what;
    std::function<std::string(protocol::EmailAssertion&)> make;
  };
  auto signedBy = [&](protocol::EmailAssertion& a) { return service.mint(a); };
  // The time cases sit one step outside the accepted range: an expiry equal to now, 61 seconds
  // ahead, a life of 601 seconds. The two kid cases differ in that one names a key the service
  // never published, while the other names a published key that did not make the signature.
  std::vector<Case> cases = {
      {"expires now", [&](auto& a) { a.exp = clock.unix(); a.iat = a.exp - 100; return signedBy(a); }},
      {"dated 61s ahead", [&](auto& a) { a.iat = clock.unix() + 61; a.exp = a.iat + 100; return signedBy(a); }},
      {"lives 601s", [&](auto& a) { a.iat = clock.unix() - 1; a.exp = a.iat + 601; return signedBy(a); }},
      {"wrong node", [&](auto& a) { a.node = "zzzz2345"; return signedBy(a); }},
      {"wrong device", [&](auto& a) { a.key = protocol::DeviceKeyHash(otherDev.publicKey()); return signedBy(a); }},
      {"version 2", [&](auto& a) { a.v = 2; return signedBy(a); }},
      {"no jti", [&](auto& a) { a.jti = ""; return signedBy(a); }},
      {"unknown key", [&](auto& a) { a.kid = stranger.id(); return stranger.mint(a); }},
      {"kid of another key", [&](auto& a) { a.kid = service.id(); return stranger.mint(a); }},
      {"bad signature", [&](auto& a) { auto s = signedBy(a); s.back() = s.back() == 'A' ? 'B' : 'A'; return s; }},
      {"no dot", [&](auto& a) { auto s = signedBy(a); return s.substr(0, s.find('.')); }},
      {"padded base64", [&](auto& a) { return signedBy(a) + "="; }},
      {"not json", [&](auto&) { return base64UrlEncode("nope") + "." + base64UrlEncode(std::string(64, 'x')); }},
      {"oversized", [&](auto& a) { a.jti = std::string(2100, 'j'); return signedBy(a); }},
  };
  for (const auto& c : cases) {
    TestVisit v;  // a fresh visit each time, so the attempt limit stays out of the way
    auto dc = open(v);
    auto a = assertion(dev);
    std::string text = c.make(a);
    // hello runs while the arguments are evaluated, so its challenge has arrived before the outer
    // ask counts the texts. The device signature is correct in each case, leaving the assertion as
    // the reason for refusal.
    auto j = ask(*dc, redeem(dev, hello(*dc), text));
    expectError(j, 401, "sign-in", c.what);
    EXPECT_EQ(v.fails(), 1) << c.what;
  }
  // A valid one at the edges of the time rules is accepted.
  TestVisit v;
  auto dc = open(v);
  auto a = assertion(dev);
  // Exactly 60 seconds ahead with a life of exactly 600 seconds, so both limits are inclusive.
  a.iat = clock.unix() + 60;
  a.exp = a.iat + 600;
  EXPECT_EQ(signIn(*dc, dev, a).value("type", ""), "welcome");
}

TEST_F(AccountTest, ReplayedAssertionIsRefusedUntilItExpires) {
  DeviceKey dev;
  auto a = assertion(dev);
  std::string text = service.mint(a);
  // Two visits with separate state and separate nonces, so the second refusal comes from the
  // server remembering the assertion, not from the visit.
  TestVisit v1, v2;
  auto dc1 = open(v1), dc2 = open(v2);
  EXPECT_EQ(ask(*dc1, redeem(dev, hello(*dc1), text)).value("type", ""), "welcome");
  expectError(ask(*dc2, redeem(dev, hello(*dc2), text)), 401, "sign-in");
}

TEST_F(AccountTest, ChallengeRules) {
  DeviceKey dev;
  TestVisit v;
  auto dc = open(v);
  auto text = service.mint(assertion(dev));
  expectError(ask(*dc, redeem(dev, "", text)), 400, "bad", "no hello");
  std::string nonce = hello(*dc);
  // A failed attempt uses up the nonce as well: the next request carries a good assertion but gets
  // 400 because it reuses this one.
  expectError(ask(*dc, redeem(dev, nonce, "")), 401, "sign-in", "empty subject");
  expectError(ask(*dc, redeem(dev, nonce, text)), 400, "bad", "nonce used once");
  // Bad base64 in the key.
  nonce = hello(*dc);
  TestVisit v2;
  auto dc2 = open(v2);
  nonce = hello(*dc2);
  protocol::AccountRequest r;
  r.v = 1;
  r.type = "redeem";
  r.assertion = text;
  r.key = "***";
  // Signed correctly over the current nonce, which leaves the undecodable key as the only defect.
  r.sig = dev.signB64(kNode, nonce, text);
  expectError(ask(*dc2, protocol::encodeAccountRequest(r)), 400, "bad", "bad base64");
  // Before the node has an ID nobody signs in.
  nodeID = "";
  TestVisit v3;
  auto dc3 = open(v3);
  expectError(ask(*dc3, redeem(dev, hello(*dc3), text)), 401, "sign-in", "no node ID");
}

TEST_F(AccountTest, AttemptLimitPerVisit) {
  DeviceKey dev, wrong;
  TestVisit v;
  auto dc = open(v);
  for (int i = 0; i < 3; ++i) {
    std::string nonce = hello(*dc);
    auto text = service.mint(assertion(dev));
    protocol::AccountRequest r;
    r.v = 1;
    r.type = "redeem";
    r.assertion = text;
    r.key = base64Encode(dev.publicKey());
    // The assertion and key belong to dev but another device signs, so each round is a 401 that
    // counts towards the limit. After three, the visit gets 429 even for a valid sign-in.
    r.sig = wrong.signB64(kNode, nonce, text);
    expectError(ask(*dc, protocol::encodeAccountRequest(r)), 401, "sign-in");
  }
  // A correct attempt now, even on another channel of the visit, is refused.
  auto dc2 = open(v);
  expectError(signIn(*dc2, dev, assertion(dev)), 429, "busy");
  // A new visit succeeds.
  TestVisit fresh;
  auto dc3 = open(fresh);
  EXPECT_EQ(signIn(*dc3, dev, assertion(dev)).value("type", ""), "welcome");
}

TEST_F(AccountTest, KeySetRefreshAndOutage) {
  DeviceKey dev;
  // A key the node has not seen: one forced fetch, which finds it.
  ServiceKey rotated;
  // published now holds both keys, while old below holds only the original, so the rotated key can
  // be found only through a forced fetch.
  published[rotated.id()] = rotated.publicKey();
  // The source gives the old set on a plain call and the new one when forced.
  auto old = service.map();
  server = nullptr;
  VisitorServer::Deps d;
  d.folders = folders;
  d.sessions = sessions;
  d.nodeID = [] { return std::string(kNode); };
  d.hubKey = [&](const ContextPtr&, bool force) -> Result<protocol::AuthKeyMap> {
    (force ? forced : plain)++;
    return force ? published : old;
  };
  d.now = clock.fn();
  d.log = Logger(sink);
  server = std::make_shared<VisitorServer>(d);
  TestVisit v;
  auto dc = open(v);
  auto a = assertion(dev);
  a.kid = rotated.id();
  EXPECT_EQ(ask(*dc, redeem(dev, hello(*dc), rotated.mint(a))).value("type", ""), "welcome");
  EXPECT_EQ(forced, 1);

  // The service is down with nothing cached: 503, not counted as a failure.
  d.hubKey = [](const ContextPtr&, bool) -> Result<protocol::AuthKeyMap> { return fail("connection refused"); };
  server = std::make_shared<VisitorServer>(d);
  TestVisit v2;
  auto dc2 = open(v2);
  // The assertion is valid but can't be checked, so the visitor is told to retry later and loses
  // none of the visit's attempts.
  expectError(signIn(*dc2, dev, assertion(dev)), 503, "busy");
  EXPECT_EQ(v2.fails(), 0);
  EXPECT_TRUE(sink->contains("cannot check a sign-in: the Ambrel service's keys are unavailable"));
}

TEST_F(AccountTest, NothingSharedMeansNoAccess) {
  DeviceKey dev;
  TestVisit v;
  auto dc = open(v);
  // The sign-in itself is valid, hence 403 and not 401. It adds no failure and creates no session,
  // which is why the same visit can sign in below with another address.
  expectError(signIn(*dc, dev, assertion(dev, "stranger@example.com")), 403, "no-access");
  EXPECT_EQ(v.fails(), 0);
  EXPECT_TRUE(sessions->List().empty());
  EXPECT_FALSE(server->AuthCheck("stranger@example.com"));
  EXPECT_TRUE(server->AuthCheck("ann@example.com"));
  // The start of a shared address is not enough to match.
  EXPECT_FALSE(server->AuthCheck("ann@example"));

  // Unsharing the last folder: the next hello gets a challenge.
  auto dc2 = open(v);
  ASSERT_EQ(signIn(*dc2, dev, assertion(dev)).value("type", ""), "welcome");
  // Replaces the folder list with an empty one. The session was issued before this, so hello has
  // to look at current access and not only at the session.
  ASSERT_TRUE(folders->Save(30, {}));
  EXPECT_EQ(ask(*dc2, R"({"v":1,"type":"hello"})").value("type", ""), "challenge");
}

TEST_F(AccountTest, ProtocolViolationsCloseTheChannel) {
  struct Case {
    const char* what;
    std::string data;
    bool binary;
    const char* log;
  };
  std::vector<Case> cases = {
      {"binary", "{}", true, "closing account channel: bad request message"},
      {"too long", R"({"v":1,"type":"hello","assertion":")" + std::string(8200, 'a') + "\"}", false,
       "closing account channel: bad request message"},
      {"not json", "hello", false, "closing account channel: malformed request"},
      {"version 2", R"({"v":2,"type":"hello"})", false, "closing account channel: malformed request"},
      {"wrong type of member", R"({"v":1,"type":5})", false, "closing account channel: malformed request"},
      {"unknown type", R"({"v":1,"type":"dance"})", false, "closing account channel: unknown request type"},
  };
  for (const auto& c : cases) {
    // A fresh sink per case keeps a log line from an earlier case from satisfying this one. It
    // must be set before open, which hands it to the channel's logger.
    sink = std::make_shared<MemorySink>();
    TestVisit v;
    auto dc = open(v);
    dc->deliver(c.data, c.binary);
    EXPECT_TRUE(waitFor([&] { return dc->closed(); }, 5s)) << c.what;
    EXPECT_TRUE(sink->contains(c.log)) << c.what << "\n" << sink->text();
    // These violations close the channel without an error answer, unlike a refused sign-in, which
    // is answered.
    EXPECT_TRUE(dc->texts().empty()) << c.what;
  }
}

}  // namespace
}  // namespace ambrel
