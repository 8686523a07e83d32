#include "site/page_snippets.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

const std::string kChat = R"(<script src="https://ambrel.example/chat.js" data-node="abcd2345" defer></script>)";

PageSnippet chat() { return chatSnippet("https://ambrel.example/", "abcd2345"); }

// ---- the rewriter on single pages ----

TEST(SnippetInsert, PlacesTheTagByThePagesOwnLayout) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> want;
  };
  const std::string T = kChat;
  std::vector<Case> cases = {
      {"indented closing tag on its own line",
       "<html>\n<body>\n  <p>hi</p>\n  </body>\n</html>\n",
       "<html>\n<body>\n  <p>hi</p>\n  " + T + "\n  </body>\n</html>\n"},
      {"tab indentation kept",
       "<body>\n\t\t</body>\n", "<body>\n\t\t" + T + "\n\t\t</body>\n"},
      {"CRLF page gets CRLF",
       "<!DOCTYPE html>\r\n<body>\r\n    </body>\r\n</html>\r\n",
       "<!DOCTYPE html>\r\n<body>\r\n    " + T + "\r\n    </body>\r\n</html>\r\n"},
      {"one CRLF anywhere decides",
       "<body>\nx\r\n</body>\n", "<body>\nx\r\n" + T + "\r\n</body>\n"},
      {"closing tag after text on the same line",
       "<body><p>hi</p></body></html>", "<body><p>hi</p>" + T + "</body></html>"},
      {"the last closing body tag is the anchor",
       "<body>\n<pre></body></pre>\n</BODY >\n", "<body>\n<pre></body></pre>\n" + T + "\n</BODY >\n"},
      {"closing html tag when there is no closing body tag",
       "<html><p>x</p>\n</html>\n", "<html><p>x</p>\n" + T + "\n</html>\n"},
      {"no anchor, page ending in a line feed",
       "<body><p>fragment</p>\n", "<body><p>fragment</p>\n" + T + "\n"},
      {"no anchor, no final line feed",
       "<body><p>fragment</p>", "<body><p>fragment</p>\n" + T + "\n"},
      {"no anchor, CRLF page",
       "<body>\r\n<p>x</p>", "<body>\r\n<p>x</p>\r\n" + T + "\r\n"},
      {"closing tag at the very start", "</body>", T + "\n</body>"},
      {"already carries the floating tag", "<body>\n" + T + "\n</body>\n", std::nullopt},
      {"already carries an inline tag",
       "<body><script src='/x/chat.js' data-display=inline></script></body>", std::nullopt},
      {"a tag with a query counts", "<body><script src=\"//h/chat.js?v=2\"></script></body>", std::nullopt},
  };
  SnippetRewriter rw(chat());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rw.inserted(c.page), c.want);
  }
}

