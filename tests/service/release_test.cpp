/*
 * Checks the release check in layers, from judging version text up to the daily watcher. The pure
 * functions run through tables of inputs and wanted results. CheckRelease talks to a separate
 * service double, which the tests steer by posting a configuration or queued faults and question
 * through its event log. UpdateWatcher gets scripted hooks in place of the network and the clock,
 * so a run of several days ends at once. The same rule returns at each layer: only a well-formed
 * newer version with a trusted address may be announced.
 */
#include "service/release.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/json.h"
#include "service/double_process.h"

namespace ambrel {
namespace {

using testing::ServiceDoubleProcess;

// Parts compare as numbers and a missing part counts as zero, so v1.100 is newer than v1.14 while
// v1.14.0 is not. A malformed text on either side gives false, as does a number too large for 64
// bits. A suffix, even an empty one as in "v1.15-", does not make the form invalid.
TEST(NewerVersion, ComparesNumbersAndRefusesInvalidForms) {
  struct Case {
    const char* current;
    const char* latest;
    bool newer;
  };
  const Case cases[] = {
      {"v1.14", "v1.15", true},         {"v1.14", "v1.14", false},       {"v1.14", "v1.13.9", false},
      {"v1.14", "v1.14.1-beta", true},  {"v1.14", "v1.14.0", false},     {"v1.14", "v2", true},
      {"v1.14", "v1.100", true},        {"v1.14", "v2.x", false},        {"v1.14", "1.15", false},
      {"v1.14", "v1.2.3.4", false},     {"v1.14", "v-1", false},         {"v1.14", "v", false},
      {"v1.14", "v1..2", false},        {"v1.14", "", false},            {"dev", "v9", false},
      {"v1.14-rc1", "v1.14.1", true},   {"v1.14", "v1.15-", true},       {"v1.14", "v99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewerVersion(c.current, c.latest), c.newer) << c.current << " " << c.latest;
}

// The address is judged apart from the version: v1.14 against itself is no update, yet its trusted
// address is kept, while an untrusted address is emptied and blocks even a newer version.
TEST(Compare, OnlyATrustedURLMakesAnUpdateAvailable) {
  const std::string trusted = releaseHostingPrefix() + "v1.15/";
  const std::string site = serviceSitePrefix() + "download";
  struct Case {
    std::string latest, url;
    bool available;
    std::string keptURL;
  };
  // The "http" row cuts the five letters of "https" and puts four back, giving the trusted address
  // over plain HTTP, which must be refused.
  const Case cases[] = {
      {"v1.15", trusted, true, trusted},
      {"v1.15", site, true, site},
      {"v1.15", "https://elsewhere.example/" , false, ""},
      // A look-alike host that merely starts with the trusted text.
      {"v1.15", releaseHostingPrefix().substr(0, releaseHostingPrefix().size() - 1) + ".evil.example/", false, ""},
      {"v1.15", "http" + trusted.substr(5), false, ""},
      {"v1.14", trusted, false, trusted},
      {"v1.15", "", false, ""},
  };
  for (const auto& c : cases) {
    UpdateInfo info = Compare("v1.14", c.latest, c.url);
    EXPECT_EQ(info.current, "v1.14");
    EXPECT_EQ(info.latest, c.latest);
    EXPECT_EQ(info.url, c.keptURL) << c.url;
    EXPECT_EQ(info.available, c.available) << c.url;
  }
  // The state member leaves empty members out.
  EXPECT_EQ(encodeUpdateInfo(Compare("v1.14", "v1.15", "https://elsewhere.example/")),
            R"({"current":"v1.14","latest":"v1.15","available":false})");
  // An empty current is still written, as is available; latest and url are the members that drop
  // out.
  EXPECT_EQ(encodeUpdateInfo(UpdateInfo{}), R"({"current":"","available":false})");
}

TEST(CheckRelease, AsksTheServiceAndReportsItsFailures) {
  ServiceDoubleProcess service;
  const std::string url = releaseHostingPrefix() + "v1.15/";
  json::Json cfg = {{"release", {{"latest", "v1.15"}, {"url", url}}}};
  service.post("/test/config", cfg);

  // Taken before the call, so that waitEvent can match only an event which this call caused.
  auto since = service.lastSeq();
  // The address has a trailing slash here and none in the later calls; both must reach the release
  // route.
  auto r = CheckRelease(Context::background(), service.url() + "/", "cli");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latest, "v1.15");
  EXPECT_EQ(r->url, url);
  auto ev = service.waitEvent("release", "", since);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["edition"], "cli");

  // Moved forward again, or the "cli" event from the first call could answer the next wait.
  since = service.lastSeq();
  ASSERT_TRUE(CheckRelease(Context::background(), service.url(), ""));
  ev = service.waitEvent("release", "", since);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["edition"], "");

