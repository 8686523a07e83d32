/*
 * Checks the code that puts a script tag into HTML pages and takes it out again. The first tests
 * run SnippetRewriter on strings and compare exact output, with nullopt meaning the page needs no
 * change. The folder tests write real files under a temporary root, open it as a Site and pass
 * that to SnippetStatus, InsertSnippet and RemoveSnippet, then read the files back from disk. They
 * also look at which pages are listed as changed or failed, what survives a replacement (owner,
 * mode, attributes), and that no temporary files stay behind. Permission cases run in a forked
 * child without root rights, and one test reads a page from a second thread while it is being
 * rewritten.
 */
#include "site/page_snippets.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The exact bytes expected in pages. SnippetKinds compares the generated tag with this text too,
// so a change to the tag's attributes or their order has to be made here as well.
const std::string kChat = R"(<script src="https://ambrel.example/chat.js" data-node="abcd2345" defer></script>)";

// The address ends in a slash and the expected src has a single slash before chat.js, so the two
// are joined without doubling it.
PageSnippet chat() { return chatSnippet("https://ambrel.example/", "abcd2345"); }

// ---- the rewriter on single pages ----

TEST(SnippetInsert, PlacesTheTagByThePagesOwnLayout) {
  // Here nullopt in want means the page already carries the tag, so there is nothing to insert.
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> want;
  };
  // The expected layout copies the anchor line: a closing tag alone on its line gets the new tag
  // on a line before it with the same indentation, while one that follows text gets the tag
  // directly in front with no line break. For "\t\t</body>\n" that gives two tabs, the tag, a line
  // feed, and two tabs again before the closing tag.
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
  // One rewriter serves all the cases, so a result must not depend on the pages it saw before.
  SnippetRewriter rw(chat());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rw.inserted(c.page), c.want);
  }
}

// A floating tag alone on its line takes the line with it, including the blanks around it and the
// line ending, so inserting and then removing leaves no empty line. With two tags on one line
// neither is alone, so both go but the line stays: the result holds "\n\n". Scripts are matched by
// the last part of the src path, without query or fragment, and must have no body.
TEST(SnippetRemove, TakesFloatingTagsAndTheirLoneLines) {
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> want;  // nullopt: nothing to remove
  };
  const std::string T = kChat;
  // It has another host and node than kChat, yet the same script name. What keeps it in the page
  // is data-display="inline".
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

// Both tags load the same script, but just the one with data-display="button" counts as floating.
// Removal therefore takes the button and its line and leaves the tag in the head, which the
// owner's pages may need for signing in.
TEST(SnippetRemove, SignInButtonFloatsOnlyWithItsButtonDisplay) {
  SnippetRewriter rw(accountSnippet());
  const std::string button = accountSnippet().Tag;
  const std::string headTag = R"(<script src="/.ambrel/auth.js"></script>)";
  std::string page = "<head>" + headTag + "</head><body>\n" + button + "\n</body>";
  EXPECT_EQ(rw.removed(page), "<head>" + headTag + "</head><body>\n</body>");
  PageSnippetStatus st;
  rw.count(page, st);
  // The three numbers are pages seen, pages with the script in some form, and pages with a
  // floating tag. They count pages, not tags: this page has two tags and still gives 1, 1, 1.
  EXPECT_EQ(st, (PageSnippetStatus{1, 1, 1}));
  PageSnippetStatus onlyHead;
  rw.count("<head>" + headTag + "</head>", onlyHead);
  EXPECT_EQ(onlyHead, (PageSnippetStatus{1, 1, 0}));
  // A tag that does not float still blocks insertion, so the script is not loaded twice by one
  // page.
  EXPECT_EQ(rw.inserted("<body>" + headTag + "</body>"), std::nullopt);
}