TEST(SnippetRemove, TakesFloatingTagsAndTheirLoneLines) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> want;  // nullopt: nothing to remove
  };
  const std::string T = kChat;
  const std::string inl = R"(<script src="https://h/chat.js" data-node="x" data-display="inline" defer></script>)";
  std::vector<Case> cases = {
      {"alone on its line: the line goes", "<body>\n  " + T + "  \n</body>\n", "<body>\n</body>\n"},
      {"alone on its CRLF line", "<body>\r\n\t" + T + "\r\n</body>\r\n", "<body>\r\n</body>\r\n"},
      {"alone on the last line without a line feed", "<body></body>\n" + T, "<body></body>\n"},
      {"sharing its line: only the tag", "<body><p>x</p>" + T + "</body>\n", "<body><p>x</p></body>\n"},
      {"text after it on the line", "<body>\n" + T + " <b>x</b>\n</body>", "<body>\n <b>x</b>\n</body>"},
      {"two lone lines in a row", "<body>\n" + T + "\n" + T + "\n</body>", "<body>\n</body>"},
      {"two on one line", "<body>\n" + T + T + "\n</body>", "<body>\n\n</body>"},
      {"inline tag stays, floating one goes", "<body>\n" + inl + "\n" + T + "\n</body>",
       "<body>\n" + inl + "\n</body>"},
      {"only an inline tag", "<body>\n" + inl + "\n</body>", std::nullopt},
      {"upper case, unquoted src, white space inside",
       "<body>\n<SCRIPT SRC=/a/chat.js DEFER>\n </SCRIPT >\n</body>", "<body>\n</body>"},
      {"src with a fragment", "<body><script src='/chat.js#x'></script></body>", "<body></body>"},
      {"the owner's chat.jsx", "<body><script src=\"/js/chat.jsx\"></script></body>", std::nullopt},
      {"the owner's chat.json.js", "<body><script src=\"/lib/chat.json.js\"></script></body>", std::nullopt},
      {"unquoted chat.jsx", "<body><script src=/js/chat.jsx defer></script></body>", std::nullopt},
      {"a script in a folder named chat.js", "<body><script src=\"/chat.js/x.js\"></script></body>", std::nullopt},
      {"a name that only ends in chat.js", "<body><script src=\"/mychat.js\"></script></body>", std::nullopt},
      {"a script with a body is the owner's", "<body><script src=\"/chat.js\">go()</script></body>", std::nullopt},
  };
  SnippetRewriter rw(chat());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rw.removed(c.page), c.want);
  }
}

TEST(SnippetRemove, SignInButtonFloatsOnlyWithItsButtonDisplay) {
  SnippetRewriter rw(accountSnippet());
  const std::string button = accountSnippet().Tag;
  const std::string headTag = R"(<script src="/.ambrel/auth.js"></script>)";
  std::string page = "<head>" + headTag + "</head><body>\n" + button + "\n</body>";
  EXPECT_EQ(rw.removed(page), "<head>" + headTag + "</head><body>\n</body>");
  PageSnippetStatus st;
  rw.count(page, st);
  EXPECT_EQ(st, (PageSnippetStatus{1, 1, 1}));
  PageSnippetStatus onlyHead;
  rw.count("<head>" + headTag + "</head>", onlyHead);
  EXPECT_EQ(onlyHead, (PageSnippetStatus{1, 1, 0}));
  EXPECT_EQ(rw.inserted("<body>" + headTag + "</body>"), std::nullopt);
}

TEST(SnippetKinds, ChatNeedsAnAddressAccountNever) {
  std::string id;
  auto kinds = snippetKinds("https://ambrel.example/", [&] { return id; });
  ASSERT_EQ(kinds.size(), 2u);
  auto early = kinds.at("chat")();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "your address isn't ready yet: try again once Ambrel Node has connected");
  id = "abcd2345";
  auto later = kinds.at("chat")();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Tag, kChat);
  EXPECT_EQ(later->Script, "chat.js");
  auto account = kinds.at("account")();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Tag, R"(<script src="/.ambrel/auth.js" data-display="button" defer></script>)");
}

// ---- whole folders ----