  // The error carries the status and its standard phrase, and the "down" body stays out of it.
  service.faults({{"release", json::Json::array({{{"status", 503}, {"body", "down"}}})}});
  auto down = CheckRelease(Context::background(), service.url(), "");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "server replied 503 Service Unavailable");

  // A 200 reply is still a failure when latest is a number instead of a string.
  service.faults({{"release", json::Json::array({{{"status", 200}, {"body", "{\"latest\": 7}"}}})}});
  EXPECT_FALSE(CheckRelease(Context::background(), service.url(), ""));
}

// What the service names reaches the owner's terminal and the log: only the
// version form, in plain characters, is taken; the rest is never shown.
TEST(IsVersionText, TakesOnlyTheVersionForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The row with a zero byte passes its length, 9, because a plain literal would end at that byte
  // and look valid. The limit is 64 characters: "v1.15-" is 6, so 58 more just fit and 59 do not.
  const Case cases[] = {
      {"v1", true},
      {"v1.14", true},
      {"v1.14.2", true},
      {"v1.15.0-rc1", true},
      {"v1.15.0-rc.1+build.7", true},
      {"v1.15-", true},
      {"1.15", false},                      // the form begins with "v"
      {"V1.15", false},
      {"v", false},
      {"v1.2.3.4", false},
      {"v1..2", false},
      {"v-1", false},
      {"", false},
      {"v1.15\x1b[2J", false},              // a terminal escape after the numbers
      {"v1.15-rc1\x1b]0;owned\x07", false},  // or in the suffix
      {"v1.15-\n2026-01-01 level=INFO msg=forged", false},
      {"v1.15- beta", false},
      {"v1.15-r\xc3\xa9", false},
      {std::string("v1.15-a\0b", 9), false},
      {"v1.15-" + std::string(58, 'x'), true},  // 64 characters
      {"v1.15-" + std::string(59, 'x'), false},
      {"v1.15-" + std::string(4000, 'x'), false},
  };
  // Encoding the text as JSON keeps the raw escape bytes of a failing row from reaching the
  // tester's terminal.
  for (const auto& c : cases) EXPECT_EQ(IsVersionText(c.text), c.ok) << json::encode(json::Json(c.text));
}

