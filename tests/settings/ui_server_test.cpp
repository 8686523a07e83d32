/*
 * Tests the settings server on two paths. The fixture tests build a request with makeRequest and
 * hand it straight to ServeHTTP. The StartUI tests listen on a port picked by the system and send
 * raw HTTP text. Results are read from the answer, the files in temporary folders, the recording
 * system object and the log sink. The fixture's server holds callbacks into the fixture and shares
 * its system object and log sink, so a test can change the clock, the failing flag or the dialog
 * answer after the server is built. Engines, folders, addresses and snippet routes are attached by
 * the tests that need them, ahead of the requests that rely on them.
 */
#include "settings/ui_server.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "config/state.h"
#include "net/url.h"
#include "service/release.h"
#include "settings/fakes.h"
#include "settings/ui_requests.h"
#include "settings/ui_handlers.h"
#include "settings/ui_snippet.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "support/raw_http.h"
#include "support/test_support.h"
#include "visits/request_log.h"

// Requests in the tables leave their later fields at the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::FakeEngine;
using testing::RecordingSystem;
using testing::TempDir;
using testing::bodyText;
using testing::headerOf;

// The same form as a generated key, 32 lower-case hex digits, so it can be joined to a query
// string without escaping.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// The Host guard compares name and port together and minds case: "localhost" without a port,
// "LOCALHOST:7466" and port 7467 are all refused in RefusalsChangeNothing. The fixture tests call
// ServeHTTP directly, so the port is just text to match there.
const std::string kHost = "localhost:7466";
const std::string kAltHost = "127.0.0.1:7466";

// The tables fill this by position, so the order of the fields is part of its use. A new field
// belongs at the end, with a default. There is no default Host, and a request without one is
// answered 403.
struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Plays the part of the HTTP server leaving an oversized body unread: the body stays empty and
  // only the flag tells the route about it.
  bool tooLarge = false;
};

HttpRequest makeRequest(const Req& r) {
  HttpRequest req = testing::uiRequest(r.method, r.target, "");
  // Replaces the whole list, including the empty Host that uiRequest put in. Without this the "no
  // host" case would test an empty header instead of an absent one.
  req.headers = r.headers;
  req.body = r.body;
  req.bodyTooLarge = r.tooLarge;
  return req;
}

// gtest makes a new fixture for each test, so folders, clock, log and server start fresh and no
// test depends on what another one saved.
class UIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.sub("settings");
    pub_ = tmp_.sub("public");
    ASSERT_TRUE(mkdirAll(data_, 0700));
    // Besides the folder this leaves the placeholder index.html in it, which the state tests count
    // as the one public file and the starter test replaces.
    ASSERT_TRUE(EnsurePublicDir(pub_));
    cfg_.Server = "http://service.test/";
    cfg_.DataDir = data_;
    cfg_.PublicDir = pub_;
    cfg_.PreviewAddr = "127.0.0.1:7465";
    cfg_.UIAddr = kAltHost;
    system_ = std::make_shared<RecordingSystem>();
    UIOptions opts;
    opts.system = system_;
    // The flag is looked up when the server calls this, so a test can set failing_ long after
    // SetUp and see it as server_failing in the next state.
    opts.presenceFailing = [this] { return failing_.load(); };
    // Reads the clock under the same lock advance() takes, because a request may be served on
    // another thread than the one moving the time.
    opts.codeClock = [this] {
      std::lock_guard lock(clockMu_);
      return now_;
    };
    server_ = std::make_unique<UIServer>(kKey, kHost, kAltHost, cfg_, Logger(logSink_), opts);
  }
  // Moves the clock for one-time codes without waiting. It stands still between calls, so the age
  // of a code is exactly the sum of the steps made since it was minted.
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clockMu_);
    now_ += d;
  }

  // A request with the right Host and the key in the header.
  HttpResponse call(std::string method, std::string target, std::string body = "") {
    // Passes both the Host and key guards, so whatever status comes back was decided by the route
    // table or the route itself.
    Req r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    r.headers = {{"Host", kHost}, {kUIKeyHeader, kKey}};
    // The type goes along only with a body. /api/publish works without it, as
    // AFailedSaveIsReported shows by reaching the save, but /api/code/redeem answers 400 when it
    // is missing.
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return server_->ServeHTTP(makeRequest(r));
  }
  // Reading the state has a side effect: show_about and show_inbox are handed out once and then
  // cleared. A test that checks several members of one answer must keep the returned value instead
  // of calling this again.
  Json state() {
    auto res = call("GET", "/api/state");
    EXPECT_EQ(res.status, 200);
    auto j = json::decode(bodyText(res), 1 << 24);
    EXPECT_TRUE(j) << bodyText(res);
    // A body that does not decode has already failed the test above. The empty document lets the
    // caller run on without dereferencing a missing result.
    return j ? *j : Json();
  }

  // Declared first and so destroyed last: the folders outlive the server that works in them.
  TempDir tmp_;
  std::string data_, pub_;
  Config cfg_;
  std::shared_ptr<RecordingSystem> system_;
  std::shared_ptr<MemorySink> logSink_ = std::make_shared<MemorySink>();
  std::atomic<bool> failing_{false};
  std::mutex clockMu_;
  // Taken from the real clock once; after that only advance() changes it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  // Kept as the last member so that it is destroyed first. The callbacks in its options point into
  // this fixture and read failing_, clockMu_ and now_, which must still exist while the server
  // does.
  std::unique_ptr<UIServer> server_;
};

// ---- the key file ----

TEST(LoadOrCreateUIKey, KeepsLongEnoughKeysAndReplacesOthers) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nullopt: no file
    std::string kept;                   // "" = a new key is expected
  };
  const std::string k40(40, 'k');
  const std::string k32(32, 'z');
  // The length is judged after white space is trimmed from both ends, and 32 is the least that is
  // kept. The 31-character case shows it: with its newline the file holds 32 bytes, yet the key
  // counts as 31 and is replaced. The padded case holds more than 32 bytes and gives back exactly
  // the 32 in the middle.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"40 characters", k40 + "\n", k40},
      {"32 with white space", "  " + k32 + " \r\n\n", k32},
      {"20 characters", std::string(20, 'a') + "\n", ""},
      {"31 characters", std::string(31, 'a') + "\n", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.sub(kUIKeyFile);
    // Skipping the write for nullopt keeps "no file" apart from "empty file"; both must lead to a
    // new key.
    if (c.stored) dir.write(kUIKeyFile, *c.stored, 0600);
    auto key = LoadOrCreateUIKey(dir.path());
    ASSERT_TRUE(key) << c.name << ": " << key.error().message();
    // A kept key is checked for its text alone, since it need not look like a generated one: forty
    // times "k" is not hex and is still accepted.
    if (!c.kept.empty()) {
      EXPECT_EQ(*key, c.kept) << c.name;
      continue;
    }
    // Sixteen bytes written as hex make these 32 digits, which is also just enough for the key to
    // be kept on the next load.
    EXPECT_EQ(key->size(), 32u) << c.name;
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    EXPECT_EQ(dir.read(kUIKeyFile), *key + "\n") << c.name;
    // The mode is checked on the file itself; the mask 0777 drops the file type bits that stat
    // returns along with the permissions.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    // Made once, then reused.
    EXPECT_EQ(*LoadOrCreateUIKey(dir.path()), *key) << c.name;
  }
  // Two fresh folders get different keys.
  TempDir a, b;
  EXPECT_NE(*LoadOrCreateUIKey(a.path()), *LoadOrCreateUIKey(b.path()));
}

// LoadOrCreateUIKey does not make the missing folder. A key that could not be stored comes back as
// an error, because handing it out would mean a different key at the next start.
TEST(LoadOrCreateUIKey, AWriteFailureIsReturned) {
  TempDir dir;
  auto key = LoadOrCreateUIKey(dir.sub("missing/folder"));
  EXPECT_FALSE(key);
}

// ---- the guards ----