class SnippetFolder : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp.sub("public");
  std::shared_ptr<Site> site;

  void SetUp() override { fs::create_directories(root); }
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) {
    return tmp.write("public/" + rel, content, mode);
  }
  std::string read(const std::string& rel) { return tmp.read("public/" + rel); }
  const Site& open() {
    auto s = Site::open(root);
    EXPECT_TRUE(s);
    site = *s;
    return *site;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().filename().string().rfind(".ambrelnode-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(SnippetFolder, InsertAndRemoveTouchOnlyPagesTheyMayTouch) {
  TempDir outside;
  const std::string page = "<!doctype html>\n<body>\n</body>\n";
  const std::string withTag = "<!doctype html>\n<body>\n" + kChat + "\n</body>\n";
  std::string outsidePage = outside.write("victim.html", page);
  struct File {
    std::string rel;
    std::string content;
    bool changes;
  };
  std::vector<File> files = {
      {"index.html", page, true},
      {"UPPER.HTM", page, true},
      {"blog/deep/post.Html", page, true},
      {"sub/offline.html", page, true},
      {"OFFLINE.html", page, false},
      {"not-html.html", "just text, no markup\n", false},
      {"style.css", "<body></body>", false},
      {".hidden.html", page, false},
      {".private/page.html", page, false},
      {"a/.git/page.html", page, false},
  };
  for (const auto& f : files) write(f.rel, f.content);
  fs::create_symlink(outsidePage, root + "/link-out.html");
  fs::create_symlink(root + "/index.html", root + "/link-in.html");
  fs::create_symlink(outside.path(), root + "/linked-folder");

  const Site& s = open();
  auto before = SnippetStatus(s, chat());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (PageSnippetStatus{4, 0, 0}));

  auto ins = InsertSnippet(s, chat());
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->Changed,
            (std::vector<std::string>{"UPPER.HTM", "blog/deep/post.Html", "index.html", "sub/offline.html"}));
  EXPECT_TRUE(ins->Failed.empty());
  EXPECT_EQ(ins->Status, (PageSnippetStatus{4, 4, 4}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(read(f.rel), f.changes ? withTag : f.content);
  }
  EXPECT_EQ(testing::readFileOrEmpty(outsidePage), page);
  EXPECT_TRUE(fs::is_symlink(root + "/link-in.html"));

  auto again = InsertSnippet(s, chat());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Changed.empty());

  auto rem = RemoveSnippet(s, chat());
  ASSERT_TRUE(rem);
  EXPECT_EQ(rem->Changed, ins->Changed);
  EXPECT_EQ(rem->Status, (PageSnippetStatus{4, 0, 0}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(read(f.rel), f.content);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnippetFolder, PageSizeLimit) {
  std::string exact(kMaxSnippetPageBytes, 'x');
  exact.replace(0, 6, "<body>");
  write("exact.html", exact);
  write("over.html", exact + "x");
  const Site& s = open();
  auto st = SnippetStatus(s, chat());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Pages, 1);
  auto ins = InsertSnippet(s, chat());
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->Changed, std::vector<std::string>{"exact.html"});
  EXPECT_EQ(read("exact.html"), exact + "\n" + kChat + "\n");
  EXPECT_EQ(read("over.html"), exact + "x");
}

TEST_F(SnippetFolder, RewriteKeepsPermissionBitsAndTheOwnersScripts) {
  const std::string owner = "<body>\n<script src=\"/js/chat.jsx\"></script>\n"
                            "<script src=\"/lib/chat.json.js\"></script>\n</body>\n";
  write("a.html", owner, 0640);
  write("b.html", "<body></body>", 0604);
  ::chmod((root + "/a.html").c_str(), 0640);
  ::chmod((root + "/b.html").c_str(), 0604);
  const Site& s = open();
  ASSERT_TRUE(InsertSnippet(s, chat()));
  EXPECT_EQ(read("a.html"), "<body>\n<script src=\"/js/chat.jsx\"></script>\n"
                            "<script src=\"/lib/chat.json.js\"></script>\n" + kChat + "\n</body>\n");
  ASSERT_TRUE(RemoveSnippet(s, chat()));
  EXPECT_EQ(read("a.html"), owner);
  EXPECT_EQ(read("b.html"), "<body></body>");
  EXPECT_EQ(fs::status(root + "/a.html").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(root + "/b.html").permissions(), fs::perms(0604));
}

