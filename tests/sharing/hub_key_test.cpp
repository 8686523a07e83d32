/*
 * Tests how the sign-in keys are filtered and cached. usableHubKeys gets key lists as text, while
 * hubKeyFetcher runs against a local HTTP server and a clock that moves only when a test advances
 * it. publish and setDown change what the server answers, and the count of fetches tells an answer
 * from the cache from a new request.
 */
#include "sharing/hub_key.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "net/http_server.h"
#include "sharing_fixtures.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ServiceKey;

std::string keySet(const std::vector<std::pair<std::string, std::string>>& keys, int v = 1) {
  json::Json arr = json::Json::array();
  for (const auto& [id, key] : keys) arr.push_back(json::Json{{"id", id}, {"key", key}});
  return json::encode(json::Json{{"v", v}, {"keys", arr}});
}

TEST(HubKeys, OnlyWellFormedKeysAreKept) {
  ServiceKey a, b;
  std::string aKey = base64Encode(a.publicKey());
  // Four entries, one kept: the others have an id that does not match the key, a key of the wrong
  // length under its right id, and text that is not base64. Bad entries are dropped one by one and
  // the rest still counts.
  auto kept = usableHubKeys(keySet({{a.id(), aKey}, {a.id() + "x", base64Encode(b.publicKey())},
                                    {protocol::AuthKeyID("short"), base64Encode("short")}, {b.id(), "%%%"}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->at(a.id()), a.publicKey());

  std::vector<std::pair<std::string, std::string>> nine(9, {a.id(), aKey});
  // With no usable entry, another version or nine entries the whole list is refused, although each
  // of the nine would pass alone.
  for (const auto& body : {keySet({}), keySet({{a.id(), aKey}}, 2), keySet(nine), keySet({{b.id(), aKey}})}) {
    auto r = usableHubKeys(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "the Ambrel service published no usable sign-in keys");
  }
  EXPECT_FALSE(usableHubKeys("not json"));
}

class HubKeyFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpServer::listen("127.0.0.1:0", [this](const ambrel::HttpRequest& req) {
      // Counted before the outage check, so failed requests count as well.
      ++fetches;
      ambrel::HttpResponse r;
      std::lock_guard lock(mu);
      if (req.path != "/auth/key" || down) {
        r.status = 503;
        r.setText("down");
        return r;
      }
      r.setText(body);
      return r;
    });
    ASSERT_TRUE(s);
    server = std::move(*s);
    source = hubKeyFetcher("http://" + server->addr() + "/auth/key", clock.fn());
  }
  void publish(const ServiceKey& k) {
    std::lock_guard lock(mu);
    body = keySet({{k.id(), base64Encode(k.publicKey())}});
  }
  void setDown(bool d) {
    std::lock_guard lock(mu);
    down = d;
  }
  Result<protocol::AuthKeyMap> get(bool force) { return source(Context::background(), force); }

  ManualClock clock;
  std::mutex mu;
  std::string body;
  bool down = false;
  std::atomic<int> fetches{0};
  std::unique_ptr<HttpServer> server;
  HubKeySource source;
};

TEST_F(HubKeyFetchTest, CachedForTenMinutesAndRefetchedWhenForcedAfterThirtySeconds) {
  ServiceKey k1, k2;
  publish(k1);
  ASSERT_TRUE(get(false));
  EXPECT_EQ(fetches, 1);
  publish(k2);
  clock.advance(20s);
  EXPECT_TRUE(get(true)->count(k1.id()));  // forced, but fetched 20 s ago
  EXPECT_EQ(fetches, 1);
  clock.advance(11s);
  EXPECT_TRUE(get(true)->count(k2.id()));  // forced after 31 s
  EXPECT_EQ(fetches, 2);
  // Ages count from the second fetch: after 9 min the keys are still cached, and 61 s more makes
  // 10 min 1 s, which calls for a third.
  clock.advance(9min);
  EXPECT_TRUE(get(false));
  EXPECT_EQ(fetches, 2);
  clock.advance(61s);
  EXPECT_TRUE(get(false));
  EXPECT_EQ(fetches, 3);
}

TEST_F(HubKeyFetchTest, AnOutageFallsBackToKeysUnderTenMinutesOld) {
  ServiceKey k1;
  setDown(true);
  auto none = get(false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("/auth/key: 503"), std::string::npos) << none.error().message();
  setDown(false);
  publish(k1);
  ASSERT_TRUE(get(false));
  setDown(true);
  clock.advance(5min);
  EXPECT_TRUE(get(true));  // the fetch fails, the cache is still young enough
  // The failed fetch did not renew the age: 5 + 6 = 11 min since the keys came, past the limit.
  clock.advance(6min);
  EXPECT_FALSE(get(false));
}

}  // namespace
}  // namespace ambrel