// The id is captured by reference and read when a kind's function is called, not when the map is
// built. That is why the same map first gives an error and, once id is set, a finished tag.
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
  // The account tag uses a path on the site itself, so it needs neither the base address nor the
  // id.
  auto account = kinds.at("account")();
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Tag, R"(<script src="/.ambrel/auth.js" data-display="button" defer></script>)");
}

// ---- whole folders ----

class SnippetFolder : public ::testing::Test {
 protected:
  // Must stay declared before root, because members are initialised in order and root is computed
  // from it.
  TempDir tmp;
  std::string root = tmp.sub("public");
  // Keeps the Site alive behind the reference that open() returns. Calling open() again replaces
  // it, so a reference from an earlier call must not be used after that.
  std::shared_ptr<Site> site;

  void SetUp() override { fs::create_directories(root); }
  std::string write(const std::string& rel, const std::string& content, unsigned mode = 0644) {
    return tmp.write("public/" + rel, content, mode);
  }
  std::string read(const std::string& rel) { return tmp.read("public/" + rel); }
  // Call this after the files are in place, or at least after root exists. PageLimit and the hard
  // link test delete and recreate root, so they open it anew in each round.
  const Site& open() {
    auto s = Site::open(root);
    EXPECT_TRUE(s);
    site = *s;
    return *site;
  }
  // Lists files whose name starts with ".ambrelnode-", the temporary files of a replacement, at
  // any depth. An empty list shows that they were renamed into place or cleaned up.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      // rfind with position 0 can match at the start of the name and nowhere else, so this is a
      // prefix test.
      if (e.path().filename().string().rfind(".ambrelnode-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }
};

// Covers which files count as pages. The extension is matched without regard to case, a file
// without markup is skipped, and so are hidden files and whatever lies below a hidden folder.
// OFFLINE.html is left out at the root, but sub/offline.html is an ordinary page.
TEST_F(SnippetFolder, InsertAndRemoveTouchOnlyPagesTheyMayTouch) {
  TempDir outside;
  const std::string page = "<!doctype html>\n<body>\n</body>\n";
  const std::string withTag = "<!doctype html>\n<body>\n" + kChat + "\n</body>\n";
  std::string outsidePage = outside.write("victim.html", page);
  struct File {
    std::string rel;
    std::string content;
    // Whether insertion must change the file. The four true entries are the 4 in the status checks
    // below.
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
  // Links are not followed, whether they lead out of the root or stay inside it. Following
  // link-in.html would count index.html twice, and renaming over it would turn the link into a
  // plain file.
  fs::create_symlink(outsidePage, root + "/link-out.html");
  fs::create_symlink(root + "/index.html", root + "/link-in.html");
  fs::create_symlink(outside.path(), root + "/linked-folder");

  const Site& s = open();
  auto before = SnippetStatus(s, chat());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (PageSnippetStatus{4, 0, 0}));

  auto ins = InsertSnippet(s, chat());
  ASSERT_TRUE(ins) << ins.error().message();
  // The vectors are compared element by element, so the order counts too: byte order of the
  // relative paths, with capital U before the small letters.
  EXPECT_EQ(ins->Changed,
            (std::vector<std::string>{"UPPER.HTM", "blog/deep/post.Html", "index.html", "sub/offline.html"}));
  EXPECT_TRUE(ins->Failed.empty());
  EXPECT_EQ(ins->Status, (PageSnippetStatus{4, 4, 4}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(read(f.rel), f.changes ? withTag : f.content);
  }
  // The outside page was reachable through both link-out.html and linked-folder, so its unchanged
  // text covers both ways.
  EXPECT_EQ(testing::readFileOrEmpty(outsidePage), page);
  EXPECT_TRUE(fs::is_symlink(root + "/link-in.html"));

  // A second insertion succeeds but changes nothing, because pages that carry the tag are passed
  // over.
  auto again = InsertSnippet(s, chat());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Changed.empty());

  auto rem = RemoveSnippet(s, chat());
  ASSERT_TRUE(rem);
  // Removal must touch exactly the pages that insertion changed, in the same order.
  EXPECT_EQ(rem->Changed, ins->Changed);
  EXPECT_EQ(rem->Status, (PageSnippetStatus{4, 0, 0}));
  for (const auto& f : files) {
    SCOPED_TRACE(f.rel);
    // Removal undoes insertion byte for byte, so f.content is the right expectation for changed
    // and unchanged files alike.
    EXPECT_EQ(read(f.rel), f.content);
  }
  EXPECT_TRUE(leftovers().empty());
}

// The limit is inclusive: a page of exactly kMaxSnippetPageBytes is handled, and one byte more
// makes the file no page at all. The larger file is neither counted nor reported as failed.
TEST_F(SnippetFolder, PageSizeLimit) {
  std::string exact(kMaxSnippetPageBytes, 'x');
  // Six characters replace six, so the size stays exactly at the limit while the text gains the
  // markup that makes it a page.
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
  // The page has no closing tag and no final line feed, so both a leading and a trailing line feed
  // are added around the tag.
  EXPECT_EQ(read("exact.html"), exact + "\n" + kChat + "\n");
  EXPECT_EQ(read("over.html"), exact + "x");
}

// The two scripts have names that merely begin like chat.js. They must not block the insertion,
// and removal must not take them.
TEST_F(SnippetFolder, RewriteKeepsPermissionBitsAndTheOwnersScripts) {
  const std::string owner = "<body>\n<script src=\"/js/chat.jsx\"></script>\n"
                            "<script src=\"/lib/chat.json.js\"></script>\n</body>\n";
  // The chmod calls that follow set the bits exactly, since a umask may clear some of the bits
  // given when a file is created.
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
  // The pages were replaced twice by now, once for the insertion and once for the removal, so the
  // bits had to be carried over both times.
  EXPECT_EQ(fs::status(root + "/a.html").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(root + "/b.html").permissions(), fs::perms(0604));
}

TEST_F(SnippetFolder, PageLimit) {
  // Runs at the limit and one above it, so a change of the comparison from "more than" to "at
  // least" fails one of the two rounds.
  for (size_t n : {kMaxSnippetPages, kMaxSnippetPages + 1}) {
    SCOPED_TRACE(n);
    // This deletes root itself as well. Creating root + "/d" brings both folders back.
    fs::remove_all(root);
    fs::create_directories(root + "/d");
    for (size_t i = 0; i < n; ++i) {
      // Half of them sit in a subfolder, and most are no pages at all: every
      // html file found counts towards the limit.
      std::string rel = (i % 2 ? "d/p" : "p") + std::to_string(i) + ".html";
      // Pages are the files with i = 2, 502, 1002 and so on. The count of 10 expected below ends
      // at i = 4502, so it holds while the limit is between 4503 and 5002. A limit outside that
      // range needs new numbers here.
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
      // A call that wrongly succeeded gives a null pointer, which the ASSERT_NE reports instead of
      // reading an error that is not there.
      for (const Error* e : {st ? nullptr : &st.error(), ins ? nullptr : &ins.error(), rem ? nullptr : &rem.error()}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->message(), "the folder has too many pages to change at once");
        EXPECT_TRUE(isTooManyPages(*e));
      }
      // Past the limit the action stops before writing anything, so even p2.html, a real page, is
      // as it was.
      EXPECT_EQ(read("p0.html"), "plain text");
      EXPECT_EQ(read("p2.html"), "<body></body>");
    }
  }
}

TEST_F(SnippetFolder, AnUnreadableFolderFailsTheAction) {
  write("index.html", "<body></body>");
  const Site& s = open();
  // Closes the same object that s refers to. The calls after it must give an error, not a status
  // of zero pages that would look like an empty folder.
  ASSERT_TRUE(site->Close());
  EXPECT_FALSE(SnippetStatus(s, chat()));
  EXPECT_FALSE(InsertSnippet(s, chat()));
}

// Runs fn as an unprivileged user (nobody) when the tests run as root, so
// permission checks apply; gives fn's text.
std::string asUnprivileged(const std::function<std::string()>& fn) {
  // Without root there is nothing to drop, and fn runs in this process. Otherwise it runs in a
  // child, since a process that has given up root with setuid cannot take it back for the
  // remaining tests.
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // Assertions that fail in the child would not reach the parent's test result. That is why fn
  // returns a text, which goes through the pipe and is compared by the caller.
  if (pid == 0) {
    ::close(fds[0]);
    // The child ends with _exit, which skips destructors and exit handlers, so it does not delete
    // the temporary folder that the parent still uses.
    std::string out;
    // The order matters: groups and group id are changed while the process is still root, and the
    // user id goes last, because after it the other two calls would be refused.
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
  // read gives 0 once no write end is open any more. The parent therefore closes its own copy
  // first, or this loop would wait forever.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is waited for after the pipe is drained. Waiting first could block both sides if the
  // text were larger than the pipe holds.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Renaming a new file over a page needs write permission on the folder, not on the page. The mode
// 0555 on "locked" therefore makes that page fail, while those in the writable folders go on.
TEST_F(SnippetFolder, APageThatCannotBeReplacedIsListedAndTheRestGoOn) {
  ::chmod(tmp.path().c_str(), 0755);
  write("a/page.html", "<body></body>");
  write("locked/page.html", "<body></body>");
  write("z.html", "<body></body>");
  ::chmod(root.c_str(), 0777);
  ::chmod((root + "/a").c_str(), 0777);
  ::chmod((root + "/locked").c_str(), 0555);
  // The pages are the unprivileged user's own, so the replacements can keep
  // their owner.
  if (::geteuid() == 0) {
    // Root created the files, so they are given to the user that the child becomes. Otherwise the
    // replacements would fail over the owner rather than the folder's mode.
    for (const char* rel : {"a/page.html", "locked/page.html", "z.html"})
      ASSERT_EQ(::chown((root + "/" + rel).c_str(), 65534, 65534), 0);
  }
  std::string got = asUnprivileged([&] {
    // The Site is opened inside the callback, so the folder is opened with the reduced rights as
    // well.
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
  // The failed page still counts as a page, hence 2 of 3.
  EXPECT_EQ(got, "changed a/page.html\nchanged z.html\nfailed locked/page.html\nwith 2 of 3\n");
  EXPECT_EQ(read("locked/page.html"), "<body></body>");
  EXPECT_TRUE(leftovers().empty());
}

// Writes over a file in place (the same inode), as an editor may.
void overwrite(const std::string& path, const std::string& content) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and the
  // new content is on the file before the rewrite continues.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A page that changed after it was read, or that has other hard links, is
// never replaced: it stays as it is and the result says why.
TEST_F(SnippetFolder, PagesThatChangedOrHaveHardLinksAreLeftWithTheReason) {
  const std::string page = "<body>\n</body>\n";
  const std::string tagged = "<body>\n" + kChat + "\n</body>\n";
  const std::string edit = "<body>\n<p>the owner's edit</p>\n</body>\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> setup;          // before the action
    std::function<void(const std::string& path)> beforeReplace;  // between reading and renaming
    std::string want;                                            // the page afterwards
    // Compared as a prefix, so a reason may go on with details, as the one starting with "stat"
    // may.
    std::string reason;                                          // "" when changed
  };
  const std::string changed = "it changed while it was being updated; left as it is now";
  const std::vector<Case> cases = {
      {"untouched", nullptr, nullptr, tagged, ""},
      {"edited in place, same size", nullptr,
       [&](const std::string& p) {
         // "<body>" becomes "<Body>", which leaves the length at 15 bytes. A check of the size
         // alone would miss this edit.
         std::string same = page;
         same[1] = 'B';
         overwrite(p, same);
       },
       "<Body>\n</body>\n", changed},
      {"edited in place, longer", nullptr, [&](const std::string& p) { overwrite(p, edit); }, edit,
       changed},
      {"replaced by the editor's own rename", nullptr,
       [&](const std::string& p) {
         // The rename puts a different inode at the same path, so the page must be recognised by
         // more than its name.
         overwrite(p + ".new", edit);
         fs::rename(p + ".new", p);
       },
       edit, changed},
      {"deleted", nullptr, [&](const std::string& p) { fs::remove(p); }, "", "stat"},
      {"a hard link elsewhere in the folder", [&](const std::string& p) { fs::create_hard_link(p, root + "/twin.txt"); },
       nullptr, page, "it has other hard links; left unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string path = write("sub/page.html", page);
    write("other.html", page);
    // An old modification time: any edit during the action gives another one.
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    // Done before setup and before the action, so the old time is what the action sees when it
    // first reads the page.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    if (c.setup) c.setup(path);
    const Site& s = open();
    PageRewriteHooks hooks;
    // Called with the path relative to the root. The filter limits the edit to sub/page.html, so
    // other.html shows that the remaining pages are still handled.
    hooks.beforeReplace = [&](const std::string& rel) {
      if (rel == "sub/page.html" && c.beforeReplace) c.beforeReplace(path);
    };
    auto r = InsertSnippet(s, chat(), &hooks);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read("other.html"), tagged);  // the rest go on
    if (c.reason.empty()) {
      EXPECT_EQ(r->Changed, (std::vector<std::string>{"other.html", "sub/page.html"}));
      EXPECT_TRUE(r->Failed.empty());
    } else {
      EXPECT_EQ(r->Changed, std::vector<std::string>{"other.html"});
      EXPECT_EQ(r->Failed, std::vector<std::string>{"sub/page.html"});
      ASSERT_EQ(r->Reasons.count("sub/page.html"), 1u);
      EXPECT_EQ(r->Reasons.at("sub/page.html").rfind(c.reason, 0), 0u) << r->Reasons.at("sub/page.html");
    }
    // An empty want stands for the deleted page: the action must not bring it back.
    if (c.want.empty())
      EXPECT_FALSE(fs::exists(path));
    else
      EXPECT_EQ(testing::readFileOrEmpty(path), c.want);
    // True in the hard link case alone. A count of 2 shows that both names still share one inode,
    // whereas a rename over the page would have split them.
    if (fs::exists(root + "/twin.txt")) {
      EXPECT_EQ(testing::readFileOrEmpty(root + "/twin.txt"), page);
      EXPECT_EQ(fs::hard_link_count(path), 2u);
    }
    EXPECT_TRUE(leftovers().empty());
  }
}

// The raw form of an access control list: the owner may read and write, the
// user nobody may read, the group may read, others nothing.
std::string aclReadableByNobody() {
  // Builds one 8-byte entry: tag at offset 0, permissions at 2, id at 4, in the machine's byte
  // order. With the 4-byte version in front, the five entries give 44 bytes.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string e(8, '\0');
    std::memcpy(e.data(), &tag, 2);
    std::memcpy(e.data() + 2, &perm, 2);
    std::memcpy(e.data() + 4, &id, 4);
    return e;
  };
  uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), 4);
  acl += entry(0x01, 6, 0xffffffff);  // owner
  acl += entry(0x02, 4, 65534);       // nobody
  acl += entry(0x04, 4, 0xffffffff);  // group
  acl += entry(0x10, 4, 0xffffffff);  // mask
  acl += entry(0x20, 0, 0xffffffff);  // others
  return acl;
}

// An error becomes a text with the reason, so a lost attribute shows up in the failure message as
// more than an empty value.
std::string xattrOf(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "(none: " + std::string(std::strerror(errno)) + ")" : std::string(buf, size_t(n));
}

// The replacement carries what the page carried: owner and group, the
// permission bits (set-group-ID too), extended attributes and its access
// control list.
TEST_F(SnippetFolder, TheReplacementKeepsOwnerModeAndExtendedAttributes) {
  const std::string path = write("page.html", "<body></body>");
  ASSERT_EQ(::chmod(path.c_str(), 02640), 0);
  if (::setxattr(path.c_str(), "user.origin", "owner's note", 12, 0) != 0)
    GTEST_SKIP() << "this file system keeps no user extended attributes: " << std::strerror(errno);
  const std::string acl = aclReadableByNobody();
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << std::strerror(errno);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // Read after the access control list and the owner are set, because both steps can alter the
  // mode bits. The later comparison is with what the page really had.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  const Site& s = open();
  auto r = InsertSnippet(s, chat());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Changed, std::vector<std::string>{"page.html"}) << (r->Reasons.empty() ? "" : r->Reasons.begin()->second);
  EXPECT_EQ(read("page.html"), "<body>" + kChat + "</body>");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, renamed over
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(xattrOf(path, "user.origin"), "owner's note");
  EXPECT_EQ(xattrOf(path, "system.posix_acl_access"), acl);
}