TEST_F(SnippetFolder, PageLimit) {
  for (size_t n : {kMaxSnippetPages, kMaxSnippetPages + 1}) {
    SCOPED_TRACE(n);
    fs::remove_all(root);
    fs::create_directories(root + "/d");
    for (size_t i = 0; i < n; ++i) {
      // Half of them sit in a subfolder, and most are no pages at all: every
      // html file found counts towards the limit.
      std::string rel = (i % 2 ? "d/p" : "p") + std::to_string(i) + ".html";
      write(rel, i % 500 == 2 ? "<body></body>" : "plain text");
    }
    const Site& s = open();
    auto st = SnippetStatus(s, chat());
    auto ins = InsertSnippet(s, chat());
    auto rem = RemoveSnippet(s, chat());
    if (n == kMaxSnippetPages) {
      ASSERT_TRUE(st);
      EXPECT_EQ(st->Pages, 10);
      ASSERT_TRUE(ins);
      EXPECT_EQ(ins->Changed.size(), 10u);
      ASSERT_TRUE(rem);
      EXPECT_EQ(rem->Changed.size(), 10u);
    } else {
      for (const Error* e : {st ? nullptr : &st.error(), ins ? nullptr : &ins.error(), rem ? nullptr : &rem.error()}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message(), "the folder has too many pages to change at once");
        EXPECT_TRUE(isTooManyPages(*e));
      }
      EXPECT_EQ(read("p0.html"), "plain text");
      EXPECT_EQ(read("p2.html"), "<body></body>");
    }
  }
}

TEST_F(SnippetFolder, AnUnreadableFolderFailsTheAction) {
  write("index.html", "<body></body>");
  const Site& s = open();
  ASSERT_TRUE(site->Close());
  EXPECT_FALSE(SnippetStatus(s, chat()));
  EXPECT_FALSE(InsertSnippet(s, chat()));
}

// Runs fn as an unprivileged user (nobody) when the tests run as root, so
// permission checks apply; gives fn's text.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "could not drop privileges";
    } else {
      out = fn();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(SnippetFolder, APageThatCannotBeReplacedIsListedAndTheRestGoOn) {
  ::chmod(tmp.path().c_str(), 0755);
  write("a/page.html", "<body></body>");
  write("locked/page.html", "<body></body>");
  write("z.html", "<body></body>");
  ::chmod(root.c_str(), 0777);
  ::chmod((root + "/a").c_str(), 0777);
  ::chmod((root + "/locked").c_str(), 0555);
  std::string got = asUnprivileged([&] {
    auto s = Site::open(root);
    if (!s) return std::string("open failed");
    auto r = InsertSnippet(**s, chat());
    if (!r) return "failed: " + r.error().message();
    std::string out;
    for (auto& p : r->Changed) out += "changed " + p + "\n";
    for (auto& p : r->Failed) out += "failed " + p + "\n";
    out += "with " + std::to_string(r->Status.With) + " of " + std::to_string(r->Status.Pages) + "\n";
    return out;
  });
  EXPECT_EQ(got, "changed a/page.html\nchanged z.html\nfailed locked/page.html\nwith 2 of 3\n");
  EXPECT_EQ(read("locked/page.html"), "<body></body>");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnippetFolder, ReadersAlwaysSeeAWholePage) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "<p>paragraph " + std::to_string(i) + " of the page</p>\n";
  const std::string plain = "<!doctype html>\n<body>\n" + body + "</body>\n";
  const std::string tagged = "<!doctype html>\n<body>\n" + body + kChat + "\n</body>\n";
  write("index.html", plain);
  const Site& s = open();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto f = site->Open("/");
      if (!f) {
        torn++;
        continue;
      }
      std::string got(static_cast<size_t>(f->Size), '\0');
      size_t n = 0;
      while (n < got.size()) {
        auto r = f->read(got.data() + n, got.size() - n);
        if (!r || *r == 0) break;
        n += *r;
      }
      got.resize(n);
      if (got != plain && got != tagged) torn++;
      reads++;
    }
  });
  int rounds = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((rounds < 200 || reads.load() < 200) && std::chrono::steady_clock::now() < deadline) {
    auto a = InsertSnippet(s, chat());
    auto b = RemoveSnippet(s, chat());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Changed.size(), 1u);
    ASSERT_EQ(b->Changed.size(), 1u);
    rounds++;
  }
  stop = true;
  reader.join();
  EXPECT_GE(reads.load(), 200);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read("index.html"), plain);
}

}  // namespace
}  // namespace ambrel
