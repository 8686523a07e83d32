// The protected-folder and signed-in-visitor routes of the settings server,
// over a real Protected and a real Sessions store in temporary folders.
#include "settings/ui_protected.h"

#include <future>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "settings/fakes.h"
#include "settings/ui_requests.h"
#include "settings/ui_server.h"
#include "sharing/protected.h"
#include "sharing/sessions.h"
#include "site/public_folder.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::RecordingSystem;
using testing::TempDir;
using testing::bodyText;
using testing::headerOf;

// The server is built with this key and call() sends it in the kUIKeyHeader header; a request
// without that header gets 401.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// Given both to the server and to each request built by call(), so the host a request names is the
// one the server was constructed with.
const std::string kHost = "localhost:7466";
// Kept apart because the refusal texts are compared whole, and the ones that start with "Not
// saved" carry this character.
const std::string kDash = "\u2014";

// A body that does not decode marks the test as failed and prints the body, but the helper still
// returns a null Json, so the caller carries on.
Json parse(const HttpResponse& res) {
  auto j = json::decode(bodyText(res), 1 << 24);
  EXPECT_TRUE(j) << bodyText(res);
  return j ? *j : Json();
}

// A device key: 65 bytes, distinct per browser.
std::string deviceKey(char browser) {
  // Only the second byte varies: 'a' gives 04 61 04 04 and so on, 'b' gives 04 62 04 04. That is
  // enough for one address to hold two separate sessions.
  std::string k(kDeviceKeyBytes, '\x04');
  k[1] = browser;
  return k;
}

// Gives each test its own temporary folders, one Protected, one Sessions and a server that shares
// both. A test can therefore change state through a route and check it on the objects, or prepare
// sessions directly and read them back through a route.
class ProtectedRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the folders are made first, Sessions needs folders_ for its period, and
  // makeServer(true) hands both objects to the server. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    data_ = tmp_.sub("settings");
    pub_ = tmp_.sub("public");
    shared_ = tmp_.sub("shared");
    photos_ = tmp_.sub("photos");
    ASSERT_TRUE(mkdirAll(data_, 0700));
    ASSERT_TRUE(EnsurePublicDir(pub_));
    ASSERT_TRUE(mkdirAll(shared_, 0755));
    ASSERT_TRUE(mkdirAll(photos_, 0755));
    // A real folder below the public one, for the case that must be refused because it overlaps.
    ASSERT_TRUE(mkdirAll(pub_ + "/inner", 0755));
    Logger log(logSink_);
    // A local copy, so that the callback holds the path itself and not a pointer to the fixture.
    std::string pub = pub_;
    folders_ = Protected::OpenProtected(data_, [pub] { return pub; }, {}, log);
    // Sessions asks for the period through a weak pointer, so it sees later changes to the list
    // without keeping Protected alive; once Protected is gone the default period applies.
    std::weak_ptr<Protected> weak = folders_;
    sessions_ = Sessions::OpenSessions(
        data_, [weak] { auto p = weak.lock(); return p ? p->SessionDays() : kDefaultSessionDays; }, log);
    server_ = makeServer(true);
  }

  // With withObjects false the routes are still mounted but SetProtected is never called, which is
  // the state WithoutTheObjects checks.
  std::unique_ptr<UIServer> makeServer(bool withObjects) {
    Config cfg;
    cfg.Server = "http://service.test/";
    cfg.DataDir = data_;
    cfg.PublicDir = pub_;
    cfg.PreviewAddr = "127.0.0.1:7465";
    cfg.UIAddr = "127.0.0.1:7466";
    UIOptions opts;
    opts.system = system_;
    opts.presenceFailing = [] { return false; };
    opts.routes.push_back([](UIServer& s) { mountProtectedRoutes(s); });
    auto s = std::make_unique<UIServer>(kKey, kHost, "127.0.0.1:7466", cfg, Logger(logSink_), opts);
    if (withObjects) s->SetProtected(folders_, sessions_);
    return s;
  }

  // Hands the request straight to ServeHTTP, with no socket in between. tooLarge only sets the
  // flag on the request, so the "too long" case can use the two-character body "{}".
  static HttpResponse call(UIServer& s, const std::string& method, const std::string& target,
                           const std::string& body = "", bool withKey = true, bool tooLarge = false) {
    HttpRequest req = testing::uiRequest(method, target, kHost);
    if (withKey) req.headers.emplace_back(kUIKeyHeader, kKey);
    req.body = body;
    req.bodyTooLarge = tooLarge;
    return s.ServeHTTP(req);
  }
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(*server_, method, target, body);
  }

  // Saves a list through the route and expects it accepted.
  Json save(const Json& cfg) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // refusal the test goes on with whatever the body parses to.
    auto res = call("POST", "/api/protected", cfg.dump());
    EXPECT_EQ(res.status, 200) << bodyText(res);
    return parse(res);
  }

  // One entry per session, not per address, so somebody with two browsers appears twice. Sorted so
  // that tests do not depend on the order List() returns.
  std::vector<std::string> signedInEmails() {
    std::vector<std::string> out;
    for (const auto& s : sessions_->List()) out.push_back(s.Email);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared first and so destroyed last: the server, the sessions and the protected folders are
  // released before the temporary folder object.
  TempDir tmp_;
  std::string data_, pub_, shared_, photos_;
  // Shared with the loggers of the server and both stores, so a test can search what a route
  // logged.
  std::shared_ptr<MemorySink> logSink_ = std::make_shared<MemorySink>();
  std::shared_ptr<RecordingSystem> system_ = std::make_shared<RecordingSystem>();
  std::shared_ptr<Protected> folders_;
  std::shared_ptr<Sessions> sessions_;
  std::unique_ptr<UIServer> server_;
};