// Someone else's page in a folder the node may write to: the new file could
// not carry its owner, so the page is left alone.
TEST_F(SnippetFolder, APageWhoseOwnerCannotBeKeptIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the page another owner";
  ::chmod(tmp.path().c_str(), 0755);
  // The page belongs to root but is writable by everyone, and so is the folder. Permissions alone
  // would let the replacement happen, so the refusal has to come from the owner check.
  const std::string path = write("theirs.html", "<body></body>", 0666);
  ::chmod(path.c_str(), 0666);
  write("mine.html", "<body></body>");
  ::chmod(root.c_str(), 0777);
  ASSERT_EQ(::chown((root + "/mine.html").c_str(), 65534, 65534), 0);
  std::string got = asUnprivileged([&] {
    auto s = Site::open(root);
    if (!s) return std::string("open failed");
    auto r = InsertSnippet(**s, chat());
    if (!r) return "failed: " + r.error().message();
    std::string out;
    for (auto& p : r->Changed) out += "changed " + p + "\n";
    for (auto& [p, why] : r->Reasons) out += "failed " + p + ": " + why + "\n";
    return out;
  });
  EXPECT_EQ(got, "changed mine.html\nfailed theirs.html: its owner or group could not be kept; left unchanged\n");
  EXPECT_EQ(read("theirs.html"), "<body></body>");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Still owned by root, so it was not swapped for a copy owned by the unprivileged user.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SnippetFolder, ReadersAlwaysSeeAWholePage) {
  std::string body;
  // Makes the page about 67 kB (2000 lines of 30 characters plus the number), large enough that a
  // page written in place could be caught half done.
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
        // A failed open counts as torn too: at no moment may the page be missing.
        torn++;
        continue;
      }
      // Uses the size known at opening. If the file yields less, got is cut to what arrived and
      // matches neither version, so a short read is counted below.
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
  // Goes on until there are 200 rounds and 200 reads, so a slow reader thread still gets its
  // share. The deadline keeps a stuck reader from hanging the test.
  while ((rounds < 200 || reads.load() < 200) && std::chrono::steady_clock::now() < deadline) {
    auto a = InsertSnippet(s, chat());
    auto b = RemoveSnippet(s, chat());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->Changed.size(), 1u);
    ASSERT_EQ(b->Changed.size(), 1u);
    rounds++;
  }
  // Set before join, as the reader loop ends on this flag alone.
  stop = true;
  reader.join();
  // Guards against a pass without evidence, where the deadline ended the loop after few reads.
  EXPECT_GE(reads.load(), 200);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(read("index.html"), plain);
}

}  // namespace
}  // namespace ambrel
