/*
 * Checks the local preview server over real HTTP connections, plus the lookup of content types by
 * extension. The fixture writes a small public folder, opens it with OpenPublicFolder and starts
 * the preview on a free loopback port; tests then send raw request text and look at status,
 * headers and body. They cover file serving, ranges and conditional requests, the notice for a
 * missing homepage, and the Host names that are answered. The tests outside the fixture start
 * their own preview where they need another opener, such as one that withholds folders.
 */
#include "site/preview.h"
#include "net/content_types.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "site/folder.h"
#include "site/withheld.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::RawConn;
using testing::rawRequest;
using testing::TempDir;

// Requests name the server by "{HOST}", replaced with its address when sent.
std::string get(const std::string& path, const std::string& extra = "") {
  // The extra text must be whole header lines, each ending in CRLF, because the blank line that
  // ends the request follows directly.
  return "GET " + path + " HTTP/1.1\r\nHost: {HOST}\r\n" + extra + "\r\n";
}

std::string withHost(std::string r, const std::string& host) {
  // The 6 is the length of "{HOST}". The search starts over after each replacement, so the host
  // text must not contain the placeholder itself.
  for (size_t k; (k = r.find("{HOST}")) != std::string::npos;) r.replace(k, 6, host);
  return r;
}

// Holds one running preview per test. Tests may change the files or the folder under it, as the
// server reads them when a request comes in.
class PreviewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string hundred;
    // Byte i is the letter 'a' + i % 26, so range results can be worked out: byte 97 is 't' (97 -
    // 78 = 19), and the file ends in "tuv".
    for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
    tmp_.write("pub/index.html", "<h1>home</h1>");
    tmp_.write("pub/file.txt", hundred);
    tmp_.write("pub/sub/index.html", "sub home");
    tmp_.write("pub/.env", "SECRET=1");
    tmp_.write("pub/AGENTS.md", "rules");
    tmp_.write("pub/data.unknownext", "x");
    tmp_.write("pub/empty.txt", "");
    // A fixed modification time, so conditional requests can name it.
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes(tmp_.sub("pub/file.txt").c_str(), tv);
    // Written so that the data folder exists when OpenPublicFolder is given its path.
    tmp_.write("data/.keep", "");
    auto f = OpenPublicFolder(tmp_.sub("pub"), tmp_.sub("data"));
    ASSERT_TRUE(f);
    folder_ = *f;
    sink_ = std::make_shared<MemorySink>();
    // Port 0 lets the system choose a free port, so tests can run side by side. The real one is
    // read from Addr().
    auto p = StartPreview("127.0.0.1:0", folder_, Logger(sink_));
    ASSERT_TRUE(p) << p.error().message();
    preview_ = std::move(*p);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp still leads to TearDown, so preview_ may be null here.
    if (preview_) preview_->Close();
  }
  // The head flag is for HEAD requests, whose answer names a length but carries no body to wait
  // for.
  testing::RawResponse req(const std::string& r, bool head = false) {
    return rawRequest(preview_->Addr(), withHost(r, preview_->Addr()), head);
  }

  // Declared first and so destroyed last: the files outlive the folder and the preview that use
  // them.
  TempDir tmp_;
  std::shared_ptr<Folder> folder_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Preview> preview_;
};