// Each refused request must give its exact status and text, and must change neither the file nor
// the list held in memory.
TEST_F(ProtectedRoutesTest, RefusalsLeaveTheStoredListAlone) {
  // One stored folder, so that stale IDs and the file's content can be checked.
  Json stored = save({{"session_days", 30},
                      {"folders", Json::array({{{"name", "Shared"}, {"path", shared_}, {"emails", {"ann@example.com"}}}})}});
  // The request above carried no ID, so this is the one assigned on saving. The cases send it back
  // to name the stored folder.
  const std::string id = stored["config"]["folders"][0]["id"];
  const std::string onDisk = tmp_.read("settings/protected.json");
  // Starts from the stored entry and replaces or adds the given keys, so a case differs from a
  // valid request in one point. folder({}) is the stored entry unchanged.
  auto folder = [&](Json extra) {
    Json f = {{"id", id}, {"name", "Shared"}, {"path", shared_}, {"emails", {"ann@example.com"}}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
  };

  // text leaves out the final line feed, which the loop adds before comparing.
  struct Case {
    const char* name;
    std::string body;
    bool keyHeader = true;
    bool tooLarge = false;
    int status;
    std::string text;
  };
  // The period case uses 184, one above the limit of 183. The folder cases leave session_days out,
  // so the folder is the only thing to refuse.
  const Case cases[] = {
      {"no key in the header", Json({{"folders", Json::array()}}).dump(), false, false, 401, "missing or wrong key"},
      {"an unknown key at the top", Json({{"days", 30}, {"folders", Json::array()}}).dump(), true, false, 400,
       "bad request"},
      {"an unknown key in a folder", Json({{"folders", Json::array({folder({{"label", "x"}})})}}).dump(), true, false,
       400, "bad request"},
      {"not JSON", "{\"folders\": [", true, false, 400, "bad request"},
      {"not an object", "[1,2]", true, false, 400, "bad request"},
      {"a wrong type", Json({{"session_days", "30"}}).dump(), true, false, 400, "bad request"},
      {"too long", "{}", true, true, 400, "bad request"},
      {"a sign-in period too long", Json({{"session_days", 184}, {"folders", Json::array({folder({})})}}).dump(), true,
       false, 400, "Not saved " + kDash + " the sign-in period must be between 1 and 183 days"},
      {"a folder inside the public folder",
       Json({{"folders", Json::array({folder({}), {{"path", pub_ + "/inner"}, {"emails", Json::array()}}})}}).dump(),
       true, false, 400,
       "Not saved " + kDash + " refusing " + pub_ + "/inner: it overlaps your public folder " + pub_ +
           ", where everything is public; pick a folder outside it"},
      {"an ID the node does not know",
       Json({{"folders", Json::array({folder({{"id", "aaaaaaaaaaaa"}})})}}).dump(), true, false, 400,
       "Not saved " + kDash + " a folder in the request no longer exists; reopen the dialog"},
      {"an address without an at sign",
       Json({{"folders", Json::array({folder({{"emails", {"ann.example.com"}}})})}}).dump(), true, false, 400,
       "Not saved " + kDash + " Shared: \"ann.example.com\" is not an email address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(*server_, "POST", "/api/protected", c.body, c.keyHeader, c.tooLarge);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyText(res), c.text + "\n");
    // Compares the whole file, so even a rewrite with other formatting would show.
    EXPECT_EQ(tmp_.read("settings/protected.json"), onDisk);
    ASSERT_EQ(folders_->Config().folders.size(), 1u);
    // 30 was chosen to differ from the default of 183: a refused request without session_days that
    // still reset the period would be caught here.
    EXPECT_EQ(folders_->Config().sessionDays, 30);
  }
  // The key in the query never counts for a change.
  auto res = call(*server_, "POST", "/api/protected?key=" + kKey, "{}", false);
  EXPECT_EQ(res.status, 401);
}

// Sends a deliberately untidy list and follows its tidied form through the answer, the file, a
// reload and a second save.
TEST_F(ProtectedRoutesTest, SaveNormalisesWritesAndAnswersTheStoredList) {
  auto res = call("GET", "/api/protected");
  ASSERT_EQ(res.status, 200);
  // Compared as text, not as parsed JSON, so the order of the keys and the closing line feed count
  // too. This is the answer before anything was saved.
  EXPECT_EQ(bodyText(res),
            R"({"config":{"session_days":183,"folders":[]},"max_days":183,"can_pick_folder":true})"
            "\n");
  EXPECT_EQ(headerOf(res, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-store");

  // Each value here needs tidying: a period of 0, spaces around a path, null for a list of
  // addresses, and one address written in two ways.
  Json answer = save({{"session_days", 0},
                      {"folders", Json::array({{{"name", ""}, {"path", " " + photos_ + " "},
                                                {"emails", {" Ann@Example.COM", "ann@example.com", "bob@example.com"}}},
                                               {{"name", "Docs"}, {"path", shared_}, {"emails", nullptr}}})}});
  const Json& cfg = answer["config"];
  EXPECT_EQ(cfg["session_days"], 183);
  ASSERT_EQ(cfg["folders"].size(), 2u);
  const Json& first = cfg["folders"][0];
  // The ID is made on saving and cannot be predicted, so only its form is checked.
  EXPECT_TRUE(validFolderID(first["id"].get<std::string>())) << first["id"];
  // The name is taken from the last part of the path.
  EXPECT_EQ(first["name"], "photos");
  EXPECT_EQ(first["path"], photos_);
  EXPECT_EQ(first["emails"], Json({"ann@example.com", "bob@example.com"}));
  // null is stored as an empty array, so a reader of the answer finds a list in both folders.
  EXPECT_EQ(cfg["folders"][1]["emails"], Json::array());
  EXPECT_EQ(answer["max_days"], 183);
  EXPECT_TRUE(logSink_->contains("protected folders changed from the settings page"));
  EXPECT_TRUE(logSink_->contains("folders=2"));

  // What was answered is what is on disk and what a reload shows.
  auto onDisk = decodeProtectedConfig(tmp_.read("settings/protected.json"));
  ASSERT_TRUE(onDisk);
  ASSERT_EQ(onDisk->folders.size(), 2u);
  EXPECT_EQ(onDisk->folders[0].id, first["id"]);
  EXPECT_EQ(parse(call("GET", "/api/protected?key=" + kKey)), answer);

  // Sending the answer back unchanged is accepted and keeps the IDs.
  Json again = save(cfg);
  // Tidying an already tidy list changes nothing; new IDs on each save would break this
  // comparison.
  EXPECT_EQ(again, answer);
}

// An address keeps its sessions as long as one folder still lists it; when the last grant goes, a
// save ends all its sessions.
TEST_F(ProtectedRoutesTest, SaveSignsOutTheAddressesNoLongerGranted) {
  save({{"folders", Json::array({{{"path", shared_}, {"emails", {"ann@example.com", "bob@example.com"}}},
                                 {{"path", photos_}, {"emails", {"bob@example.com", "cy@example.com"}}}})}});
  // Ann gets two sessions with different device keys, to show that losing the grant ends both and
  // not just one.
  ASSERT_TRUE(sessions_->Create("ann@example.com", deviceKey('a'), "192.0.2.1"));
  ASSERT_TRUE(sessions_->Create("ann@example.com", deviceKey('b'), "192.0.2.2"));
  ASSERT_TRUE(sessions_->Create("bob@example.com", deviceKey('c'), "192.0.2.3"));
  ASSERT_TRUE(sessions_->Create("cy@example.com", deviceKey('d'), ""));
  // Edits the list as the server returned it, so the folders keep their IDs and the save counts as
  // a change to them, not as new folders.
  Json cfg = parse(call("GET", "/api/protected"))["config"];

  // Ann leaves the first folder (her only one); Bob leaves the first but
  // keeps the second.
  cfg["folders"][0]["emails"] = Json::array();
  save(cfg);
  // Of four sessions two remain: both of Ann's are gone, while Bob is still granted the second
  // folder and Cy was never touched.
  EXPECT_EQ(signedInEmails(), (std::vector<std::string>{"bob@example.com", "cy@example.com"}));
  // The file too: a restart does not bring Ann back.
  auto reopened = Sessions::OpenSessions(data_, [] { return 30; }, Logger::discard());
  EXPECT_EQ(reopened->List().size(), 2u);

  // The list the page shows: newest use first, the IP left out when unknown.
  auto list = parse(call("GET", "/api/protected/sessions"));
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    EXPECT_EQ(s["id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(parseRFC3339(s["created"].get<std::string>()));
    auto used = parseRFC3339(s["used"].get<std::string>());
    auto expires = parseRFC3339(s["expires"].get<std::string>());
    ASSERT_TRUE(used && expires);
    // The expiry runs from the last use. The period is 183 days because the saved list gave no
    // session_days.
    EXPECT_EQ(*expires - *used, std::chrono::hours(24 * 183));
    if (s["email"] == "cy@example.com") {
      EXPECT_FALSE(s.contains("ip"));
    }
    if (s["email"] == "bob@example.com") {
      EXPECT_EQ(s["ip"], "192.0.2.3");
    }
  }

  // Taking everyone off the lists signs everyone out.
  save({{"folders", Json::array()}});
  // With no folders left no address is granted anything, so the same rule ends the remaining
  // sessions.
  EXPECT_TRUE(sessions_->List().empty());
  EXPECT_EQ(parse(call("GET", "/api/protected/sessions")), Json::array());
}

// Covers how the route chooses what to end: "all" goes before an address, and an address before an
// ID. A request that names nothing is refused, while one that matches nobody succeeds with a count
// of 0.
TEST_F(ProtectedRoutesTest, SignOut) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;             // the whole body without its line feed
    std::vector<std::string> left;  // addresses still signed in, sorted
  };
  // Seeded before every case: two browsers for Ann, one each for Bob and Cy.
  const Case cases[] = {
      {"nothing given", "{}", 400, "nothing to sign out", {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"empty values", R"({"id":"","email":"","all":false})", 400, "nothing to sign out",
       {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      // White space is no address, and certainly not everyone.
      {"an address of spaces", R"({"email":"   "})", 400, "nothing to sign out",
       {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"not JSON", "{", 400, "bad request", {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"a wrong type", R"({"all":"yes"})", 400, "bad request",
       {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"one address, written loosely", R"({"email":"  ANN@example.com "})", 200, R"({"ended":2})",
       {"bob@example.com", "cy@example.com"}},
      {"an address nobody uses", R"({"email":"dee@example.com"})", 200, R"({"ended":0})",
       {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"an unknown id", R"({"id":"00000000000000000000000000000000"})", 200, R"({"ended":0})",
       {"ann@example.com", "ann@example.com", "bob@example.com", "cy@example.com"}},
      {"everyone", R"({"all":true,"email":"bob@example.com"})", 200, R"({"ended":4})", {}},
      {"the address wins over the id", R"({"email":"cy@example.com","id":"x"})", 200, R"({"ended":1})",
       {"ann@example.com", "ann@example.com", "bob@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the four sessions created next are the only ones
    // and the expected counts hold.
    sessions_->EndEmail("");
    for (auto [email, browser] : {std::pair{"ann@example.com", 'a'}, {"ann@example.com", 'b'},
                                  {"bob@example.com", 'c'}, {"cy@example.com", 'd'}})
      ASSERT_TRUE(sessions_->Create(email, deviceKey(browser), "192.0.2.9"));
    auto res = call("POST", "/api/protected/signout", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyText(res), c.answer + "\n");
    // Duplicates stay in: Ann's two sessions must both be listed when a case leaves her alone.
    std::vector<std::string> left;
    for (const auto& s : sessions_->List()) left.push_back(s.Email);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }

  // One session by its id, as the account's own sign-out would.
  sessions_->EndEmail("");
  // The table cannot hold a matching ID, because IDs exist only once Create has returned; hence
  // this separate check.
  auto one = sessions_->Create("ann@example.com", deviceKey('a'), "");
  ASSERT_TRUE(one);
  auto res = call("POST", "/api/protected/signout", Json({{"id", one->ID}}).dump());
  EXPECT_EQ(bodyText(res), "{\"ended\":1}\n");
  EXPECT_TRUE(sessions_->List().empty());
  EXPECT_TRUE(logSink_->contains("visitors signed out from the settings page"));
  EXPECT_TRUE(logSink_->contains("sessions=1"));

  // Nobody signed in: "all" ends nothing and says so.
  res = call("POST", "/api/protected/signout", R"({"all":true})");
  // Still 200, unlike the 400 for an empty request: the request was clear, there was just nothing
  // to end.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyText(res), "{\"ended\":0}\n");
}

TEST_F(ProtectedRoutesTest, WithoutTheObjects) {
  auto bare = makeServer(false);
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    bool key;
    int status;
    std::string text;
  };
  // The body "{" is broken on purpose. Parsed too early it would give 400, so 401 and 503 prove
  // that the key and the object are checked before it. The session list differs from the other
  // routes: it answers with an empty array instead of 503.
  const Case cases[] = {
      // The key first, then the object, then the body.
      {"POST", "/api/protected", "{", false, 401, "missing or wrong key\n"},
      {"POST", "/api/protected", "{", true, 503, "protected folders are not available\n"},
      {"GET", "/api/protected", "", true, 503, "protected folders are not available\n"},
      {"GET", "/api/protected/sessions", "", true, 200, "[]\n"},
      {"POST", "/api/protected/signout", "{", false, 401, "missing or wrong key\n"},
      {"POST", "/api/protected/signout", "{", true, 503, "sessions are not available\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = call(*bare, c.method, c.target, c.body, c.key);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(bodyText(res), c.text);
  }
}

// Checks the folder dialog route for a chosen folder, for no folder, and for a dialog already
// opened through the other pick route.
TEST_F(ProtectedRoutesTest, FolderDialogOpensWithoutAStartAndSharesTheFlag) {
  system_->answer = {photos_, false, ""};
  auto res = call("POST", "/api/protected/pick-folder");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(parse(res), Json({{"path", photos_}}));
  // Exactly one dialog was opened, and it was given no starting folder.
  EXPECT_EQ(system_->picksSoFar(), std::vector<std::string>{""});
  // Chosen is not applied.
  EXPECT_TRUE(folders_->Config().folders.empty());

  system_->answer = {"", true, ""};
  // When no folder comes back the answer is 204, which has no body and is not an error status.
  EXPECT_EQ(call("POST", "/api/protected/pick-folder").status, 204);

  // Keeps the next dialog open until release(), so the second request is sure to arrive while the
  // first is still waiting.
  system_->hold();
  // Needs its own thread, because this call blocks in the dialog; a deferred launch would not
  // start before get(). It uses the general route, so the 409 below shows that both routes share
  // one flag.
  auto open = std::async(std::launch::async, [&] { return call("POST", "/api/pick-folder"); });
  // Waits until the dialog is really open; without this the second request could get there first.
  ASSERT_TRUE(system_->waitOpen(10s));
  res = call("POST", "/api/protected/pick-folder");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(bodyText(res), "a folder dialog is already open\n");
  // Must come before get(), which would otherwise wait for a dialog that never closes.
  system_->release();
  open.get();
}

}  // namespace
}  // namespace ambrel
