/*
 * Calls the GET and POST snippet handlers directly, with no server between, on a real folder that
 * holds two pages. The fixture gives the routes callbacks that read its own members at call time,
 * so a test changes the node ID or the site and the next request sees it. One test runs a table of
 * requests in order over the same folder, and the other makes the folder unusable step by step.
 * Both compare status, body and headers, then look in the captured log for the line that reports
 * changed pages.
 */
#include "site/snippet_routes.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Joins what is logged into one string for the tests to search. The lock covers write alone; the
// tests read all directly, after the handlers have returned.
struct Lines : LogSink {
  std::mutex mu;
  std::string all;
  void write(std::string_view line) override {
    std::lock_guard lk(mu);
    all.append(line);
  }
};

class SnippetApi : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are initialised in the order declared, and this one calls
  // tmp.sub.
  std::string root = tmp.sub("public");
  std::shared_ptr<Site> site;
  std::string nodeID = "abcd2345";
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  SnippetRoutes routes;

  void SetUp() override {
    fs::create_directories(root);
    tmp.write("public/index.html", "<body>\n</body>\n");
    tmp.write("public/about.html", "<body><p>x</p></body>");
    site = *Site::open(root);
    // The lambda captures this, not a copy of the ID, so a new nodeID counts from the next request
    // on.
    routes.kinds = snippetKinds("https://ambrel.example", [this] { return nodeID; });
    routes.currentSite = [this] { return site; };
    routes.keyMatches = [](std::string_view k) { return k == "the-key"; };
    routes.log = Logger(lines);
  }

  // The fields are filled in the order key, query, body. get leaves the key empty and still
  // expects 200, so a status request needs no key.
  static SnippetApiRequest post(std::string body, std::string key = "the-key") {
    return SnippetApiRequest{std::move(key), "", std::move(body)};
  }
  static SnippetApiRequest get(std::string query) { return SnippetApiRequest{"", std::move(query), ""}; }
};

struct Want {
  int status;
  std::string body;
};

// Want holds the body without the line end that each answer must carry. A 200 must be JSON that
// isn't cached; other answers must be plain text with nosniff set.
void expectAnswer(const SnippetApiAnswer& a, const Want& w) {
  EXPECT_EQ(a.status, w.status);
  EXPECT_EQ(a.body, w.body + "\n");
  if (a.status == 200) {
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(a.cacheControl, "no-store");
  } else {
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(a.nosniff);
  }
}

TEST_F(SnippetApi, Answers) {
  const std::string notReady = "your address isn't ready yet: try again once Ambrel Node has connected";
  struct Case {
    const char* name;
    bool isPost;
    SnippetApiRequest req;
    std::string nodeID;
    Want want;
  };
  // The rows depend on their order: insert raises "with" from 0 to 2, the status row after it
  // expects that 2, and remove brings it back to 0. An empty node ID gives 409 for chat but 200
  // for account. The padded body has 40 + 4096 + 2 = 4138 bytes, just over the limit in its name.
  std::vector<Case> cases = {
      {"status", false, get("kind=chat"), "abcd2345", {200, R"({"pages":2,"with":0,"floating":0})"}},
      {"status, kind among other parameters", false, get("key=k&kind=%61ccount"), "", {200, R"({"pages":2,"with":0,"floating":0})"}},
      {"status of an unknown kind", false, get("kind=chatx"), "abcd2345", {400, "unknown snippet"}},
      {"status without a kind", false, get(""), "abcd2345", {400, "unknown snippet"}},
      {"status before the address is known", false, get("kind=chat"), "", {409, notReady}},
      {"no key", true, post(R"({"kind":"chat","action":"insert"})", ""), "abcd2345", {401, "missing or wrong key"}},
      {"wrong key", true, post(R"({"kind":"chat","action":"insert"})", "other"), "abcd2345", {401, "missing or wrong key"}},
      {"key checked before the body", true, post("not json", "other"), "abcd2345", {401, "missing or wrong key"}},
      {"not JSON", true, post("{"), "abcd2345", {400, "bad request"}},
      {"not an object", true, post(R"(["chat","insert"])"), "abcd2345", {400, "bad request"}},
      {"a kind of the wrong type", true, post(R"({"kind":1,"action":"insert"})"), "abcd2345", {400, "bad request"}},
      {"longer than 4096 bytes", true,
       post(R"({"kind":"chat","action":"insert","pad":")" + std::string(4096, 'x') + "\"}"), "abcd2345",
       {400, "bad request"}},
      {"unknown kind", true, post(R"({"kind":"banner","action":"insert"})"), "abcd2345", {400, "unknown snippet"}},
      {"unavailable kind", true, post(R"({"kind":"chat","action":"insert"})"), "", {409, notReady}},
      {"unknown action", true, post(R"({"kind":"chat","action":"toggle"})"), "abcd2345", {400, "unknown action"}},
      {"remove with nothing to remove", true, post(R"({"kind":"chat","action":"remove"})"), "abcd2345",
       {200, R"({"changed":[],"pages":2,"with":0,"floating":0})"}},
      {"insert", true, post(R"({"kind":"chat","action":"insert","extra":true})"), "abcd2345",
       {200, R"({"changed":["about.html","index.html"],"pages":2,"with":2,"floating":2})"}},
      {"status after insert", false, get("kind=chat"), "abcd2345", {200, R"({"pages":2,"with":2,"floating":2})"}},
      {"the other kind is apart", false, get("kind=account"), "abcd2345", {200, R"({"pages":2,"with":0,"floating":0})"}},
      {"remove", true, post(R"({"KIND":"chat","action":"remove"})"), "abcd2345",
       {200, R"({"changed":["about.html","index.html"],"pages":2,"with":0,"floating":0})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the handler runs, because the kinds ask for the ID during the request.
    nodeID = c.nodeID;
    expectAnswer(c.isPost ? handleSnippetPost(routes, c.req) : handleSnippetGet(routes, c.req), c.want);
  }
  // An insert followed by a remove must give the page back byte for byte, line ends included.
  EXPECT_EQ(tmp.read("public/index.html"), "<body>\n</body>\n");
  EXPECT_NE(lines->all.find(R"(msg="pages changed" snippet=chat action=insert pages=2 failed=0)"), std::string::npos)
      << lines->all;
}

TEST_F(SnippetApi, FolderFailures) {
  // More pages than may be changed at once: the refusal's own text.
  for (int i = 0; i < 5000; ++i) tmp.write("public/many/" + std::to_string(i) + ".htm", "");
  // 5000 empty .htm files and the two pages from SetUp make 5002, so .htm files must count as
  // pages too.
  expectAnswer(handleSnippetPost(routes, post(R"({"kind":"account","action":"insert"})")),
               {409, "the folder has too many pages to change at once"});
  expectAnswer(handleSnippetGet(routes, get("kind=account")),
               {409, "the folder has too many pages to change at once"});
  // With these files left in place, the later 409s could come from the page count instead of the
  // closed folder.
  fs::remove_all(root + "/many");

  // No folder, or a closed one: one sentence, whatever the cause.
  ASSERT_TRUE(site->Close());
  expectAnswer(handleSnippetGet(routes, get("kind=chat")), {409, "the public folder can't be read right now"});
  // currentSite returns this member, so the next request gets a null site instead of a closed one.
  site = nullptr;
  expectAnswer(handleSnippetPost(routes, post(R"({"kind":"chat","action":"insert"})")),
               {409, "the public folder can't be read right now"});
  // Each request in this test was refused, so no change may have been logged.
  EXPECT_EQ(lines->all.find("pages changed"), std::string::npos);
}

}  // namespace
}  // namespace ambrel