// Every refusal of the guards and the route table, and that none of them
// changes anything on disk.
TEST_F(UIServerTest, RefusalsChangeNothing) {
  const std::string shortKey = kKey.substr(0, 31);
  std::string wrongKey = kKey;
  // Changes one character in the middle: position 17 holds "1" and becomes "a". The length and the
  // first 17 characters still match, so a comparison of lengths or prefixes alone would let it
  // through.
  wrongKey[17] = wrongKey[17] == 'a' ? 'b' : 'a';
  const std::string on = R"({"on":true})";
  // Some inputs are chosen for their numbers. The long body is valid JSON of 10 + 1014 + 1 = 1025
  // bytes, one over the limit, so its size alone refuses it. The huge limit 4294967297 is 2^32 +
  // 1, which would become an allowed 1 if it were cut to 32 bits before the range check.
  struct Case {
    const char* name;
    Req req;
    int status;
    std::string body;  // "" = not checked
  };
  // An empty key leaves the header out altogether, so the table can tell a missing key from a
  // wrong one.
  auto H = [](std::string host, std::string key = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", host}};
    if (!key.empty()) h.emplace_back(kUIKeyHeader, key);
    return h;
  };
  // The expected statuses fix the order of the checks. Host comes first: a foreign one gets 403
  // even for /app.js, which needs no key. The key is next: an unknown path gives 401 without it
  // and 404 with it. Then come path and method, 404 or 405, and last the body, 400. That is why
  // the form post without a key gets 401 although its body is unusable as well.
  const std::vector<Case> cases = {
      {"foreign host on a free asset", {"GET", "/app.js", H("evil.example:7466")}, 403, "forbidden\n"},
      {"rebinding name for the loopback address", {"GET", "/api/state", H("evil.example:7466", kKey)}, 403,
       "forbidden\n"},
      {"host without port", {"GET", "/api/state", H("localhost", kKey)}, 403, "forbidden\n"},
      {"host of another port", {"GET", "/api/state", H("127.0.0.1:7467", kKey)}, 403, "forbidden\n"},
      {"host in other case", {"GET", "/api/state", H("LOCALHOST:7466", kKey)}, 403, "forbidden\n"},
      {"no host", {"GET", "/api/state", {{kUIKeyHeader, kKey}}}, 403, "forbidden\n"},
      {"foreign host on a post", {"POST", "/api/publish", H("evil.example:7466", kKey), on}, 403, "forbidden\n"},
      {"no key", {"GET", "/api/state", H(kHost)}, 401, "missing or wrong key\n"},
      {"page without key", {"GET", "/", H(kHost)}, 401, "missing or wrong key\n"},
      {"wrong key", {"GET", "/api/state", H(kHost, wrongKey)}, 401, "missing or wrong key\n"},
      {"key one short", {"GET", "/api/state", H(kHost, shortKey)}, 401, "missing or wrong key\n"},
      {"key one long", {"GET", "/api/state", H(kHost, kKey + "0")}, 401, "missing or wrong key\n"},
      {"wrong key in query", {"GET", "/api/state?key=" + wrongKey, H(kHost)}, 401, ""},
      {"wrong header beats a right query", {"GET", "/api/state?key=" + kKey, H(kHost, wrongKey)}, 401, ""},
      {"HEAD of a free asset needs the key", {"HEAD", "/app.js", H(kHost)}, 401, ""},
      {"key in the query of a post", {"POST", "/api/publish?key=" + kKey, H(kHost), on}, 401,
       "missing or wrong key\n"},
      {"key in the query of keep-awake", {"POST", "/api/keepawake?key=" + kKey, H(kHost), on}, 401, ""},
      {"key in the query of visit-limit", {"POST", "/api/visit-limit?key=" + kKey, H(kHost), R"({"max":5})"}, 401,
       ""},
      {"key in the query of folder", {"POST", "/api/folder?key=" + kKey, H(kHost), R"({"path":"/tmp"})"}, 401, ""},
      {"key in the query of starter", {"POST", "/api/starter?key=" + kKey, H(kHost)}, 401, ""},
      {"cross-site form post",
       {"POST",
        "/api/publish",
        {{"Host", kHost}, {"Origin", "http://evil.example"}, {"Content-Type", "application/x-www-form-urlencoded"}},
        "on=true"},
       401,
       ""},
      {"form body with the key", {"POST", "/api/publish", H(kHost, kKey), "on=true"}, 400, "bad request\n"},
      {"malformed body", {"POST", "/api/publish", H(kHost, kKey), R"({"on":)"}, 400, "bad request\n"},
      {"wrong type", {"POST", "/api/publish", H(kHost, kKey), R"({"on":"yes"})"}, 400, "bad request\n"},
      {"array body", {"POST", "/api/publish", H(kHost, kKey), "[true]"}, 400, "bad request\n"},
      {"empty body", {"POST", "/api/keepawake", H(kHost, kKey), ""}, 400, "bad request\n"},
      {"trailing text", {"POST", "/api/keepawake", H(kHost, kKey), R"({"on":false} x)"}, 400, "bad request\n"},
      {"body over 1024 bytes", {"POST", "/api/publish", H(kHost, kKey), R"({"on":true)" + std::string(1014, ' ') + "}"},
       400, "bad request\n"},
      {"body the server did not read", {"POST", "/api/publish", H(kHost, kKey), "", true}, 400, "bad request\n"},
      {"limit as text", {"POST", "/api/visit-limit", H(kHost, kKey), R"({"max":"5"})"}, 400, "bad request\n"},
      {"limit as fraction", {"POST", "/api/visit-limit", H(kHost, kKey), R"({"max":5.5})"}, 400, "bad request\n"},
      {"limit too low", {"POST", "/api/visit-limit", H(kHost, kKey), R"({"max":0})"}, 400,
       "Choose a number from 1 to 200.\n"},
      {"limit too high", {"POST", "/api/visit-limit", H(kHost, kKey), R"({"max":201})"}, 400,
       "Choose a number from 1 to 200.\n"},
      {"limit huge", {"POST", "/api/visit-limit", H(kHost, kKey), R"({"max":4294967297})"}, 400, ""},
      {"folder without folder object", {"POST", "/api/folder", H(kHost, kKey), R"({"path":"/tmp"})"}, 503,
       "folder changes are not available\n"},
      {"unknown path", {"GET", "/api/nothing", H(kHost, kKey)}, 404, ""},
      {"unknown path without key", {"GET", "/api/nothing", H(kHost)}, 401, ""},
      {"root only matches bare", {"GET", "/index.html", H(kHost, kKey)}, 404, ""},
      {"get of a post route", {"GET", "/api/publish", H(kHost, kKey)}, 405, ""},
      {"post of a get route", {"POST", "/api/state", H(kHost, kKey), "{}"}, 405, ""},
      {"put of the page", {"PUT", "/", H(kHost, kKey), "{}"}, 405, ""},
  };
  // One server takes the whole table, so comparing the homepage once at the end covers a change
  // made by any of the cases.
  std::string before = tmp_.read("public/index.html");
  for (const auto& c : cases) {
    HttpResponse res = server_->ServeHTTP(makeRequest(c.req));
    EXPECT_EQ(res.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyText(res), c.body) << c.name;
    }
    // Refusals echo nothing as HTML: plain text plus nosniff keeps a browser from reading the
    // message as a page.
    if (res.status >= 400) {
      EXPECT_EQ(headerOf(res, "Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(headerOf(res, "X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
  // These are the files the setting routes write. The fixture starts without them, so finding one
  // means that a refused request got as far as saving.
  for (const char* f : {"published", "keepawake", "visitlimit", "public_dir"})
    EXPECT_FALSE(pathExists(pathJoin(data_, f))) << f << " was written";
  EXPECT_EQ(tmp_.read("public/index.html"), before);
  EXPECT_EQ(system_->picksSoFar().size(), 0u);
  // The phrase is common to the log lines for publishing, keep-awake, the visitor limit and the
  // folder, so one search covers those four changes.
  EXPECT_FALSE(logSink_->contains("changed from the settings page"));
}

// Both requests carry the right key, as the key guard would otherwise answer 401 before the method
// is looked at. A GET route lists HEAD as allowed too, a POST route does not.
TEST_F(UIServerTest, WrongMethodsNameTheAllowedOnes) {
  auto res = call("GET", "/api/publish");
  EXPECT_EQ(headerOf(res, "Allow"), "POST");
  res = call("DELETE", "/api/state");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(headerOf(res, "Allow"), "GET, HEAD");
}

TEST_F(UIServerTest, TheKeyMayComeInTheQueryOnlyForGets) {
  Req r{"GET", "/?key=" + kKey, {{"Host", kAltHost}}};
  auto page = server_->ServeHTTP(makeRequest(r));
  EXPECT_EQ(page.status, 200);
  // The key is found by its name, not by its place in the query.
  r.target = "/api/state?x=1&key=" + kKey;
  EXPECT_EQ(server_->ServeHTTP(makeRequest(r)).status, 200);
  // Only the first value counts.
  r.target = "/api/state?key=nope&key=" + kKey;
  EXPECT_EQ(server_->ServeHTTP(makeRequest(r)).status, 401);
  r.target = "/api/qr?key=" + kKey;
  EXPECT_EQ(server_->ServeHTTP(makeRequest(r)).status, 404);  // past the guard: no address yet
}

TEST_F(UIServerTest, StaticFilesCarryTheirHeaders) {
  struct Case {
    std::string target;
    std::string type, cache;
    bool page;
  };
  // The page and its script are no-store, so a browser fetches them again each time. The font and
  // the icon are no-cache, which allows a stored copy as long as it is checked with the server
  // before use.
  const Case cases[] = {
      {"/?key=" + kKey, "text/html; charset=utf-8", "no-store", true},
      {"/app.js", "text/javascript; charset=utf-8", "no-store", false},
      {"/inter.woff2", "font/woff2", "no-cache", false},
      {"/favicon.ico", "image/x-icon", "no-cache", false},
  };
  for (const auto& c : cases) {
    // No key header is sent, so the 200 answers also show which files are free: the script, the
    // font and the icon open without a key, while the page has it in its query.
    Req r{"GET", c.target, {{"Host", kHost}}};
    auto res = server_->ServeHTTP(makeRequest(r));
    ASSERT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(headerOf(res, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(headerOf(res, "Cache-Control"), c.cache) << c.target;
    EXPECT_FALSE(bodyText(res).empty()) << c.target;
    if (c.page) {
      EXPECT_EQ(headerOf(res, "X-Content-Type-Options"), "nosniff");
      // The whole policy is compared as one string, so reordering it breaks the test as well.
      // Scripts may come only from the server itself, which rules out inline ones, and the two
      // frame sources are the preview port under both loopback names.
      EXPECT_EQ(headerOf(res, "Content-Security-Policy"),
                "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; "
                "img-src 'self'; font-src 'self'; frame-src http://127.0.0.1:7465 http://localhost:7465; "
                "base-uri 'none'; form-action 'none'");
    } else {
      EXPECT_EQ(headerOf(res, "Content-Security-Policy"), "") << c.target;
    }
  }
  // HEAD with the key: the length without the body.
  auto head = call("HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.headOnly);
  // The font is a real WOFF2 file and the icon an ICO of seven images.
  auto font = settingsUIFile("inter.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->data.substr(0, 4), "wOF2");
  auto ico = settingsUIFile("favicon.ico");
  ASSERT_TRUE(ico);
  // An ICO file has a 6-byte header and 16 bytes of directory for each image: 6 + 7 * 16 = 118.
  // Anything beyond that is image data, so the file is more than a directory.
  ASSERT_GT(ico->data.size(), 6u + 7 * 16);
  // The length is given because the text holds zero bytes; without it the string would end at the
  // first one and be empty. The last pair is the image count, 7, low byte first.
  EXPECT_EQ(ico->data.substr(0, 6), std::string("\0\0\1\0\7\0", 6));
  // The licence is embedded beside the font, but never served.
  EXPECT_TRUE(settingsUIFile("inter-OFL.txt"));
  EXPECT_EQ(call("GET", "/inter-OFL.txt").status, 404);
}

// ---- the settings ----

TEST_F(UIServerTest, PublishAndKeepAwakeSaveTheirFiles) {
  auto engine = std::make_shared<FakeEngine>();
  server_->SetWebRTC(engine);
  struct Step {
    const char* route;
    std::string body;
    const char* file;
    std::string content;
    const char* stateKey;
    bool value;
  };
  // The steps run in order on one server, each overwriting the file of an earlier one. The second
  // shows that member names match in any case and that unknown members are ignored: "ON" is taken
  // as "on" and "extra" changes nothing.
  const Step steps[] = {
      {"/api/publish", R"({"on":true})", "published", "on\n", "published", true},
      {"/api/publish", R"({"ON":false,"extra":[1,2]})", "published", "off\n", "published", false},
      {"/api/keepawake", R"({"on":false})", "keepawake", "off\n", "keep_awake", false},
      {"/api/keepawake", R"({"on":true})", "keepawake", "on\n", "keep_awake", true},
      // A missing member is false, as the page never sends one.
      {"/api/publish", R"({})", "published", "off\n", "published", false},
  };
  for (const auto& s : steps) {
    auto res = call("POST", s.route, s.body);
    EXPECT_EQ(res.status, 200) << s.body << bodyText(res);
    EXPECT_EQ(bodyText(res), "");
    EXPECT_EQ(tmp_.read("settings/" + std::string(s.file)), s.content) << s.body;
    // Read through a new request, so the saved file and the answer given to the page are shown to
    // agree after each step.
    EXPECT_EQ(state()[s.stateKey], s.value) << s.body;
  }
  EXPECT_TRUE(logSink_->contains("msg=\"publish state changed from the settings page\" published=true"));
  EXPECT_TRUE(logSink_->contains("msg=\"keep-awake preference changed from the settings page\" on=false"));
}

TEST_F(UIServerTest, VisitLimitIsSavedAndAppliedToTheEngine) {
  auto engine = std::make_shared<FakeEngine>();
  server_->SetWebRTC(engine);
  struct Case {
    int max, perAddress;
  };
  // The pairs fit a share of 40 percent for one address, with at least one visit: 200 gives 80 and
  // 10 gives 4, while 2 and 1 both give 1, so a single address is never left without a place.
  for (auto c : {Case{200, 80}, Case{2, 1}, Case{1, 1}, Case{10, 4}}) {
    auto res = call("POST", "/api/visit-limit", R"({"max":)" + std::to_string(c.max) + "}");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(engine->maxSet.load(), c.max);
    // Loaded from the settings folder and not from the server, which shows that the limit would
    // still be there at the next start.
    EXPECT_EQ(LoadMaxVisits(data_), c.max);
    Json s = state();
    EXPECT_EQ(s["max_visits"], c.max);
    EXPECT_EQ(s["max_visits_address"], c.perAddress);
  }
  EXPECT_TRUE(logSink_->contains("msg=\"visitor limit changed from the settings page\" max=10 per_address=4"));
  // Without an engine the file is still saved.
  server_->SetWebRTC(nullptr);
  // Saving does not hang on the engine: with none attached the route gives the same 204 and the
  // file holds 50.
  EXPECT_EQ(call("POST", "/api/visit-limit", R"({"max":50})").status, 204);
  EXPECT_EQ(LoadMaxVisits(data_), 50);
}

TEST_F(UIServerTest, AFailedSaveIsReported) {
  // The settings folder replaced by a file: nothing can be written there.
  TempDir other;
  Config cfg = cfg_;
  // DataDir now names a plain file, so no file can be created below it whatever rights the test
  // runs with. The fixture's own server and folder are left alone.
  cfg.DataDir = other.write("not-a-folder", "x");
  UIServer s(kKey, kHost, kAltHost, cfg, Logger::discard(), UIOptions{});
  Req r{"POST", "/api/publish", {{"Host", kHost}, {kUIKeyHeader, kKey}}, R"({"on":true})"};
  auto res = s.ServeHTTP(makeRequest(r));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(bodyText(res), "could not save\n");
}

TEST_F(UIServerTest, FolderChangesSwapTheServedFolder) {
  // The settings folder is passed in as well, which lets the folder object refuse a public folder
  // that would contain it.
  auto folder = OpenPublicFolder(pub_, data_);
  ASSERT_TRUE(folder);
  // The server and the test share one folder object, so the test can watch a change made over HTTP
  // through its own pointer.
  server_->SetFolder(*folder);
  // Set before the folder is changed, since the agent files written into the new folder carry the
  // address known at that moment.
  server_->SetAddress("https://abcdefgh.ambrel.test/");
  std::string next = tmp_.sub("next site");

  auto res = call("POST", "/api/folder", R"({"path":"   "})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(bodyText(res), "a folder path is required\n");
  // A path of the wrong type gets the same answer as a blank one, not the general "bad request".
  res = call("POST", "/api/folder", R"({"path":7})");
  EXPECT_EQ(bodyText(res), "a folder path is required\n");

  // A folder that holds the settings folder is refused with the folder's reason.
  res = call("POST", "/api/folder", Json({{"path", tmp_.path()}}).dump());
  EXPECT_EQ(res.status, 400);
  // rfind with position 0 can match only at the start, so this compares the beginning of the
  // message and leaves the wording of the rest open. The other prefix checks here work the same
  // way.
  EXPECT_EQ(bodyText(res).rfind("Not applied \u2014 refusing to serve", 0), 0u) << bodyText(res);
  EXPECT_EQ((*folder)->Dir(), pub_);

  // Spaces around the path are trimmed but the one inside "next site" stays, and the answer
  // carries the trimmed form.
  res = call("POST", "/api/folder", Json({{"path", "  " + next + " "}}).dump());
  ASSERT_EQ(res.status, 200) << bodyText(res);
  EXPECT_EQ(bodyText(res), Json({{"dir", next}}).dump() + "\n");
  EXPECT_EQ((*folder)->Dir(), next);
  EXPECT_EQ(SavedPublicDir(data_), next);
  // The agent files of the new folder carry the address.
  std::string agents = tmp_.read("next site/AGENTS.md");
  EXPECT_NE(agents.find("abcdefgh"), std::string::npos);
  EXPECT_EQ(state()["public_dir"], next);
  EXPECT_TRUE(logSink_->contains("public folder changed from the settings page"));
}

TEST_F(UIServerTest, FolderDialogOneAtATime) {
  // The three parts lead to three answers: a path gives 200 with that path, true in the second
  // place gives 204, and a text in the third gives 500 with that text as the body.
  system_->answer = {tmp_.path() + "/chosen", false, ""};
  auto res = call("POST", "/api/pick-folder");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyText(res), Json({{"path", tmp_.path() + "/chosen"}}).dump() + "\n");
  // Opened at the folder the node started with, and not applied.
  EXPECT_EQ(system_->picksSoFar(), std::vector<std::string>{pub_});
  EXPECT_FALSE(pathExists(pathJoin(data_, "public_dir")));

  system_->answer = {"", true, ""};
  res = call("POST", "/api/pick-folder");
  EXPECT_EQ(res.status, 204);
  system_->answer = {"", false, "the portal failed"};
  res = call("POST", "/api/pick-folder");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(bodyText(res), "the portal failed\n");

  // While one dialog is open, the next request is refused at once.
  system_->answer = {"/x", false, ""};
  // Must come before the first request, or the fake dialog would answer at once and there would be
  // no open dialog to collide with.
  system_->hold();
  // The async policy is needed: a deferred call would not start until get(), and the wait below
  // would find no dialog.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/api/pick-folder"); });
  // Waits until the first dialog is really open. Otherwise the second request could arrive first
  // and be the one that opens it.
  ASSERT_TRUE(system_->waitOpen(10s));
  res = call("POST", "/api/pick-folder");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(bodyText(res), "a folder dialog is already open\n");
  // The flag is shared with the dialogs of other routes.
  EXPECT_EQ(server_->pickFolderAnswer("/").status, 409);
  // The held request cannot finish until this, so it has to come before get(), which would
  // otherwise block for good.
  system_->release();
  EXPECT_EQ(first.get().status, 200);
  // Cleared on the way out: the next one opens again.
  EXPECT_EQ(call("POST", "/api/pick-folder").status, 200);
}

TEST_F(UIServerTest, OpenFolderAnswers200EvenWhenTheFileManagerFails) {
  EXPECT_EQ(call("POST", "/api/open-folder").status, 200);
  system_->openFails = true;
  EXPECT_EQ(call("POST", "/api/open-folder").status, 200);
  // Both attempts reached the desktop with the public folder; the second is recorded although it
  // failed, so the 200 does not come from skipping the call.
  EXPECT_EQ(system_->openedSoFar(), (std::vector<std::string>{pub_, pub_}));
  EXPECT_TRUE(logSink_->contains("could not open the file manager"));
  // No desktop at all: the same.
  UIServer bare(kKey, kHost, kAltHost, cfg_, Logger::discard(), UIOptions{});
  Req r{"POST", "/api/open-folder", {{"Host", kHost}, {kUIKeyHeader, kKey}}};
  EXPECT_EQ(bare.ServeHTTP(makeRequest(r)).status, 200);
}

TEST_F(UIServerTest, ExampleSiteOnlyIntoAFolderWithoutHomepage) {
  EXPECT_EQ(state()["placeholder"], true);
  auto res = call("POST", "/api/starter");
  EXPECT_EQ(res.status, 200);
  // The placeholder counts as having no homepage, so the first call may replace it. What it writes
  // is a real homepage, and that is what makes the second call a 409.
  EXPECT_FALSE(IsPlaceholderHomepage(pub_));
  EXPECT_EQ(state()["placeholder"], false);
  std::string home = tmp_.read("public/index.html");
  res = call("POST", "/api/starter");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(bodyText(res), "index.html already exists\n");
  EXPECT_EQ(tmp_.read("public/index.html"), home);
}

TEST_F(UIServerTest, ShowRunsTheShowFunctionWithoutWaiting) {
  EXPECT_EQ(call("POST", "/api/show").status, 204);  // nothing set: nothing happens
  // Holds the show function back until the test lets it go. If the route ran the function before
  // answering, the second POST would never return.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> shown{0};
  // The future is copied into the function, so it can be waited on from whatever thread runs it;
  // the counter is shared with the test, which waits for it to reach 1 before leaving.
  server_->SetOnShow([&, released] {
    released.wait();
    ++shown;
  });
  EXPECT_EQ(call("POST", "/api/show").status, 204);  // answered while the show still waits
  release.set_value();
  EXPECT_TRUE(testing::waitFor([&] { return shown.load() == 1; }, 10s));
}

TEST_F(UIServerTest, QRCodeOfTheAddress) {
  auto res = call("GET", "/api/qr");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(bodyText(res), "no address yet\n");
  server_->SetAddress("https://abcdefgh.ambrel.test/");
  res = call("GET", "/api/qr");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(headerOf(res, "Content-Type"), "image/png");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-store");
  std::string png = bodyText(res);
  // The width and height are read from bytes 16 to 23, so at least 24 must be there before be32
  // indexes into the text.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG numbers are stored high byte first. The cast to uint8_t comes before widening because char
  // may be signed: the byte 220 would turn negative and fill the upper bits. With it, the bytes 0,
  // 0, 0, 220 give 220.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 220u);  // IHDR width
  EXPECT_EQ(be32(20), 220u);  // and height
  // Another address draws another code; a text too long for any code fails.
  server_->SetAddress("https://zzzzzzzz.ambrel.test/");
  EXPECT_NE(bodyText(call("GET", "/api/qr")), png);
  // The largest QR code holds 2953 bytes, so 5000 cannot fit in one, and the failure comes back as
  // an empty result or error instead of a cut-off code.
  EXPECT_FALSE(qrPNG(std::string(5000, 'x'), 220));
}

// ---- the state document ----

TEST_F(UIServerTest, StateDocumentWithoutAnythingSet) {
  Json s = state();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "id",           "address",      "published",   "keep_awake",   "server_connected", "server",
      "visits_served", "visits_active", "max_visits", "max_visits_address", "server_failing", "udp_port",
      "preview_addr", "preview_url",  "public_dir",  "data_dir",     "started_at",       "visits_total",
      "offline",      "files",        "hidden",      "visits",       "placeholder",      "update",
      "can_pick_folder", "inbox"};
  // The order is compared as well as the names. Members that appear only at times, such as
  // displaced_since, show_about and show_inbox, are absent here, so adding a permanent member
  // means extending this list.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(s["id"], "");
  EXPECT_EQ(s["address"], "");
  // With no "published" file in the settings folder the site counts as published.
  EXPECT_EQ(s["published"], true);
  EXPECT_EQ(s["server_connected"], false);
  EXPECT_EQ(s["server"], "http://service.test/");
  EXPECT_EQ(s["max_visits"], kDefaultMaxVisits);
  EXPECT_EQ(s["max_visits_address"], 12);
  EXPECT_EQ(s["server_failing"], false);
  EXPECT_EQ(s["udp_port"], 0);
  EXPECT_EQ(s["preview_url"], "http://localhost:7465/");
  EXPECT_EQ(s["public_dir"], pub_);
  EXPECT_EQ(s["data_dir"], data_);
  EXPECT_TRUE(parseRFC3339(s["started_at"].get<std::string>()));
  EXPECT_EQ(s["visits_total"], 0);
  EXPECT_EQ(s["offline"].dump(), R"({"present":false,"size":0,"cap":65536,"mirrored":false})");
  EXPECT_EQ(s["files"].dump(), R"([{"Path":"/index.html","Size":)" +
                                   std::to_string(placeholderHomepage().size()) + "}]");
  EXPECT_EQ(s["hidden"].dump(), "[]");
  // With no visit logged the list is null, whereas the empty hidden list is [], so a reader of the
  // document has to cope with both.
  EXPECT_TRUE(s["visits"].is_null());
  // Without a watcher "latest" and "url" are left out, not sent empty.
  EXPECT_EQ(s["update"].dump(), R"({"current":"","available":false})");
  EXPECT_EQ(s["inbox"].dump(),
            R"({"available":false,"unread":0,"recent":null,"chat_script":"http://service.test/chat.js"})");
}

TEST_F(UIServerTest, StateDocumentReflectsEverySource) {
  auto engine = std::make_shared<FakeEngine>();
  engine->served = 7;
  engine->active = 2;
  engine->connected = true;
  engine->port = 50123;
  server_->SetWebRTC(engine);
  // Set after the server was built; it reaches the document through the callback given in SetUp.
  failing_ = true;
  server_->SetAddress("https://abcdefgh.ambrel.test/");
  tmp_.write("settings/identity.json", R"({"node_id":"abcdefgh","private_key":"x"})", 0600);
  auto watcher = std::make_shared<UpdateWatcher>(
      "v1.14", UpdateWatcher::Hooks{[](const ContextPtr&, const std::string&) -> Result<ReleaseCheckResult> {
                                      return ReleaseCheckResult{"v1.15", releaseHostingPrefix() + "x"};
                                    },
                                    [](const ContextPtr&) { return false; }});
  // Called on this thread, so the check has been made by the time the watcher is attached and the
  // state is read.
  watcher->Run(Context::background(), "http://service.test", Logger::discard(), nullptr);
  server_->SetUpdates(watcher);
  // offline.html mirrored, a dotfile held back.
  std::string page = "<h1>away</h1>";
  tmp_.write("public/offline.html", page);
  // The offline page counts as mirrored while the hash of the file on disk equals the one stored
  // here. That is why one added space further down is enough to make it false.
  tmp_.write("settings/offline_hash", sha256Hex(page) + "\n", 0600);
  tmp_.write("public/.secret", "x");
  RequestLog log(data_, Logger::discard());
  // Visits 0 to 24 are logged and the document shows the latest 20, oldest first. The first one
  // shown is therefore 25 - 20 = 5, and the last is 24 with 100 + 24 = 124 bytes.
  for (int i = 0; i < 25; ++i)
    log.Add(std::chrono::system_clock::now(), fmt::format("{:016x}", i), "closed", "connected", "198.51.100.7",
            {"/"}, 100 + i, 1.5);
  ASSERT_TRUE(MarkDisplaced(data_));
  // The last part is JSON text. It has to land in the document as a list, not as a quoted string,
  // which the check of "recent" below confirms.
  server_->SetInboxSummary([] { return UIInboxSummary{true, 3, "", R"([{"ref":"a"}])"}; });

  Json s = state();
  EXPECT_EQ(s["id"], "abcdefgh");
  EXPECT_EQ(s["address"], "https://abcdefgh.ambrel.test/");
  EXPECT_EQ(s["server_connected"], true);
  EXPECT_EQ(s["server_failing"], true);
  EXPECT_EQ(s["visits_served"], 7);
  EXPECT_EQ(s["visits_active"], 2);
  EXPECT_EQ(s["udp_port"], 50123);
  EXPECT_EQ(s["visits_total"], 25);
  ASSERT_EQ(s["visits"].size(), 20u);
  EXPECT_EQ(s["visits"][0]["visit"], fmt::format("{:016x}", 5));  // oldest first
  EXPECT_EQ(s["visits"][19]["bytes"], 124);
  // The page "<h1>away</h1>" is 4 + 4 + 5 = 13 bytes long.
  EXPECT_EQ(s["offline"].dump(), R"({"present":true,"size":13,"cap":65536,"mirrored":true})");
  EXPECT_EQ(s["hidden"].dump(), R"([{"Path":"/.secret","Reason":"dotfile"}])");
  EXPECT_EQ(s["update"].dump(), R"({"current":"v1.14","latest":"v1.15","url":")" + releaseHostingPrefix() +
                                    R"(x","available":true})");
  EXPECT_EQ(s["inbox"]["available"], true);
  EXPECT_EQ(s["inbox"]["unread"], 3);
  EXPECT_EQ(s["inbox"]["recent"].dump(), R"([{"ref":"a"}])");
  ASSERT_TRUE(s.contains("displaced_since"));
  EXPECT_TRUE(parseRFC3339(s["displaced_since"].get<std::string>()));

  // A changed offline page is no longer the mirrored one.
  tmp_.write("public/offline.html", page + " ");
  EXPECT_EQ(state()["offline"]["mirrored"], false);
  // The identity is read afresh: a broken file gives "".
  tmp_.write("settings/identity.json", "{", 0600);
  EXPECT_EQ(state()["id"], "");
}

TEST_F(UIServerTest, TrayRequestsShowOnceAndExpire) {
  // Stores a wish that the next state request delivers. The two wishes are kept apart, so asking
  // for both before a read brings both, in one answer.
  server_->RequestAbout();
  Json s = state();
  EXPECT_EQ(s["show_about"], true);
  // A wish that was not made is left out of the document instead of being sent as false.
  EXPECT_FALSE(s.contains("show_inbox"));
  EXPECT_FALSE(state().contains("show_about"));

  server_->RequestInbox();
  server_->RequestAbout();
  s = state();
  EXPECT_EQ(s["show_inbox"], true);
  EXPECT_EQ(s["show_about"], true);
  s = state();
  EXPECT_FALSE(s.contains("show_inbox") || s.contains("show_about"));
}

TEST_F(UIServerTest, RoutesOfOtherFilesFollowTheirKeyRule) {
  std::atomic<int> calls{0};
  // The parts are method, path, key rule, body limit and handler. The counter shows whether the
  // handler ran, which a status alone would not.
  server_->Handle({"POST", "/api/extra", KeyRule::Header, 64, [&](const HttpRequest& req) {
                     ++calls;
                     return ui::text(200, req.body);
                   }});
  server_->Handle({"GET", "/api/extra/pic", KeyRule::HeaderOrQuery, 0,
                   [&](const HttpRequest& req) { return ui::text(200, queryValue(req.rawQuery, "name")); }});
  // Under KeyRule::Header a key in the query does not count, and the guard answers before the
  // handler is called.
  Req r{"POST", "/api/extra?key=" + kKey, {{"Host", kHost}}, "{}"};
  EXPECT_EQ(server_->ServeHTTP(makeRequest(r)).status, 401);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(bodyText(call("POST", "/api/extra", "{}")), "{}\n");
  // The limit is looked up by method and path, with no Host or key on the request. A path without
  // a route gives 0.
  EXPECT_EQ(server_->bodyLimit(makeRequest({"POST", "/api/extra"})), 64);
  EXPECT_EQ(server_->bodyLimit(makeRequest({"POST", "/api/folder"})), 4096);
  EXPECT_EQ(server_->bodyLimit(makeRequest({"POST", "/api/nothing"})), 0);
  // The value is decoded on the way: %20 and + both become a space. The key travels in the same
  // query and does not disturb the other value. The line break at the end comes from ui::text.
  r = {"GET", "/api/extra/pic?name=a%20b+c&key=" + kKey, {{"Host", kHost}}};
  EXPECT_EQ(bodyText(server_->ServeHTTP(makeRequest(r))), "a b c\n");
}

// The page buttons' routes behind the server's own guards: GET may carry the
// key in the query, a change only in the header; the page is rewritten and
// given back byte for byte.
TEST_F(UIServerTest, SnippetRoutesThroughTheServer) {
  // Uses CR LF line ends on purpose of the byte comparison: an insert or remove that rewrote line
  // ends would leave a page that looks the same but is not.
  const std::string page = "<!doctype html>\r\n<html>\r\n<body>\r\n  <p>Hi</p>\r\n</body>\r\n</html>\r\n";
  tmp_.write("public/index.html", page);
  auto folder = OpenPublicFolder(pub_, data_);
  ASSERT_TRUE(folder) << folder.error().message();
  server_->SetFolder(*folder);
  // The routes ask this function for the node's id, and the inserted snippet is recognised by it
  // further down.
  mountSnippetRoutes(*server_, *folder, cfg_.Server, [] { return std::string("abcdefgh"); });
  auto status = [&](const Req& r) {
    auto res = server_->ServeHTTP(makeRequest(r));
    return std::make_pair(res.status, bodyText(res));
  };

  auto got = status({"GET", "/api/snippet?kind=chat&key=" + kKey, {{"Host", kHost}}});
  EXPECT_EQ(got.first, 200) << got.second;
  // The fallback -1 keeps a missing "with" member from passing as a count of 0. Inserting the
  // snippet turns the count into 1.
  EXPECT_EQ(json::decode(got.second, 4096)->value("with", -1), 0) << got.second;

  struct Refused {
    Req req;
    int status;
  } refused[] = {
      {{"POST", "/api/snippet?key=" + kKey, {{"Host", kHost}}, R"({"kind":"chat","action":"insert"})"}, 401},
      {{"POST", "/api/snippet", {{"Host", "evil.test"}, {kUIKeyHeader, kKey}}, R"({"kind":"chat","action":"insert"})"},
       403},
      {{"GET", "/api/snippet?kind=chat", {{"Host", kHost}}}, 401},
      {{"POST", "/api/snippet", {{"Host", kHost}, {kUIKeyHeader, kKey}}, R"({"kind":"chat","action":"melt"})"}, 400},
      // A body over the limit is left unread and answered as a bad one.
      {{"POST", "/api/snippet", {{"Host", kHost}, {kUIKeyHeader, kKey}}, "", true}, 400},
  };
  // The file is compared after each refusal, so a failure names the request that changed the page.
  for (const auto& c : refused) {
    EXPECT_EQ(status(c.req).first, c.status) << c.req.method << " " << c.req.target << " " << c.req.body.substr(0, 40);
    EXPECT_EQ(*readFile(pub_ + "/index.html"), page);
  }
  EXPECT_EQ(server_->bodyLimit(makeRequest({"POST", "/api/snippet"})), 4097);

  auto res = call("POST", "/api/snippet", R"({"kind":"chat","action":"insert"})");
  ASSERT_EQ(res.status, 200) << bodyText(res);
  auto after = *readFile(pub_ + "/index.html");
  EXPECT_NE(after.find("abcdefgh"), std::string::npos) << after;
  EXPECT_EQ(json::decode(bodyText(call("GET", "/api/snippet?kind=chat")), 4096)->value("with", -1), 1);
  res = call("POST", "/api/snippet", R"({"kind":"chat","action":"remove"})");
  ASSERT_EQ(res.status, 200) << bodyText(res);
  // Removing must undo exactly what inserting added, blank space and line ends included.
  EXPECT_EQ(*readFile(pub_ + "/index.html"), page);
}

// A public folder removed while the node runs: the snippet status and
// changes answer that the folder can't be read, and nothing makes it again.
TEST_F(UIServerTest, SnippetsOfARemovedPublicFolderAnswer409) {
  tmp_.write("public/index.html", "<!doctype html><html><body><p>Hi</p></body></html>\n");
  auto folder = OpenPublicFolder(pub_, data_);
  ASSERT_TRUE(folder) << folder.error().message();
  server_->SetFolder(*folder);
  mountSnippetRoutes(*server_, *folder, cfg_.Server, [] { return std::string("abcdefgh"); });
  // Shows that the routes work while the folder is there, so the 409 answers below can only come
  // from its removal.
  EXPECT_EQ(call("GET", "/api/snippet?kind=account").status, 200);
  ASSERT_EQ(std::system(("rm -rf '" + pub_ + "'").c_str()), 0);

  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/api/snippet?kind=account", ""},
      {"GET", "/api/snippet?kind=chat", ""},
      {"POST", "/api/snippet", R"({"kind":"account","action":"insert"})"},
      {"POST", "/api/snippet", R"({"kind":"chat","action":"remove"})"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target, c.body);
    EXPECT_EQ(res.status, 409) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(bodyText(res), "the public folder can't be read right now\n");
    // Checked inside the loop because one route making the folder again would alter what the
    // following cases meet.
    EXPECT_FALSE(pathExists(pub_)) << c.method << " " << c.body;
  }
  // A folder made again at the same path is another folder: still refused
  // (the node serves the one it opened until the folder is chosen again).
  ASSERT_TRUE(mkdirAll(pub_, 0755));
  EXPECT_EQ(call("GET", "/api/snippet?kind=account").status, 409);
}

// One-time codes stand in for the key in page addresses that leave the
// node: they open the page and are traded once for the key, within a minute.
TEST_F(UIServerTest, OneTimeCodesOpenThePageAndAreTradedOnceForTheKey) {
  // Goes through the route with the key in the header. An answer that does not decode gives an
  // empty code, which fails the length check instead of reading a missing result.
  auto mint = [&] {
    auto res = call("POST", "/api/code");
    EXPECT_EQ(res.status, 200) << bodyText(res);
    auto j = json::decode(bodyText(res), 4096);
    std::string code = j ? j->value("code", "") : "";
    EXPECT_EQ(code.size(), 32u);
    EXPECT_EQ(j ? j->value("url", "") : "", "http://" + kHost + "/?code=" + code);
    return code;
  };
  // Sends no key at all: the code in the body is what the route goes by, together with the Host,
  // the content type and the Origin if there is one.
  auto redeemReq = [&](const std::string& code, std::vector<std::pair<std::string, std::string>> headers) {
    Req r{"POST", "/api/code/redeem", std::move(headers), Json{{"code", code}}.dump()};
    return server_->ServeHTTP(makeRequest(r));
  };
  const std::vector<std::pair<std::string, std::string>> asJSON = {{"Host", kHost},
                                                                   {"Content-Type", "application/json"}};

  // Minting needs the key in the header.
  EXPECT_EQ(server_->ServeHTTP(makeRequest({"POST", "/api/code", {{"Host", kHost}}})).status, 401);
  EXPECT_EQ(server_->ServeHTTP(makeRequest({"POST", "/api/code?key=" + kKey, {{"Host", kHost}}})).status, 401);

  // The same code serves the whole table. If one of the cases used it up, the later page or the
  // trade after the loop would fail.
  const std::string code = mint();
  struct Case {
    std::string name;
    Req req;
    int status;
  };
  // A code stands in for the key for GET of "/" and nothing else: HEAD of the page, the state, the
  // QR code and a change all give 401. Redeeming needs no key but has its own checks: a foreign
  // Host or Origin gives 403, a missing JSON type or a bad body 400, an unknown code 401. GET on
  // the redeem path is a keyless request like others and gets 401, not 405.
  const Case cases[] = {
      {"the page with the code", {"GET", "/?code=" + code, {{"Host", kHost}}}, 200},
      {"the page under the other name", {"GET", "/?code=" + code, {{"Host", kAltHost}}}, 200},
      {"the page with another code", {"GET", "/?code=" + std::string(32, 'a'), {{"Host", kHost}}}, 401},
      {"the page with a shorter code", {"GET", "/?code=" + code.substr(1), {{"Host", kHost}}}, 401},
      {"the page on a foreign name", {"GET", "/?code=" + code, {{"Host", "evil.test"}}}, 403},
      {"HEAD of the page", {"HEAD", "/?code=" + code, {{"Host", kHost}}}, 401},
      {"the state with the code", {"GET", "/api/state?code=" + code, {{"Host", kHost}}}, 401},
      {"the QR code with the code", {"GET", "/api/qr?code=" + code, {{"Host", kHost}}}, 401},
      {"a change with the code", {"POST", "/api/publish?code=" + code, {{"Host", kHost}}, R"({"on":true})"}, 401},
      {"redeem without JSON type", {"POST", "/api/code/redeem", {{"Host", kHost}}, Json{{"code", code}}.dump()}, 400},
      {"redeem from another origin",
       {"POST", "/api/code/redeem",
        {{"Host", kHost}, {"Content-Type", "application/json"}, {"Origin", "http://evil.test"}},
        Json{{"code", code}}.dump()},
       403},
      {"redeem on a foreign name",
       {"POST", "/api/code/redeem", {{"Host", "evil.test"}, {"Content-Type", "application/json"}},
        Json{{"code", code}}.dump()},
       403},
      {"redeem a wrong code", {"POST", "/api/code/redeem", asJSON, Json{{"code", std::string(32, 'b')}}.dump()}, 401},
      {"redeem a bad body", {"POST", "/api/code/redeem", asJSON, "code"}, 400},
      {"redeem by GET", {"GET", "/api/code/redeem", {{"Host", kHost}}}, 401},
  };
  for (const auto& c : cases) {
    auto res = server_->ServeHTTP(makeRequest(c.req));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << bodyText(res);
  }
  // None of those used the code up: it still opens the page and is traded
  // for the key once, from the page's own origin.
  auto res = redeemReq(code, {{"Host", kHost}, {"Content-Type", "application/json"}, {"Origin", "http://" + kHost}});
  ASSERT_EQ(res.status, 200) << bodyText(res);
  // This answer contains the key itself, hence the no-store that is checked next.
  EXPECT_EQ(bodyText(res), (Json{{"key", kKey}}.dump()) + "\n");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-store");
  res = redeemReq(code, asJSON);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(bodyText(res), std::string(kCodeRefused) + "\n");
  // Trading the code also ends its use for opening the page.
  EXPECT_EQ(server_->ServeHTTP(makeRequest({"GET", "/?code=" + code, {{"Host", kHost}}})).status, 401);

  // About a minute: live at 59 s, gone at 60 s.
  const std::string young = mint(), old = mint();
  // Both codes were minted at the same clock reading. After this step they are 59 s old and young
  // can still be traded; one more second makes old exactly 60 s, which is already too old.
  advance(59s);
  EXPECT_EQ(redeemReq(young, asJSON).status, 200);
  advance(1s);
  EXPECT_EQ(server_->ServeHTTP(makeRequest({"GET", "/?code=" + old, {{"Host", kHost}}})).status, 401);
  EXPECT_EQ(redeemReq(old, asJSON).status, 401);

  // At most 16 live codes: a seventeenth pushes out the oldest.
  std::vector<std::string> codes;
  // The clock does not move here, so codes[0] cannot have expired and must have been pushed out.
  // codes[1] is then the oldest one left, and codes[16] the newest.
  for (int i = 0; i < 17; ++i) codes.push_back(mint());
  EXPECT_EQ(redeemReq(codes[0], asJSON).status, 401);
  EXPECT_EQ(redeemReq(codes[1], asJSON).status, 200);
  EXPECT_EQ(redeemReq(codes[16], asJSON).status, 200);

  // The key URL is for a window inside the process; CodeURL for the rest.
  EXPECT_EQ(server_->KeyURL(), "http://" + kHost + "/?key=" + kKey);
  std::string url = server_->CodeURL();
  EXPECT_EQ(url.rfind("http://" + kHost + "/?code=", 0), 0u);
  // The address handed to other programs must not reveal the key, since that one stays valid while
  // a code runs out.
  EXPECT_EQ(url.find(kKey), std::string::npos);
}

// Which requests make their connection the owner's (the HTTP server keeps
// room for those).
TEST_F(UIServerTest, TrustedRequestsCarryTheKeyOrALiveCode) {
  const std::string code = server_->MintCode();
  struct Case {
    std::string name;
    Req req;
    bool trusted;
  };
  // The same rules as for answering apply: the Host must match, a key in the query counts for GET
  // but not for POST, and a code counts for the page alone. The last two requests are served
  // without a key, yet they do not make a connection the owner's.
  const Case cases[] = {
      {"key header", {"POST", "/api/publish", {{"Host", kHost}, {kUIKeyHeader, kKey}}}, true},
      {"key in a GET's query", {"GET", "/api/state?key=" + kKey, {{"Host", kAltHost}}}, true},
      {"live code for the page", {"GET", "/?code=" + code, {{"Host", kHost}}}, true},
      {"key on a foreign name", {"GET", "/", {{"Host", "evil.test"}, {kUIKeyHeader, kKey}}}, false},
      {"key in a POST's query", {"POST", "/api/publish?key=" + kKey, {{"Host", kHost}}}, false},
      {"code elsewhere", {"GET", "/api/state?code=" + code, {{"Host", kHost}}}, false},
      {"wrong key", {"GET", "/", {{"Host", kHost}, {kUIKeyHeader, std::string(32, '0')}}}, false},
      {"free asset", {"GET", "/app.js", {{"Host", kHost}}}, false},
      {"redeeming", {"POST", "/api/code/redeem", {{"Host", kHost}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(server_->trustedRequest(makeRequest(c.req)), c.trusted) << c.name;
}

TEST(DecodeBody, StrictDecodingRefusesUnknownKeys) {
  HttpRequest req;
  req.body = R"({"session_days":3,"Folders":[]})";
  // Names are matched without regard to case, so "Folders" passes for "folders" in the strict form
  // too.
  EXPECT_TRUE(decodeBodyStrict(req, 100, {"session_days", "folders"}));
  req.body = R"({"session_days":3,"days":4})";
  EXPECT_FALSE(decodeBodyStrict(req, 100, {"session_days", "folders"}));
  // The same body passes the lenient form, so "days" was the one reason for the refusal above.
  EXPECT_TRUE(decodeBody(req, 100));
  // The body is 27 bytes long, over this limit of 10, and is refused for its size although it is
  // valid JSON.
  EXPECT_FALSE(decodeBody(req, 10));
}

// ---- over a real socket ----

TEST(StartUI, RefusesAddressesOffLoopback) {
  struct Case {
    std::string addr;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {"0.0.0.0:0", "the settings page only ever listens on loopback"},
      {"192.168.1.5:0", "the settings page only ever listens on loopback"},
      {":0", "the settings page only ever listens on loopback"},
      {"LOCALHOST:0", "the settings page only ever listens on loopback"},
      {"example.test:0", "the settings page only ever listens on loopback"},
      {"127.0.0.1", "invalid UI address \"127.0.0.1\": "},
      {"127.0.0.1:0", ""},
      {"127.3.4.5:0", ""},
      {"localhost:0", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config cfg;
    cfg.DataDir = dir.path();
    cfg.PublicDir = dir.sub("public");
    cfg.PreviewAddr = "127.0.0.1:7465";
    cfg.UIAddr = c.addr;
    // Port 0 lets the system pick a free one, so the cases do not collide with each other or with
    // a running node.
    auto started = StartUI(Logger::discard(), cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(started) << c.addr;
      EXPECT_EQ(started.error().message().rfind(c.error, 0), 0u) << started.error().message();
      // The address is checked before the key is made, so a refused start leaves no key file
      // behind.
      EXPECT_FALSE(pathExists(dir.sub(kUIKeyFile))) << c.addr;
      continue;
    }
    ASSERT_TRUE(started) << c.addr << ": " << started.error().message();
    const auto& s = *started->server;
    // The real port is taken from altHost() after the start; the configured address still says 0.
    std::string port = s.altHost().substr(s.altHost().rfind(':') + 1);
    EXPECT_NE(port, "0");
    // The first name stays "localhost" even when the server listens on 127.3.4.5.
    EXPECT_EQ(s.host(), "localhost:" + port);
    EXPECT_EQ(started->url, "http://localhost:" + port + "/?key=" + s.key());
    EXPECT_EQ(dir.read(kUIKeyFile), s.key() + "\n");
  }
}

TEST(StartUI, AKeyThatCannotBeMadeStopsIt) {
  TempDir dir;
  Config cfg;
  // A file in place of the settings folder makes storing the key fail while the address is fine.
  // The prefix "ui key: " tells which step stopped the start.
  cfg.DataDir = dir.write("file", "x");
  cfg.UIAddr = "127.0.0.1:0";
  auto started = StartUI(Logger::discard(), cfg);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message().rfind("ui key: ", 0), 0u) << started.error().message();
}

TEST(StartUI, GuardsAndBodyLimitsOverTheWire) {
  TempDir dir;
  Config cfg;
  cfg.DataDir = dir.sub("settings");
  cfg.PublicDir = dir.sub("public");
  cfg.PreviewAddr = "127.0.0.1:7465";
  cfg.UIAddr = "127.0.0.1:0";
  // The settings folder has to exist before StartUI, as the key file is written into it and
  // LoadOrCreateUIKey does not create a missing folder.
  ASSERT_TRUE(mkdirAll(cfg.DataDir, 0700));
  auto started = StartUI(Logger::discard(), cfg);
  ASSERT_TRUE(started);
  const auto& s = *started->server;
  const std::string addr = s.altHost();
  const std::string key = s.key();
  // The connection goes to the same address each time and just the Host text varies, as when
  // another name resolves to loopback.
  auto post = [&](const std::string& host, const std::string& body, const std::string& extra = "") {
    return testing::rawRequest(addr, "POST /api/publish HTTP/1.1\r\nHost: " + host + "\r\nX-Ambrelnode-Key: " + key +
                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                                         "Connection: close\r\n\r\n" + body);
  };
  // Both of the server's own names reach it; a name pointing at it does not.
  EXPECT_EQ(post(s.host(), R"({"on":false})").status, 200);
  EXPECT_EQ(post(s.altHost(), R"({"on":true})").status, 200);
  // From here on the site is published. The later refused posts must leave it so, which is checked
  // again after the last of them.
  EXPECT_TRUE(LoadPublished(cfg.DataDir));
  // The port is the right one, so the name alone leads to the refusal, even with a valid key.
  auto r = post("rebound.example:" + s.altHost().substr(s.altHost().rfind(':') + 1), R"({"on":false})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  // A body over the route's limit is not read and is a bad request.
  r = post(s.host(), R"({"on":false})" + std::string(2000, ' '));
  // The body is 12 + 2000 = 2012 bytes, over the route's 1024. It starts with a complete object,
  // so reading just the first part would have switched publishing off.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "bad request\n");
  // A huge announced body is refused before it is sent.
  r = testing::rawRequest(addr, "POST /api/publish HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Ambrelnode-Key: " + key +
                                    "\r\nContent-Length: 10000000000\r\n\r\n");
  // No body follows the head, so this answer can arrive only if the server decides by the
  // announced length and does not wait for the bytes.
  EXPECT_EQ(r.status, 400);
  r = testing::rawRequest(addr, "POST /api/publish HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Ambrelnode-Key: " + key +
                                    "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"on\"\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(LoadPublished(cfg.DataDir));
  // The page from the URL with the key.
  r = testing::rawRequest(addr, "GET /?key=" + key + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<script src=\"/app.js\">"), std::string::npos);
}

// Another local program holding 300 connections open (silent, or stuck
// halfway through a request head) does not lock the owner out: the page
// still opens through a one-time code, and its API answers.
TEST(StartUI, ThreeHundredIdleConnectionsLeaveTheOwnersPageAnswering) {
  TempDir dir;
  Config cfg;
  cfg.DataDir = dir.sub("settings");
  cfg.PublicDir = dir.sub("public");
  cfg.PreviewAddr = "127.0.0.1:7465";
  cfg.UIAddr = "127.0.0.1:0";
  ASSERT_TRUE(mkdirAll(cfg.DataDir, 0700));
  auto started = StartUI(Logger::discard(), cfg);
  ASSERT_TRUE(started);
  auto& s = *started->server;
  const std::string addr = s.altHost();

  // The owner's page, open before the crowd.
  testing::RawConn page(addr);
  // Sent without "Connection: close", so the same connection can be used again in the midst of the
  // crowd. The key in it is what makes the connection the owner's.
  ASSERT_TRUE(page.send("GET /api/state HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Ambrelnode-Key: " + s.key() +
                        "\r\n\r\n"));
  ASSERT_EQ(page.read().status, 200);

  // The first entry sends nothing. The second stops before the blank line that ends a request
  // head, so the server still has to wait for the rest.
  const std::string holds[] = {"", "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\n"};
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.empty() ? "silent" : "half a head");
    // Declared inside the loop, so the 300 connections are closed at the end of a pass and the
    // second kind starts with a crowd of its own.
    std::vector<std::unique_ptr<testing::RawConn>> crowd;
    for (int i = 0; i < 300; ++i) {
      crowd.push_back(std::make_unique<testing::RawConn>(addr));
      ASSERT_TRUE(crowd.back()->connected()) << i;
      // The result is not checked, because the server may already have pushed this connection out
      // to make room.
      if (!hold.empty()) crowd.back()->send(hold);
    }
    // The open page keeps answering.
    ASSERT_TRUE(page.send("GET /api/state HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Ambrelnode-Key: " + s.key() +
                          "\r\n\r\n"));
    EXPECT_EQ(page.read().status, 200);
    // A new page opens with a one-time code and trades it for the key.
    std::string url = s.CodeURL();
    std::string code = url.substr(url.find("code=") + 5);
    auto r = testing::rawRequest(addr, "GET /?code=" + code + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<script src=\"/app.js\">"), std::string::npos);
    // Carries neither key nor code, so this connection does not count as the owner's and still has
    // to be answered beside the crowd.
    r = testing::rawRequest(addr, "GET /app.js HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    std::string body = Json{{"code", code}}.dump();
    r = testing::rawRequest(addr, "POST /api/code/redeem HTTP/1.1\r\nHost: " + s.host() +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, (Json{{"key", s.key()}}.dump()) + "\n");
    r = testing::rawRequest(addr, "GET /api/state HTTP/1.1\r\nHost: " + s.host() + "\r\nX-Ambrelnode-Key: " +
                                      s.key() + "\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    // The crowd's oldest connections were pushed out.
    EXPECT_TRUE(crowd.front()->waitClosed(10s));
  }
}

// A connection thread that cannot be made costs that connection only; the
// server says so once and goes on serving.
TEST(StartUI, AConnectionThreadThatCannotBeMadeLeavesTheServerServing) {
  TempDir dir;
  Config cfg;
  cfg.DataDir = dir.sub("settings");
  cfg.PublicDir = dir.sub("public");
  cfg.PreviewAddr = "127.0.0.1:7465";
  cfg.UIAddr = "127.0.0.1:0";
  ASSERT_TRUE(mkdirAll(cfg.DataDir, 0700));
  auto sink = std::make_shared<MemorySink>();
  // Atomic because the server may call startThread from its own thread while the test runs here.
  std::atomic<int> made{0};
  UIOptions opts;
  opts.startThread = [&made](std::function<void()> body) {
    // Lets calls 1, 3 and 5 through and fails calls 2, 4 and 6 with the error std::thread itself
    // throws when the system has no thread to give.
    if (made++ % 2 == 1)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    return std::thread(std::move(body));
  };
  auto started = StartUI(Logger(sink), cfg, opts);
  ASSERT_TRUE(started);
  auto& s = *started->server;
  int answered = 0;
  // The requests run one after another and each closes its connection, so every request meets the
  // next call of startThread in order.
  for (int i = 0; i < 6; ++i) {
    auto r = testing::rawRequest(s.altHost(), "GET /api/state HTTP/1.1\r\nHost: " + s.host() +
                                                  "\r\nX-Ambrelnode-Key: " + s.key() + "\r\nConnection: close\r\n\r\n");
    // A refused connection brings no answer, which is expected for half of them; only those that
    // were answered are checked for their status.
    if (r.ok) {
      EXPECT_EQ(r.status, 200);
      ++answered;
    }
  }
  // Of six connections the first, third and fifth got a thread. Answers after a failure show that
  // the accept loop went on.
  EXPECT_EQ(answered, 3);
  EXPECT_TRUE(sink->contains("settings page refused a connection"));
  EXPECT_FALSE(sink->contains("settings page server stopped"));
}

}  // namespace
}  // namespace ambrel