// Each bad half is emptied alone: a bad version leaves the address in place, a bad address leaves
// the version, and both make available false.
TEST(Compare, KeepsOnlyVersionTextAndAPlainTrustedURL) {
  const std::string url = releaseHostingPrefix() + "v1.15/";
  struct Case {
    std::string latest, url;
    UpdateInfo want;
  };
  const Case cases[] = {
      {"v1.15", url, {"v1.14", "v1.15", url, true}},
      {"v1.15\x1b[31m", url, {"v1.14", "", url, false}},
      {"<b>new</b>", url, {"v1.14", "", url, false}},
      {"v1.15", url + "\x1b[2J", {"v1.14", "v1.15", "", false}},
      {"v1.15", url + "a b", {"v1.14", "v1.15", "", false}},
      {"v1.15", url + "\r\nX: y", {"v1.14", "v1.15", "", false}},
      {"v1.15", url + std::string(3000, 'a'), {"v1.14", "v1.15", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare("v1.14", c.latest, c.url), c.want) << json::encode(json::Json(c.latest + " " + c.url));
}

TEST(CheckRelease, RefusesALatestThatIsNoVersion) {
  ServiceDoubleProcess service;
  const std::string url = releaseHostingPrefix() + "v1.15/";
  // A terminal escape, a missing "v" and an overlong suffix must all end in the same error, which
  // does not repeat the refused text.
  for (const std::string& latest : std::vector<std::string>{"v1.15\x1b[2J", "1.15", "v1.15-" + std::string(3000, 'x')}) {
    service.post("/test/config", json::Json{{"release", {{"latest", latest}, {"url", url}}}});
    auto r = CheckRelease(Context::background(), service.url(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the release reply names no version");
  }
  service.post("/test/config", json::Json{{"release", {{"latest", "v1.15-rc1"}, {"url", url}}}});
  auto r = CheckRelease(Context::background(), service.url(), "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latest, "v1.15-rc1");
}

// The watcher with scripted answers and days that pass at once.
TEST(UpdateWatcher, NotifiesOncePerNewVersionAndKeepsTheLastInfoOnFailure) {
  const std::string url = releaseHostingPrefix() + "get";
  std::deque<Result<ReleaseCheckResult>> answers = {
      ReleaseCheckResult{"v1.15", url},
      ReleaseCheckResult{"v1.15", url},                    // the next day: no second notice
      Result<ReleaseCheckResult>(fail("server replied 503 Service Unavailable")),
      ReleaseCheckResult{"v1.16", "https://elsewhere.example/"},  // untrusted: no notice
      ReleaseCheckResult{"v1.16", url},
      ReleaseCheckResult{"v1.17\x1b[2J", url},  // no version: no notice, nothing shown
  };
  std::vector<UpdateInfo> seen;
  // The waitDay hook needs the watcher, which is built from the hooks, so the pointer is filled in
  // after construction and before Run.
  UpdateWatcher* self = nullptr;
  UpdateWatcher::Hooks hooks;
  hooks.check = [&](const ContextPtr&, const std::string& server) -> Result<ReleaseCheckResult> {
    EXPECT_EQ(server, "http://service.test");
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  // Called after each check, this records what the watcher shows on that day. False ends Run once
  // the answers are used up, so the check hook never reads the front of an empty queue.
  hooks.waitDay = [&](const ContextPtr&) {
    seen.push_back(self->Info());
    return !answers.empty();
  };
  UpdateWatcher w("v1.14", hooks);
  self = &w;
  EXPECT_EQ(w.Info(), (UpdateInfo{"v1.14", "", "", false}));

  std::vector<std::string> notices;
  w.Run(Context::background(), "http://service.test", Logger::discard(),
        [&](const std::string& cur, const std::string& latest, const std::string& u, bool available) {
          EXPECT_TRUE(available);
          notices.push_back(updateBannerLine(cur, latest, u));
        });
  // Six answers give six entries; the test stops here otherwise, as the lines below index into
  // them.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], (UpdateInfo{"v1.14", "v1.15", url, true}));
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);  // a failed check leaves the last answer in place
  // An untrusted address does not hide the new version: latest moves on to v1.16 while the old
  // address is dropped.
  EXPECT_EQ(seen[3], (UpdateInfo{"v1.14", "v1.16", "", false}));
  EXPECT_EQ(seen[4], (UpdateInfo{"v1.14", "v1.16", url, true}));
  EXPECT_EQ(seen[5], seen[4]);  // like a failed check
  // Day one announces v1.15. The v1.16 notice waits for day five, when its address is trusted, so
  // the silent day four must not count as announced.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "Update:         v1.15 is available (this is v1.14): " + url);
  EXPECT_EQ(notices[1], "Update:         v1.16 is available (this is v1.14): " + url);
}

TEST(UpdateWatcher, EndsWithItsContext) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int checks = 0;
  UpdateWatcher::Hooks hooks;
  hooks.check = [&](const ContextPtr&, const std::string&) -> Result<ReleaseCheckResult> {
    ++checks;
    return fail("unreachable");
  };
  // The copy in the capture is needed because a structured binding cannot be captured directly
  // before C++20. Cancelling here makes the wait report false, so exactly one check has run.
  hooks.waitDay = [&, cancel = cancel](const ContextPtr& c) {
    cancel();
    return !c->done();
  };
  UpdateWatcher w("v1.14", hooks);
  // No notice function is needed, since the only check fails and leaves nothing to announce.
  w.Run(ctx, "http://service.test", Logger::discard(), nullptr);
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace ambrel