TEST_F(PreviewFixture, ServesFilesWithTypeAndValidators) {
  auto r = req(get("/file.txt"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // This is second 1700000000, the modification time given to the file in SetUp.
  EXPECT_EQ(r.header("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  // No entity tag is sent, so the date is the sole validator. The If-None-Match and If-Match
  // checks further down rest on this.
  EXPECT_EQ(r.header("ETag"), "");

  r = req(get("/sub/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "sub home");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");

  r = req(get("/data.unknownext"));
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");

  r = req(get("/empty.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");

  // HEAD gives the length that GET would send, although no body follows.
  r = req("HEAD /file.txt HTTP/1.1\r\nHost: {HOST}\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "100");
}

// Hidden and missing paths get the same answer, so a visitor cannot tell that .env exists. The
// check applies to the decoded path: %2e is a dot, %5c a backslash and %00 a zero byte. The path
// "//file.txt" is not folded into "/file.txt", which does exist.
TEST_F(PreviewFixture, HiddenAndMissingAreThePlainNotFound) {
  for (std::string p : {"/.env", "/AGENTS.md", "/agents.md", "/missing.html", "/%2eenv", "/sub/../.env",
                        "/a%5cb", "/x%00y", "//file.txt"}) {
    auto r = req(get(p));
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found\n") << p;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << p;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << p;
  }
}

TEST_F(PreviewFixture, OnlyGetAndHead) {
  // The path "/" has a homepage here, so the 405 comes from the method and not from a missing
  // file.
  for (std::string m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto r = req(m + " / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD");
    EXPECT_EQ(r.body, "method not allowed\n");
  }
}

TEST_F(PreviewFixture, RangesAndConditionalRequests) {
  // Both ends are included: 0-9 is ten bytes.
  auto r = req(get("/file.txt", "Range: bytes=0-9\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "abcdefghij");
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-9/100");

  // A range without a start counts from the end: the last three bytes, 97 to 99.
  r = req(get("/file.txt", "Range: bytes=-3\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "tuv");

  r = req(get("/file.txt", "Range: bytes=98-\r\n"));
  EXPECT_EQ(r.body, "uv");

  // The start lies beyond the last byte, so nothing can be sent. The answer names the full size,
  // which lets a client ask again properly.
  r = req(get("/file.txt", "Range: bytes=200-300\r\n"));
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.header("Content-Range"), "bytes */100");

  r = req(get("/file.txt", "Range: bytes=5-2\r\n"));
  EXPECT_EQ(r.status, 416);

  // Two ranges come as a multipart body, in which the parts carry their own range and content
  // type. The boundary is not fixed, so just the start of the header is compared.
  r = req(get("/file.txt", "Range: bytes=0-1,4-5\r\n"));
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(r.body.find("Content-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"),
            std::string::npos);
  EXPECT_NE(r.body.find("Content-Range: bytes 4-5/100\r\n"), std::string::npos);

  // More bytes asked for than the file has: the whole file.
  r = req(get("/file.txt", "Range: bytes=0-80,10-90\r\n"));
  // Each of the two ranges is 81 bytes long, 162 together against 100 in the file.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100u);

  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  // A time equal to the file's counts as not modified. One second earlier, in the next request,
  // gives the full file.
  r = req(get("/file.txt", "If-Modified-Since: " + lm + "\r\n"));
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("Last-Modified"), lm);
  r = req(get("/file.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n"));
  EXPECT_EQ(r.status, 200);
  r = req(get("/file.txt", "If-None-Match: *\r\n"));
  EXPECT_EQ(r.status, 304);
  r = req(get("/file.txt", "If-None-Match: \"abc\"\r\nIf-Modified-Since: " + lm + "\r\n"));
  EXPECT_EQ(r.status, 200);  // If-None-Match wins and no tag of ours matches
  // The file is newer than the given time, so the precondition fails.
  r = req(get("/file.txt", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n"));
  EXPECT_EQ(r.status, 412);
  r = req(get("/file.txt", "If-Match: \"x\"\r\n"));
  EXPECT_EQ(r.status, 412);
  // If-Range with the file's exact time lets the range through. With an older time the part could
  // belong to another version, so the whole file is sent with 200.
  r = req(get("/file.txt", "Range: bytes=0-1\r\nIf-Range: " + lm + "\r\n"));
  EXPECT_EQ(r.status, 206);
  r = req(get("/file.txt", "Range: bytes=0-1\r\nIf-Range: Mon, 13 Nov 2023 00:00:00 GMT\r\n"));
  EXPECT_EQ(r.status, 200);
}

// Without index.html the root answers with a page meant for the owner that names the served
// folder. The status stays 404 all the same.
TEST_F(PreviewFixture, NoticeForAFolderWithoutHomepage) {
  std::filesystem::remove(tmp_.sub("pub/index.html"));
  auto r = req(get("/"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.body.find("<title>No homepage yet</title>"), std::string::npos);
  EXPECT_NE(r.body.find("<code>" + tmp_.sub("pub") + "</code>"), std::string::npos);
  r = req("HEAD / HTTP/1.1\r\nHost: {HOST}\r\n\r\n", true);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Other paths get the visitors' plain answer; POST / is still 405.
  r = req(get("/missing.html"));
  EXPECT_EQ(r.body, "404 page not found\n");
  r = req("POST / HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status, 405);
  // Files the folder does hold are served.
  EXPECT_EQ(req(get("/sub/")).body, "sub home");
}

TEST_F(PreviewFixture, IndexThatIsADirectoryIs500) {
  // A folder that bears the name index.html exists but cannot be served as a page. That gives 500,
  // which sets it apart from a missing index.
  std::filesystem::create_directories(tmp_.sub("pub/weird/index.html"));
  auto r = req(get("/weird/"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");
}

// The preview shares the Folder object with the test, so Swap takes effect on the next request.
TEST_F(PreviewFixture, FolderSwitchNeedsNoRestart) {
  tmp_.write("other/index.html", "other home");
  ASSERT_TRUE(folder_->Swap(tmp_.sub("other")));
  EXPECT_EQ(req(get("/")).body, "other home");
}

// DNS rebinding: a page on another name that resolves to 127.0.0.1 reaches
// the same socket; only the names a browser here uses for the preview pass.
TEST_F(PreviewFixture, OnlyItsOwnLocalNamesAreAnswered) {
  // Takes what follows the last colon, which is the port.
  std::string port = preview_->Addr().substr(preview_->Addr().rfind(':') + 1);
  struct Case {
    std::string host;  // "-" for no Host header at all
    int want;
  };
  // The port has to match as well: "localhost" alone and "localhost:1" are refused, and so is a
  // name that merely starts with a permitted one.
  const std::vector<Case> cases = {
      {"localhost:" + port, 200},
      {"127.0.0.1:" + port, 200},
      {"[::1]:" + port, 200},
      {preview_->Addr(), 200},
      {"attacker.example:" + port, 403},
      {"attacker.example", 403},
      {"localhost", 403},
      {"localhost:1", 403},
      {"127.0.0.2:" + port, 403},
      {"127.0.0.1:" + port + ".attacker.example", 403},
      {"localhost.attacker.example:" + port, 403},
      {"LOCALHOST:" + port + "x", 403},
      {"", 403},
      {"-", 403},
  };
  std::filesystem::remove(tmp_.sub("pub/index.html"));  // the notice names the folder: it must not leak either
  for (const auto& c : cases) {
    for (std::string path : {"/file.txt", "/"}) {
      // HTTP/1.0 is used for the case without a Host header, since HTTP/1.1 requires one.
      std::string head = c.host == "-" ? "GET " + path + " HTTP/1.0\r\n\r\n"
                                       : "GET " + path + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
      auto r = req(head);
      // A permitted name gets 404 for "/", because the homepage was removed above. Refused names
      // get 403 for both paths.
      int want = c.want == 200 && path == "/" ? 404 : c.want;
      EXPECT_EQ(r.status, want) << c.host << " " << path;
      if (want == 403) {
        EXPECT_EQ(r.body, "forbidden\n") << c.host;
        EXPECT_EQ(r.body.find(tmp_.sub("pub")), std::string::npos);
      }
    }
  }
}

// The preview reads through the same withholding opener as the fetch
// channel: a protected folder inside the public folder, and links into it or
// to hidden names, are missing there too.
TEST(Preview, ServesWhatVisitorsGetWithheldFoldersAndHiddenLinksIncluded) {
  TempDir tmp;
  tmp.write("pub/index.html", "home");
  tmp.write("pub/page.html", "page");
  tmp.write("pub/private/secret.txt", "for one person");
  tmp.write("pub/private/index.html", "private home");
  tmp.write("pub/.git/config", "[core]");
  tmp.write("pub/AGENTS.md", "rules");
  // Link targets are relative and resolve from the folder that holds the link, here pub.
  std::filesystem::create_symlink("private/secret.txt", tmp.sub("pub/shortcut.txt"));
  std::filesystem::create_symlink(".git", tmp.sub("pub/notes"));
  std::filesystem::create_symlink("AGENTS.md", tmp.sub("pub/rules.md"));
  std::filesystem::create_symlink("page.html", tmp.sub("pub/alias.html"));
  tmp.write("data/.keep", "");
  auto folder = OpenPublicFolder(tmp.sub("pub"), tmp.sub("data"));
  ASSERT_TRUE(folder);
  auto withheld = std::make_shared<WithheldFolders>();
  WithheldFolders::Source source;
  // The version is constant and folders reports the same number through its argument, so the list
  // and its version agree throughout the test.
  source.version = [] { return uint64_t{1}; };
  source.folders = [&tmp](uint64_t& v) {
    v = 1;
    return std::vector<std::string>{tmp.sub("pub/private")};
  };
  withheld->setSource(std::move(source));
  // The opener wraps the plain folder, so the preview itself needs no knowledge of what is
  // withheld.
  auto p = StartPreview("127.0.0.1:0", std::make_shared<WithholdingOpener>(*folder, withheld), Logger::discard());
  ASSERT_TRUE(p) << p.error().message();
  const std::string addr = (*p)->Addr();
  struct Case {
    std::string path;
    int want;
  };
  const std::vector<Case> cases = {
      {"/page.html", 200},          {"/alias.html", 200},  {"/", 200},
      {"/private/secret.txt", 404}, {"/private/", 404},    {"/private", 404},
      {"/shortcut.txt", 404},       {"/notes/config", 404}, {"/rules.md", 404},
  };
  for (const auto& c : cases) {
    auto r = rawRequest(addr, withHost(get(c.path), addr));
    EXPECT_EQ(r.status, c.want) << c.path;
    // A withheld file gets the same body as a missing one, so the answer does not reveal that it
    // exists.
    if (c.want == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
    }
  }
}

TEST(Preview, NoticeEscapesTheFolderName) {
  // The name holds the five characters that matter in HTML, and the quotes come out in numeric
  // form. A folder name containing markup must show up as text.
  std::string page = noIndexNoticePage("/tmp/a<b>&'\"c");
  EXPECT_NE(page.find("<code>/tmp/a&lt;b&gt;&amp;&#39;&#34;c</code>"), std::string::npos);
  // Without a folder name the notice falls back to general words.
  EXPECT_NE(noIndexNoticePage("").find("the folder being served"), std::string::npos);
}

TEST(Preview, NoticeNamesTheFolderOnlyWhenTheOpenerTellsIt) {
  TempDir tmp;
  tmp.write("pub/a.txt", "a");
  auto site = Site::open(tmp.sub("pub"));
  ASSERT_TRUE(site);
  // A plain Site is passed instead of a Folder, and the notice then uses the general words. The
  // host name "localhost" is accepted as loopback too.
  auto p = StartPreview("localhost:0", *site, Logger::discard());
  ASSERT_TRUE(p) << p.error().message();
  auto r = rawRequest((*p)->Addr(), withHost(get("/"), (*p)->Addr()));
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("the folder being served"), std::string::npos);
}

TEST(Preview, RefusesNonLoopbackAndBusyAddresses) {
  TempDir tmp;
  auto site = Site::open(tmp.path());
  ASSERT_TRUE(site);
  for (std::string a : {"0.0.0.0:0", ":0", "192.0.2.1:0", "example.test:7465"}) {
    auto p = StartPreview(a, *site, Logger::discard());
    ASSERT_FALSE(p) << a;
    EXPECT_NE(p.error().message().find("is not loopback; the preview must stay local"), std::string::npos)
        << p.error().message();
  }
  auto first = StartPreview("127.0.0.1:0", *site, Logger::discard());
  ASSERT_TRUE(first);
  // The first preview is still listening on this port, so the second start has to fail with an
  // error instead of sharing it.
  auto second = StartPreview((*first)->Addr(), *site, Logger::discard());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos);
}

// The extension is compared without regard to case and taken from the last path part: in
// "dir.d/file" the dot belongs to the folder, so the file has no extension and gets the general
// binary type.
TEST(ContentType, ByExtension) {
  EXPECT_EQ(contentTypeFor("docs/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("a/PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(contentTypeFor("style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("x.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("Makefile"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("dir.d/file"), "application/octet-stream");
}

}  // namespace
}  // namespace ambrel
