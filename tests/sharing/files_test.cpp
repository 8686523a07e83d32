/*
 * Runs the handler of the files channel against a fake channel and real files in a temporary
 * directory. SetUp builds the folders, sessions and server and starts serving; ask then delivers
 * one JSON request and collects what comes back. The test and the server share the auth object, so
 * signIn, EndEmail and a new Save change a visitor's rights while the channel stays open. A test
 * that needs another listing limit or a fresh channel calls TearDown and then SetUp itself.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "sharing/image_codec.h"
#include "sharing/thumbs.h"
#include "sharing/visitor_server.h"
#include "sharing_fixtures.h"
#include "support/test_support.h"
#include "visits/fakes.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::TempDir;
using testing::waitFor;

json::Json parse(const std::string& s) { return *json::decode(s, 1 << 22); }

// v and type are set directly; the rest goes through putNonEmpty and putNonZero, so arguments left
// at their defaults stay out of the request.
std::string req(const std::string& type, const std::string& folder = "", const std::string& path = "",
                int64_t offset = 0, int64_t length = 0) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["type"] = type;
  json::putNonEmpty(j, "folder", folder);
  json::putNonEmpty(j, "path", path);
  json::putNonZero(j, "offset", offset);
  json::putNonZero(j, "length", length);
  return json::encode(j);
}

// ann may open Shared and bo may open Other, which gives a signed-in ann a real folder id that is
// not hers to try.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"settings", "shared", "shared/sub", "other", "outside"}) ::mkdir(tmp.sub(d).c_str(), 0700);
    tmp.write("shared/b.txt", std::string(1000, 'b'));
    tmp.write("shared/A.txt", "alpha");
    tmp.write("shared/empty.txt", "");
    tmp.write("shared/.hidden", "secret");
    tmp.write("shared/AGENTS.md", "rules");
    tmp.write("shared/sub/deep.bin", "deep");
    tmp.write("outside/secret.txt", "outside");
    tmp.write("other/theirs.txt", "theirs");
    ::symlink(tmp.sub("outside").c_str(), tmp.sub("shared/link-out").c_str());
    ::symlink(tmp.sub("outside/secret.txt").c_str(), tmp.sub("shared/secret-link.txt").c_str());

    folders = Protected::OpenProtected(tmp.sub("settings"), {}, {}, Logger::discard());
    auto saved = folders->Save(30, {{"", "Shared", tmp.sub("shared"), {"ann@example.com"}},
                                    {"", "Other", tmp.sub("other"), {"bo@example.com"}}});
    ASSERT_TRUE(saved);
    shared = saved->folders[0].id;
    other = saved->folders[1].id;
    sessions = Sessions::OpenSessions(tmp.sub("settings"), [] { return 30; }, Logger::discard());
    thumbs = Thumbs::NewThumbs(tmp.sub("settings"), Logger::discard(), false);
    VisitorServer::Deps d;
    d.folders = folders;
    d.sessions = sessions;
    d.thumbs = thumbs;
    d.nodeID = [] { return std::string("abcd2345"); };
    d.log = Logger::discard();
    d.maxListingMessage = maxListing;
    server = std::make_shared<VisitorServer>(d);
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    cancelAll = cancel;
    dc = std::make_shared<FakeChannel>(kFilesLabel);
    serveFilesChannel(ctx, dc, server, auth, stats, Logger(sink), tasks);
  }
  // Cancels first and waits second: waiting first could hang on work that ends with ctx. After it
  // returns, SetUp may start a new channel in the same test.
  void TearDown() override {
    cancelAll();
    tasks.wait();
  }
  // Skips the account channel: the session is created directly and its id put into auth, under the
  // lock shared with the server's side.
  void signIn(const std::string& email = "ann@example.com") {
    std::string k(65, '\x04');
    auto s = sessions->Create(email, k, "");
    ASSERT_TRUE(s);
    std::lock_guard lock(auth->mu);
    auth->session = s->ID;
    auth->email = email;
  }
  // Sends one request; waits for an error, a listing/folders answer, or a done.
  std::vector<FakeChannel::Sent> ask(const std::string& text) {
    size_t n = dc->sent().size();
    dc->deliver(text);
    std::vector<FakeChannel::Sent> out;
    EXPECT_TRUE(waitFor(
        [&] {
          auto all = dc->sent();
          for (size_t i = n; i < all.size(); ++i) {
            if (all[i].binary) continue;
            auto t = parse(all[i].data).value("type", "");
            if (t != "head") {
              // Reached by the first text message other than head: an error, a listing or the
              // folders at once, or the done that follows a download's chunks. Binary chunks are
              // passed over above.
              out.assign(all.begin() + n, all.end());
              return true;
            }
          }
          // A channel closed without an answer ends the wait too and leaves out empty.
          return dc->closed();
        },
        5s));
    return out;
  }
  json::Json askJson(const std::string& text) {
    auto got = ask(text);
    return got.empty() ? json::Json() : parse(got.front().data);
  }
  static void expectError(const json::Json& j, int status, const std::string& code, const std::string& what = "") {
    EXPECT_EQ(j.value("type", ""), "error") << what << " " << j.dump();
    EXPECT_EQ(j.value("status", 0), status) << what;
    EXPECT_EQ(j.value("code", ""), code) << what;
  }

  // Copied into the server's settings by SetUp, so a new value needs TearDown and SetUp to take
  // effect.
  size_t maxListing = 262144;
  TempDir tmp;
  std::string shared, other;
  std::shared_ptr<Protected> folders;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Thumbs> thumbs;
  std::shared_ptr<VisitorServer> server;
  std::shared_ptr<VisitorAuth> auth = std::make_shared<VisitorAuth>();
  std::shared_ptr<VisitStats> stats = std::make_shared<VisitStats>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<FakeChannel> dc;
  ContextPtr ctx;
  CancelFn cancelAll;
  TaskGroup tasks;
};

TEST_F(FilesTest, SignInIsCheckedAtEveryRequest) {
  expectError(askJson(req("folders")), 401, "sign-in", "before sign-in");
  signIn();
  auto f = askJson(req("folders"));
  // Comparing the whole text also shows that Other is not named and that neither path nor
  // addresses are given out.
  EXPECT_EQ(f.dump(), R"({"v":1,"type":"folders","folders":[{"id":")" + shared + R"(","name":"Shared"}]})");
  EXPECT_EQ(askJson(req("list", shared, "/")).value("type", ""), "listing");
  // The owner signs the visitor out: the open channel loses access at once.
  sessions->EndEmail("ann@example.com");
  expectError(askJson(req("list", shared, "/")), 401, "sign-in", "after the session ended");
  {
    std::lock_guard lock(auth->mu);
    // The refused request also cleared the session id, which is why the next step signs in again.
    EXPECT_TRUE(auth->session.empty());
  }

  // The owner stops sharing the folder with the address.
  signIn();
  // Passing the id keeps it the same folder with a new list. ann is now on no list at all and gets
  // 401; with another folder left to her, a folder that is not hers answers 404.
  ASSERT_TRUE(folders->Save(30, {{shared, "Shared", tmp.sub("shared"), {"someone@example.com"}}}));
  expectError(askJson(req("get", shared, "/A.txt")), 401, "sign-in", "after unsharing");
  EXPECT_FALSE(dc->closed());
}

TEST_F(FilesTest, ListingShowsFoldersFirstAndHidesWhatIsNeverServed) {
  signIn();
  auto j = askJson(req("list", shared, "/"));
  ASSERT_EQ(j.value("type", ""), "listing");
  EXPECT_EQ(j["folder"], shared);
  EXPECT_EQ(j["path"], "/");
  EXPECT_FALSE(j.contains("truncated"));
  std::vector<std::string> names;
  for (const auto& e : j["entries"]) names.push_back(e["name"]);
  // sub leads although its name sorts last. Missing are .hidden, AGENTS.md and both links that
  // lead outside.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "A.txt", "b.txt", "empty.txt"}));
  EXPECT_EQ(j["entries"][0]["dir"], true);
  EXPECT_FALSE(j["entries"][0].contains("size"));
  EXPECT_EQ(j["entries"][2]["size"], 1000);
  // Index 3 is empty.txt: a size of zero is left out, so a file entry without size is an empty
  // one.
  EXPECT_FALSE(j["entries"][3].contains("size"));
  EXPECT_FALSE(j["entries"][1].contains("dir"));
  EXPECT_TRUE(j["entries"][1]["mtime"].is_number_integer());

  auto sub = askJson(req("list", shared, "/sub/"));
  ASSERT_EQ(sub["entries"].size(), 1u);
  EXPECT_EQ(sub["path"], "/sub/");
  // The statistics drop the slash that the request had after sub, while the listing echoes it; the
  // folder itself keeps its slash.
  EXPECT_EQ(stats->PathList(), (std::vector<std::string>{"(protected) Shared/", "(protected) Shared/sub"}));
}

TEST_F(FilesTest, ListingStopsAtTenThousandEntries) {
  TearDown();
  maxListing = 8 << 20;  // a browser that takes large messages: the count rule alone applies
  SetUp();
  ::mkdir(tmp.sub("shared/many").c_str(), 0700);
  for (int i = 0; i < 10001; ++i) {
    std::string p = tmp.sub("shared/many/f" + std::to_string(i));
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
  }
  signIn();
  auto j = askJson(req("list", shared, "/many"));
  EXPECT_EQ(j["entries"].size(), 10000u);
  EXPECT_EQ(j["truncated"], true);
}

TEST_F(FilesTest, ListingFitsTheVisitorsLargestMessage) {
  TearDown();
  maxListing = 400;
  SetUp();
  ::mkdir(tmp.sub("shared/many").c_str(), 0700);
  // The numbers run from 100 to 149, so name order equals numeric order. A name is 28 characters,
  // and 50 of them take 1400 bytes, well over the 400 allowed.
  for (int i = 0; i < 50; ++i) tmp.write("shared/many/file-with-a-longish-name-" + std::to_string(100 + i), "x");
  signIn();
  auto got = ask(req("list", shared, "/many"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(got[0].data.size(), 400u);
  auto j = parse(got[0].data);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_GT(j["entries"].size(), 0u);
  EXPECT_LT(j["entries"].size(), 50u);
  EXPECT_EQ(j["entries"][0]["name"], "file-with-a-longish-name-100");  // the first in sorted order are kept
}

TEST_F(FilesTest, GetWholeFilesAndRanges) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content.push_back(char('a' + i % 26));
  tmp.write("shared/k.txt", content);
  signIn();
  struct Case {
    int64_t offset, length;
    int status;
    int64_t wantOffset, wantLength;
  };
  // A length of 0 means up to the end: from 999 that is 1000 - 999 = 1 byte. A length past the end
  // is cut, so 500 from offset 900 becomes 100 bytes. Offset and length both 0 are a plain
  // download with 200; the others are ranges with 206.
  for (const auto& c : std::vector<Case>{{0, 0, 200, 0, 1000}, {900, 500, 206, 900, 100}, {0, 10, 206, 0, 10},
                                         {999, 0, 206, 999, 1}}) {
    auto got = ask(req("get", shared, "/k.txt", c.offset, c.length));
    ASSERT_GE(got.size(), 2u);
    auto head = parse(got.front().data);
    EXPECT_EQ(head["type"], "head");
    EXPECT_EQ(head["status"], c.status) << c.offset;
    EXPECT_EQ(head["size"], 1000);
    EXPECT_EQ(head["offset"], c.wantOffset);
    EXPECT_EQ(head["length"], c.wantLength);
    EXPECT_EQ(head["content_type"], "text/plain; charset=utf-8");
    std::string body;
    for (size_t i = 1; i + 1 < got.size(); ++i) {
      EXPECT_TRUE(got[i].binary);
      body += got[i].data;
    }
    EXPECT_EQ(body, content.substr(c.wantOffset, c.wantLength));
    EXPECT_EQ(got.back().data, R"({"v":1,"type":"done"})");
  }
  // A range download counts once.
  EXPECT_EQ(stats->PathList().size(), 2u);

  for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{{1000, 0}, {-1, 0}, {0, -5}, {2000, 1}})
    expectError(askJson(req("get", shared, "/k.txt", off, len)), 416, "bad", std::to_string(off));

  // Offset 0 equals the size here, yet a whole empty file is a 200 and not a 416, with no binary
  // message between head and done.
  auto empty = ask(req("get", shared, "/empty.txt"));
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(parse(empty[0].data)["status"], 200);
  EXPECT_EQ(parse(empty[0].data)["length"], 0);
  EXPECT_EQ(empty[1].data, R"({"v":1,"type":"done"})");
}

TEST_F(FilesTest, NothingOutsideTheFolderIsReached) {
  signIn();
  struct Case {
    const char* type;
    std::string folder;
    std::string path;
  };
  // Refusals share one answer, so a visitor cannot tell a missing file from a hidden one, another
  // person's folder or a path that leaves the folder. A path needs exactly one leading slash and
  // no backslash, AGENTS.md is matched in whatever case, and get on a folder, list on a file and
  // thumb on a text file count as not found too.
  std::vector<Case> cases = {
      {"get", shared, "/"},
      {"get", shared, "/sub/"},
      {"get", shared, "/sub"},
      {"get", shared, "/../outside/secret.txt"},
      {"get", shared, "/sub/../../outside/secret.txt"},
      {"get", shared, "/.hidden"},
      {"get", shared, "/AGENTS.md"},
      {"get", shared, "/agents.MD"},
      {"get", shared, "/link-out/secret.txt"},
      {"get", shared, "/secret-link.txt"},
      {"get", shared, "A.txt"},
      {"get", shared, "//A.txt"},
      {"get", shared, "/A.txt\\"},
      {"get", other, "/theirs.txt"},
      {"get", "", "/A.txt"},
      {"get", shared, "/missing.txt"},
      {"list", shared, "/link-out"},
      {"list", shared, "/A.txt"},
      {"list", shared, "/.."},
      {"list", other, "/"},
      {"thumb", shared, "/A.txt"},
      {"thumb", shared, "/../outside/x.jpg"},
  };
  for (const auto& c : cases)
    expectError(askJson(req(c.type, c.folder, c.path)), 404, "not-found", std::string(c.type) + " " + c.path);
  EXPECT_FALSE(dc->closed());
}

TEST_F(FilesTest, ThumbnailOfAPicture) {
  RgbImage img{40, 20, std::vector<uint8_t>(40 * 20 * 3, 90)};
  tmp.write("shared/pic.JPG", *encodeJpeg(img, 90));
  signIn();
  auto got = ask(req("thumb", shared, "/pic.JPG"));
  ASSERT_GE(got.size(), 3u);
  auto head = parse(got[0].data);
  EXPECT_EQ(head["content_type"], "image/jpeg");
  EXPECT_EQ(head["status"], 200);
  std::string body;
  for (size_t i = 1; i + 1 < got.size(); ++i) body += got[i].data;
  EXPECT_EQ(head["length"], body.size());
  // A picture already this small keeps its width; it is not enlarged.
  EXPECT_EQ(probeImage(body).width, 40);
  EXPECT_TRUE(stats->PathList().empty());  // thumbnails are not recorded
}

TEST_F(FilesTest, ProtocolViolationsCloseTheChannel) {
  struct Case {
    std::string data;
    bool binary;
    const char* log;
  };
  // The first two fail as messages, being binary or too long; the next two are JSON of the wrong
  // shape or field type; the last is well formed but has a type that is not known.
  for (const auto& c : std::vector<Case>{
           {"{}", true, "closing files channel: bad request message"},
           {req("list", shared, "/" + std::string(4100, 'a')), false, "closing files channel: bad request message"},
           {"[1,2]", false, "closing files channel: malformed request"},
           {R"({"v":1,"type":"list","offset":"x"})", false, "closing files channel: malformed request"},
           {R"({"v":1,"type":"delete"})", false, "closing files channel: unknown request type"},
       }) {
    TearDown();
    SetUp();
    signIn();
    dc->deliver(c.data, c.binary);
    EXPECT_TRUE(waitFor([&] { return dc->closed(); }, 5s)) << c.log;
    EXPECT_TRUE(sink->contains(c.log)) << sink->text();
  }
}

}  // namespace
}  // namespace ambrel
