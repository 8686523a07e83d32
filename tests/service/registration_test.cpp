/*
 * Runs the node's registration client against a service double and checks what comes back, what is
 * stored and what is logged. The tests build an identity in a temporary directory, and many of
 * them first queue faulty replies in the double. Single calls come first, covering success,
 * refused replies, an unreachable service and time limits. The retry and confirmation loops
 * follow, mostly with a fake sleep and random source in Pacing, so that waits of seconds or days
 * take no real time. Status queries come last.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "service/double_process.h"
#include "service/fixture.h"
#include "service/http_client.h"
#include "service/registration.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::makeIdentity;
using testing::ServiceDoubleProcess;
using testing::TempDir;

// gtest builds a new fixture object for each test, so the directory and the captured log start
// empty every time. The double itself, double_, comes from the base suite.
class RegistrationTest : public testing::ServiceDoubleSuite {
 protected:
  TempDir dir_;
  LogCapture logs_;
};

TEST_F(RegistrationTest, RegistersStoresTheIDAndGetsTheSameIDAgain) {
  Identity id = makeIdentity(dir_);
  auto got = Register(Context::background(), double_->url(), id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(protocol::ValidNodeID(*got));
  // Register changes the identity passed to it: NodeID is filled in as well as returned.
  EXPECT_EQ(id.NodeID, *got);
  // identity.json holds it.
  auto saved = identity::Load(dir_.path());
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->NodeID, *got);

  // Idempotent, and a trailing "/" on the base URL gives the same paths.
  auto again = RequestID(Context::background(), double_->url() + "/", id);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *got);
  // A doubled slash would change the request path, so this also checks that the signed request was
  // still accepted with the longer base URL.
  EXPECT_TRUE(double_->events("bad-signature").empty());
}

TEST_F(RegistrationTest, TheDoubleRejectsAWrongSignature) {
  // A private key that does not belong to the public key signs wrongly.
  Identity id = makeIdentity(dir_);
  Identity other = makeIdentity(dir_);
  id.PrivateKey = other.PrivateKey;
  auto got = RequestID(Context::background(), double_->url(), id);
  ASSERT_FALSE(got);
  // The message is built from the status code, its reason phrase and the reply body.
  EXPECT_EQ(got.error().message(), "registration rejected: 401 Unauthorized: bad signature");
}

TEST_F(RegistrationTest, RepliesTheNodeRefuses) {
  struct Case {
    const char* name;
    json::Json fault;
    std::string want;  // the error's beginning
  };
  // The text is 5026 bytes long and its ID is well formed. Cut at 4096 bytes, it ends inside the
  // "pad" string, so parsing must fail even though the ID came through whole.
  std::string big = R"({"id":"abcd2345","pad":")" + std::string(5000, 'x') + R"("})";
  const Case cases[] = {
      {"rate limit", {{"status", 429}, {"body", "  slow down \n"}, {"contentType", "text/plain"}},
       "registration rejected: 429 Too Many Requests: slow down"},
      {"upper-case ID", {{"status", 200}, {"body", R"({"id":"ABCDEFGH"})"}},
       R"(registration reply carries an invalid ID "ABCDEFGH")"},
      {"seven characters", {{"status", 200}, {"body", R"({"id":"abcd234"})"}},
       R"(registration reply carries an invalid ID "abcd234")"},
      {"no id", {{"status", 200}, {"body", R"({})"}}, R"(registration reply carries an invalid ID "")"},
      {"id of wrong type", {{"status", 200}, {"body", R"({"id":12345678})"}}, "parse registration reply: "},
      {"not JSON", {{"status", 200}, {"body", "<html>"}}, "parse registration reply: "},
      {"body cut at 4096 bytes", {{"status", 200}, {"body", big}}, "parse registration reply: "},
  };
  for (const auto& c : cases) {
    // The double takes a list of replies per endpoint; here the list holds the one fault of this
    // case.
    json::Json f = {{"register", json::Json::array({c.fault})}};
    double_->faults(f);
    Identity id = makeIdentity(dir_);
    auto got = Register(Context::background(), double_->url(), id);
    ASSERT_FALSE(got) << c.name;
    // Only the beginning is compared, because the JSON parser's own wording follows "parse
    // registration reply: ".
    EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << got.error().message();
    // A refused reply must leave no trace, neither in the identity in memory nor as identity.json
    // on disk.
    EXPECT_EQ(id.NodeID, "") << c.name;
    EXPECT_FALSE(pathExists(dir_.sub("identity.json"))) << c.name;
  }
}

TEST_F(RegistrationTest, UnreachableServiceIsATransportError) {
  Identity id = makeIdentity(dir_);
  auto got = RequestID(Context::background(), "http://127.0.0.1:1", id);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(R"(Post "http://127.0.0.1:1/v1/nodes")"), std::string::npos)
      << got.error().message();
}

TEST_F(RegistrationTest, AServiceThatNeverAnswersFailsAtTheClientLimit) {
  // The client is shared, so its limit is put back before the first ASSERT, which would leave the
  // function on failure and let 400 ms leak into later tests.
  auto& client = HttpClient::shared();
  auto saved = client.timeout();
  client.setTimeout(400ms);
  double_->faults({{"register", json::Json::array({{{"hang", true}}})}});
  Identity id = makeIdentity(dir_);
  auto start = Clock::now();
  auto got = RequestID(Context::background(), double_->url(), id);
  auto took = Clock::now() - start;
  client.setTimeout(saved);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Timeout)) << got.error().message();
  // The lower bound shows that the call really waited for the limit and did not fail early for
  // another reason.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(RegistrationTest, TheCallersShorterDeadlineWins) {
  double_->faults({{"register", json::Json::array({{{"hang", true}}})}});
  Identity id = makeIdentity(dir_);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  auto start = Clock::now();
  auto got = RequestID(ctx, double_->url(), id);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("context deadline exceeded"), std::string::npos) << got.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(RegistrationTest, RegisterLoopBacksOffWithJitterUntilItSucceeds) {
  // Eight refusals, then success. The fake sleep records each wait; the
  // random source gives the largest jitter on odd attempts and none on even.
  json::Json refusals = json::Json::array();
  for (int i = 0; i < 8; ++i) refusals.push_back({{"status", 503}, {"body", "down"}});
  double_->faults({{"register", refusals}});

  std::vector<Clock::duration> waits;
  Pacing pacing;
  // Returning true tells the loop that the wait ran its full length, so it goes on to the next
  // attempt.
  pacing.sleep = [&](const ContextPtr&, Clock::duration d) {
    waits.push_back(d);
    return true;
  };
  int calls = 0;
  // The alternation relies on one draw per wait; a second draw would shift which waits get the
  // jitter.
  pacing.random = [&](uint64_t n) { return (calls++ % 2 == 0) ? n - 1 : 0; };

  Identity id = makeIdentity(dir_);
  auto got = RegisterLoop(Context::background(), double_->url(), id, logs_.log, pacing);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(id.NodeID, *got);

  // The delay doubles from 1 s and is capped at 60 s, so the seventh is 60 s and not 64 s.
  const std::chrono::seconds base[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  ASSERT_EQ(waits.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    Clock::duration d = base[i];
    // Jitter only adds, up to half the delay: wait 0 is 1.5 s, wait 1 is 2 s, wait 2 is 6 s and
    // wait 6 is 90 s.
    Clock::duration want = i % 2 == 0 ? d + d / 2 : d;
    EXPECT_EQ(waits[i], want) << "wait " << i;
  }
  EXPECT_EQ(logs_.count("registration failed, will retry"), 8u);
  // The first wait lasts 1.5 s here, yet 1s must be logged: the log shows the delay before jitter.
  EXPECT_TRUE(logs_.contains("retry_in=1s"));
  EXPECT_TRUE(logs_.contains("retry_in=1m0s"));
  EXPECT_TRUE(logs_.contains("registration rejected: 503 Service Unavailable: down"));
}

TEST_F(RegistrationTest, JitterStaysWithinOneAndAHalfTimesTheDelay) {
  Pacing pacing;  // the real random source
  for (auto d : {1s, 2s, 60s}) {
    for (int i = 0; i < 200; ++i) {
      auto j = pacing.jittered(d);
      // Both ends are allowed, so a 60 s delay may give anything from 60 s to 90 s.
      ASSERT_GE(j, Clock::duration(d));
      ASSERT_LE(j, Clock::duration(d) + Clock::duration(d) / 2);
    }
  }
}

TEST_F(RegistrationTest, CancellingDuringTheWaitReturnsAtOnce) {
  Identity id = makeIdentity(dir_);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture copies cancel because C++17 does not let a lambda capture a structured
  // binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Waiting for the first logged failure, plus 50 ms, lets the loop enter its real sleep, so
    // that the cancellation interrupts the wait and not the request.
    testing::waitFor([&] { return logs_.contains("registration failed"); }, 10s);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = Clock::now();
  auto got = RegisterLoop(ctx, "http://127.0.0.1:1", id, logs_.log);
  // The join must precede the ASSERT, since leaving the function with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Canceled)) << got.error().message();
  EXPECT_LT(Clock::now() - start, 900ms);  // well before the first 1 s wait ends
}

TEST_F(RegistrationTest, ConfirmLoopWarnsAboutADifferentIDAndKeepsTheIdentity) {
  Identity id = makeIdentity(dir_);
  ASSERT_TRUE(Register(Context::background(), double_->url(), id));
  const std::string mine = id.NodeID;

  // Two confirmations see a foreign ID and the third gets a 500, which gives the two warnings and
  // one failure counted below.
  double_->faults({{"register", json::Json::array({{{"status", 200}, {"body", R"({"id":"zzzz2222"})"}, {"times", 2}},
                                                   {{"status", 500}, {"body", "oops"}}})}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::vector<Clock::duration> waits;
  Pacing pacing;
  pacing.sleep = [&, cancel = cancel](const ContextPtr&, Clock::duration d) {
    waits.push_back(d);
    // ConfirmLoop keeps going until stopped, so the fourth sleep cancels the context and returns
    // false.
    if (waits.size() > 3) {
      cancel();
      return false;
    }
    return true;
  };
  ConfirmLoop(ctx, double_->url(), id, logs_.log, pacing);
  ASSERT_EQ(waits.size(), 4u);
  for (auto w : waits) {
    // The base delay is a day, and jitter may add up to half of it.
    EXPECT_GE(w, Clock::duration(24h));
    EXPECT_LE(w, Clock::duration(36h));
  }
  // The warning repeats at every confirmation that sees the other ID.
  EXPECT_EQ(logs_.count("the service now knows this node by a different ID; restart the node to use it"), 2u);
  EXPECT_TRUE(logs_.contains("old=" + mine));
  EXPECT_TRUE(logs_.contains("new=zzzz2222"));
  EXPECT_EQ(logs_.count("could not confirm the node's ID with the service; will retry tomorrow"), 1u);
  EXPECT_EQ(id.NodeID, mine);
  EXPECT_EQ(identity::Load(dir_.path())->NodeID, mine);
}

TEST_F(RegistrationTest, Status) {
  Identity id = makeIdentity(dir_);
  ASSERT_TRUE(Register(Context::background(), double_->url(), id));

  // The double puts the node's ID in place of {id}, as the address check below expects.
  double_->post("/test/config", {{"address", "https://{id}.example.test/"}});
  auto st = GetStatus(Context::background(), double_->url(), id.NodeID);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->id, id.NodeID);
  EXPECT_FALSE(st->online);
  EXPECT_EQ(st->address, "https://" + id.NodeID + ".example.test/");
  double_->post("/test/config", {{"address", nullptr}});

  auto missing = GetStatus(Context::background(), double_->url(), "zzzz9999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "server replied 404 Not Found");

  // The ID is escaped as one path segment.
  auto odd = GetStatus(Context::background(), double_->url(), "a/b?c");
  ASSERT_FALSE(odd);
  auto ev = double_->events("status");
  ASSERT_FALSE(ev.empty());
  // Unescaped, the "/" would split the path and the "?" would start a query, and the double would
  // not see the whole ID.
  EXPECT_EQ(ev.back()["id"], "a/b?c");

  protocol::NodeStatus partial;
  double_->faults({{"status", json::Json::array({{{"status", 200}, {"body", R"({"id":"x","online":"yes"})"}}})}});
  // The wrong type of "online" makes the call fail, but the fields that could be read still reach
  // the caller through the last argument.
  auto bad = GetStatus(Context::background(), double_->url(), id.NodeID, &partial);
  ASSERT_FALSE(bad);
  EXPECT_EQ(partial.id, "x");
}

}  // namespace
}  // namespace ambrel
