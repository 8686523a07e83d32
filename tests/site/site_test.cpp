/*
 * Checks which files a request path can reach below a served folder. A path is first cleaned as
 * text by cleanPath, then opened by Site::Open, which must not follow links out of the folder or
 * to hidden names. The fixture builds a folder full of awkward entries beside one that must stay
 * out of reach, and several tests repeat their cases with the component walk switched on. That
 * switch is shared by the whole process, so each test that sets it also sets it back. Threaded
 * tests change the folder or close the site while opens are running.
 */
#include "site/site.h"
#include "site/withheld.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(CleanPath, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // These sit on either side of the limit for one path segment: 255 bytes pass and 256 are
  // refused, wherever in the path the segment stands.
  std::string seg255(255, 'a'), seg256(256, 'a');
  // An accepted path loses its leading slash and at most one trailing slash, so "/" becomes "" and
  // "/docs/" becomes "docs". Empty segments, "." and ".." are refused instead of resolved:
  // "/a/../b" does not turn into "/b". The agent file names are refused as whole segments in any
  // letter case, also as a folder name, while "agents.md.bak" is a different name and passes.
  std::vector<Case> cases = {
      {"/", true, ""},
      {"/index.html", true, "index.html"},
      {"/docs", true, "docs"},
      {"/docs/", true, "docs"},
      {"/docs/index.html/", true, "docs/index.html"},
      {"/a/b/c.txt", true, "a/b/c.txt"},
      {"/" + seg255, true, seg255},
      {"/" + seg256, false, ""},
      {"/a/" + seg256 + "/b", false, ""},
      {"", false, ""},
      {"index.html", false, ""},
      {"//a", false, ""},
      {"/a//b", false, ""},
      {"/a/b//", false, ""},
      {"/.", false, ""},
      {"/..", false, ""},
      {"/../etc", false, ""},
      {"/a/./b", false, ""},
      {"/a/../b", false, ""},
      {"/.git/config", false, ""},
      {"/.env", false, ""},
      {"/a/.hidden/b", false, ""},
      {"/AGENTS.md", false, ""},
      {"/agents.md", false, ""},
      {"/x/Claude.MD", false, ""},
      {"/claude.md/inside", false, ""},
      {"/AGENT\xC5\xBF.md", false, ""},  // U+017F folds to s
      {"/agents.md.bak", true, "agents.md.bak"},
      {"/a\\b", false, ""},
      {std::string("/a\0b", 4), false, ""},
      {"/caf\xC3\xA9 menu.html", true, "caf\xC3\xA9 menu.html"},
  };
  for (const auto& c : cases) {
    auto [out, ok] = cleanPath(c.in);
    EXPECT_EQ(ok, c.ok) << quote(c.in);
    // For a refused path only the flag counts, so the text that comes with it is not compared.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(CleanPath, LengthLimitIsOnTheWholePath) {
  // 4096 bytes made of 255-byte segments is accepted; one more byte is refused.
  std::string p;
  while (p.size() + 256 < 4096) p += "/" + std::string(255, 'x');
  // The loop stops after 15 segments of 256 bytes with their slashes, at 3840 bytes. The slash and
  // 4096 - 3840 - 1 = 255 more bytes then fill the path to exactly 4096.
  p += "/" + std::string(4096 - p.size() - 1, 'y');
  ASSERT_EQ(p.size(), 4096u);
  EXPECT_TRUE(cleanPath(p).second);
  EXPECT_FALSE(cleanPath(p + "z").second);
}

TEST(HiddenName, Table) {
  // A name that could not be part of a clean path counts as hidden too: the empty one, and one
  // above 255 bytes.
  EXPECT_TRUE(HiddenName(""));
  EXPECT_TRUE(HiddenName(".env"));
  EXPECT_TRUE(HiddenName("."));
  EXPECT_TRUE(HiddenName("AGENTS.MD"));
  EXPECT_TRUE(HiddenName("cLaUdE.md"));
  EXPECT_TRUE(HiddenName(std::string(256, 'n')));
  EXPECT_FALSE(HiddenName(std::string(255, 'n')));
  // Only the full name matches, so one letter more or one letter less makes it an ordinary file.
  EXPECT_FALSE(HiddenName("agents.mdx"));
  EXPECT_FALSE(HiddenName("index.html"));
  EXPECT_FALSE(HiddenName("agents.m"));
}

// A fixture folder ("root") beside a folder that must never be reached ("outside").
class SiteFixture : public ::testing::Test {
 protected:
  // The site is opened last, when the whole tree is in place. The two folders are siblings, so
  // "../outside" is a valid way out of root for the links made here.
  void SetUp() override {
    root_ = tmp_.sub("root");
    outside_ = tmp_.sub("outside");
    tmp_.write("outside/secret.txt", "secret");
    tmp_.write("root/index.html", "home");
    tmp_.write("root/docs/index.html", "docs home");
    tmp_.write("root/docs/page.html", "page");
    tmp_.write("root/docs/sub/file.txt", "file");
    tmp_.write("root/.env", "KEY=1");
    tmp_.write("root/.git/config", "cfg");
    tmp_.write("root/a/.hidden/b", "b");
    tmp_.write("root/AGENTS.md", "agents");
    tmp_.write("root/x/Claude.MD", "claude");
    // Here index.html is itself a folder, which gives the one case where a request fails with
    // something other than "not found".
    fs::create_directories(root_ + "/dirindex/index.html");
    fs::create_symlink("docs/page.html", root_ + "/link-inside.html");
    fs::create_symlink("../outside/secret.txt", root_ + "/link-out.txt");
    fs::create_symlink(outside_ + "/secret.txt", root_ + "/link-abs.txt");
    fs::create_symlink("../outside", root_ + "/dir-out");
    fs::create_symlink("/", root_ + "/slash");
    // This path passes through a link that the kernel resolves by itself, so reading the link's
    // text and joining path names would not show where it leads.
    fs::create_symlink("/proc/self/root" + outside_ + "/secret.txt", root_ + "/magic");
    fs::create_symlink("loop2", root_ + "/loop1");
    fs::create_symlink("loop1", root_ + "/loop2");
    // The link starts downwards and then climbs: the three ".." steps go from docs/sub to docs, to
    // root and then above it. A check of the first component alone would let it through.
    fs::create_symlink("docs/sub/../../../outside/secret.txt", root_ + "/nested-out");
    // A link to a folder that stays inside; requests through it have to work.
    fs::create_symlink("sub", root_ + "/docs/sub-link");
    ::mkfifo((root_ + "/pipe").c_str(), 0644);
    auto s = Site::open(root_);
    ASSERT_TRUE(s) << s.error().message();
    site_ = *s;
  }

  std::string readAll(File& f) {
    // The buffer is 16 bytes larger than the reported size, so a file that holds more than Size
    // says shows up as a longer string.
    std::string out(static_cast<size_t>(f.Size) + 16, '\0');
    auto n = f.readAt(out.data(), out.size(), 0);
    EXPECT_TRUE(n);
    // After a failed read the result is empty, and the comparison in the calling test fails as
    // well.
    out.resize(n ? *n : 0);
    return out;
  }

  TempDir tmp_;
  std::string root_, outside_;
  std::shared_ptr<Site> site_;
};

TEST_F(SiteFixture, ServesFilesAndDirectoryIndexes) {
  struct Case {
    std::string path, name, body;
  };
  // The name that comes back is the path as requested, with "index.html" added for a folder. It is
  // not the target of a link: "/link-inside.html" keeps its name while its body comes from
  // docs/page.html.
  std::vector<Case> cases = {
      {"/", "index.html", "home"},
      {"/index.html", "index.html", "home"},
      {"/docs", "docs/index.html", "docs home"},
      {"/docs/", "docs/index.html", "docs home"},
      {"/docs/index.html/", "docs/index.html", "docs home"},
      {"/docs/page.html", "docs/page.html", "page"},
      {"/link-inside.html", "link-inside.html", "page"},
      {"/docs/sub-link/file.txt", "docs/sub-link/file.txt", "file"},
  };
  for (const auto& c : cases) {
    auto f = site_->Open(c.path);
    ASSERT_TRUE(f) << c.path << ": " << f.error().message();
    EXPECT_EQ(f->Name, c.name) << c.path;
    EXPECT_EQ(f->Size, static_cast<int64_t>(c.body.size())) << c.path;
    EXPECT_EQ(readAll(*f), c.body) << c.path;
  }
}

TEST_F(SiteFixture, EverythingNotServableIsNotFound) {
  // The list mixes paths that cleanPath refuses with clean ones that fail on disk: links that lead
  // out or run in a circle, a pipe, a folder without an index, and a file used as a folder. The
  // explicit length of 12 keeps the zero byte at the end of "/index.html".
  std::vector<std::string> paths = {
      "/missing.html", "/docs/sub/", "/docs/sub", "/.env", "/.git/config", "/a/.hidden/b", "/AGENTS.md",
      "/x/Claude.MD", "/../outside/secret.txt", "/../etc", "/a/./b", "//a", "/a//b", "index.html", "",
      "/a\\b", std::string("/index.html\0", 12), "/link-out.txt", "/link-abs.txt", "/dir-out/secret.txt",
      "/slash/etc/passwd", "/magic", "/loop1", "/nested-out", "/pipe", "/index.html/x",
      "/" + std::string(256, 'a'),
  };
  for (const auto& p : paths) {
    auto f = site_->Open(p);
    ASSERT_FALSE(f) << "served " << p;
    EXPECT_TRUE(isNotFound(f.error())) << p << ": " << f.error().message();
    // The message is the same for each cause, so a reply does not reveal whether a refused file
    // exists.
    EXPECT_EQ(f.error().message(), "not found");
  }
}

TEST_F(SiteFixture, IndexThatIsADirectoryIsTheOnlyOtherError) {
  // The request names the folder; its index.html is found but cannot be served as a file.
  auto f = site_->Open("/dirindex");
  ASSERT_FALSE(f);
  EXPECT_TRUE(isDirectoryError(f.error()));
  EXPECT_EQ(f.error().message(), "is a directory");
}

TEST_F(SiteFixture, ComponentWalkRefusesTheSameEscapes) {
  // Switches opens to the walk that takes the path one component at a time, so that both ways of
  // opening are held to the same results.
  forceBeneathWalkForTesting(true);
  for (std::string p : {"/link-out.txt", "/link-abs.txt", "/dir-out/secret.txt", "/slash/etc/passwd", "/magic",
                        "/loop1", "/nested-out", "/pipe"}) {
    auto f = site_->Open(p);
    EXPECT_FALSE(f) << "served " << p;
  }
  // Refusing links altogether would pass the loop above, so links that stay inside are checked as
  // well.
  auto in = site_->Open("/link-inside.html");
  ASSERT_TRUE(in);
  EXPECT_EQ(readAll(*in), "page");
  auto sub = site_->Open("/docs/sub-link/file.txt");
  ASSERT_TRUE(sub);
  EXPECT_EQ(readAll(*sub), "file");
  // A link that climbs out and back in resolves inside.
  fs::create_symlink("../root/docs/page.html", root_ + "/out-and-in");
  EXPECT_FALSE(site_->Open("/out-and-in"));  // its first step leaves the folder
  // The ".." here leads from docs/sub back to docs, which is still inside the folder, so the link
  // is followed to docs/page.html.
  fs::create_symlink("docs/sub/../page.html", root_ + "/up-inside");
  auto up = site_->Open("/up-inside");
  ASSERT_TRUE(up);
  EXPECT_EQ(readAll(*up), "page");
  // Without this the tests that run later in the same process would use the walk too.
  forceBeneathWalkForTesting(false);
}

// Links inside the folder that lead to a hidden name: the path the file
// really has below the folder is held to the same rules as the request path.
TEST_F(SiteFixture, LinksToHiddenNamesAreNotFound) {
  // With an index page inside .git, "/notes/" would find something to serve. The refusal then has
  // to come from the hidden name and not from a missing index.
  tmp_.write("root/.git/index.html", "repository page");
  tmp_.write("root/.cache/page.html", "cached");
  tmp_.write("root/docs/AGENTS.md", "agents in docs");
  fs::create_symlink(".git", root_ + "/notes");
  fs::create_symlink(".git/config", root_ + "/settings.txt");
  fs::create_symlink("AGENTS.md", root_ + "/rules.md");
  fs::create_symlink("../AGENTS.md", root_ + "/docs/up-rules.md");
  // One linked folder gives both answers: "/d/page.html" is served, while "/d/AGENTS.md" is not,
  // so the decision depends on the file's real path and not on the link being there.
  fs::create_symlink("docs", root_ + "/d");
  fs::create_symlink(".cache", root_ + "/cache");
  fs::create_symlink("x", root_ + "/xl");  // x/Claude.MD through a linked folder
  struct Case {
    std::string path;
    bool served;
  };
  const std::vector<Case> cases = {
      {"/notes/config", false},     {"/notes/", false},        {"/notes", false},
      {"/settings.txt", false},     {"/rules.md", false},      {"/docs/up-rules.md", false},
      {"/d/AGENTS.md", false},      {"/cache/page.html", false}, {"/xl/Claude.MD", false},
      {"/d/page.html", true},       {"/link-inside.html", true}, {"/docs/sub-link/file.txt", true},
  };
  // This wraps the site behind the same interface, and the loop below expects the same answers
  // from both.
  WithholdingOpener fetchView(site_, nullptr);
  for (bool walk : {false, true}) {
    forceBeneathWalkForTesting(walk);
    for (const auto& c : cases) {
      for (Opener* o : {static_cast<Opener*>(site_.get()), static_cast<Opener*>(&fetchView)}) {
        auto f = o->Open(c.path);
        EXPECT_EQ(static_cast<bool>(f), c.served) << c.path << (walk ? " (component walk)" : "");
        if (!f) {
          EXPECT_EQ(f.error().message(), "not found") << c.path;
        }
      }
    }
  }
  forceBeneathWalkForTesting(false);
}

TEST(HiddenBelow, RealPathsBelowTheRoot) {
  struct Case {
    std::string root, path;
    bool hidden;
  };
  // Anything that cannot be placed below the root counts as hidden: an empty root or path, a
  // relative path, or a neighbour such as "/srv/sitex", which only shares the first letters. The
  // root itself is not hidden, and dots in the path leading to it do not count.
  const std::vector<Case> cases = {
      {"/srv/site", "/srv/site/a/b.html", false}, {"/srv/site", "/srv/site", false},
      {"/srv/site", "/srv/site/.git/config", true}, {"/srv/site", "/srv/site/a/.x/b", true},
      {"/srv/site", "/srv/site/docs/AGENTS.md", true}, {"/srv/site", "/srv/site/Claude.md/x", true},
      {"/srv/site", "/srv/sitex/a", true},          {"/srv/site", "/srv/other/a", true},
      {"/srv/.hidden/site", "/srv/.hidden/site/a", false},  // only what lies below the folder counts
      {"/", "/a/b", false},                         {"/", "/.a/b", true},
      {"", "/srv/site/a", true},                    {"/srv/site", "", true},
      {"/srv/site", "srv/site/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hiddenBelow(c.root, c.path), c.hidden) << c.root << " " << c.path;
}

TEST_F(SiteFixture, FileReadSeekAndClose) {
  auto f = site_->Open("/docs/page.html");
  ASSERT_TRUE(f);
  char buf[8];
  // The file holds the four bytes "page". The first read takes "pa", seeking to one byte before
  // the end gives position 3, and the next read returns the single byte "e" although the buffer
  // has room for 8.
  auto n = f->read(buf, 2);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "pa");
  auto pos = f->seek(-1, SEEK_END);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 3);
  n = f->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *n), "e");
  EXPECT_TRUE(f->close());
  // Closing is not repeatable for a file: the second close reports an error, and so does a read
  // after it.
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->read(buf, 1));
}

TEST_F(SiteFixture, FilesOpenedBeforeCloseStayReadable) {
  auto f = site_->Open("/index.html");
  ASSERT_TRUE(f);
  EXPECT_TRUE(site_->Close());
  // An open file does not depend on the site that opened it, so a download under way can finish
  // after the site is closed.
  EXPECT_EQ(readAll(*f), "home");
  auto g = site_->Open("/index.html");
  ASSERT_FALSE(g);
  EXPECT_TRUE(isNotFound(g.error()));
  // Unlike a file, the site may be closed twice without an error.
  EXPECT_TRUE(site_->Close());
}

// Path components are swapped between a real directory and a link that leads
// outside while other threads open through them: no open may ever return a
// file from outside.
void raceLinkSwap(const std::string& root, const std::string& outside, Site& site) {
  // The real folder and the link wait under names of their own and take turns at the name "swap".
  // In between, that name does not exist for a moment.
  std::string dir = root + "/swap.dir", link = root + "/swap.link", swap = root + "/swap";
  fs::create_directories(dir);
  {
    // The file has the same name as the one outside, so "/swap/secret.txt" exists in both states,
    // and only the content ("inside" or "secret") tells which one was opened.
    std::FILE* f = std::fopen((dir + "/secret.txt").c_str(), "w");
    std::fputs("inside", f);
    std::fclose(f);
  }
  fs::create_symlink(outside, link);
  std::atomic<bool> stop{false};
  std::atomic<int> escaped{0}, served{0}, cycles{0};
  std::thread swapper([&] {
    // "swap" is, in turn, a real directory and a link to the outside; every
    // change is one atomic rename.
    while (!stop.load()) {
      cycles++;
      ::rename(dir.c_str(), swap.c_str());
      ::rename(swap.c_str(), dir.c_str());
      ::rename(link.c_str(), swap.c_str());
      ::rename(swap.c_str(), link.c_str());
    }
  });
  std::vector<std::thread> openers;
  for (int t = 0; t < 2; ++t) {
    openers.emplace_back([&] {
      // Until the inside file was served a number of times (so the race was
      // real), within a bound on time and tries.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int i = 0; i < 2000000 && std::chrono::steady_clock::now() < deadline; ++i) {
        // A thread stops early only after 2000 tries of its own, 50 files served by the threads
        // together and 100 swap cycles. Otherwise it ends after 2000000 tries or 20 seconds.
        if (i >= 2000 && served.load() >= 50 && cycles.load() >= 100) break;
        auto f = site.Open("/swap/secret.txt");
        // A failed open is expected here: the name may be missing just then, or be the link that
        // has to be refused.
        if (!f) continue;
        char buf[16] = {};
        // Reading at offset 0 into 16 bytes is enough, since both texts are six bytes long.
        auto n = f->readAt(buf, sizeof buf, 0);
        std::string got(buf, n ? *n : 0);
        if (got == "secret") escaped++;
        served++;
      }
    });
  }
  // The openers are joined before stop is set, so the swapping goes on for as long as any of them
  // still opens files.
  for (auto& t : openers) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(escaped.load(), 0);
  EXPECT_GT(served.load(), 0);  // the race was real: the inside file was served at times
}

// The same race runs here with the normal way of opening and below with the component walk,
// because each has to hold while names change between its steps.
TEST_F(SiteFixture, RacedLinkSwapNeverLeadsOutside) { raceLinkSwap(root_, outside_, *site_); }

TEST_F(SiteFixture, RacedLinkSwapNeverLeadsOutsideWithComponentWalk) {
  forceBeneathWalkForTesting(true);
  raceLinkSwap(root_, outside_, *site_);
  forceBeneathWalkForTesting(false);
}

TEST_F(SiteFixture, CloseWhileOpeningIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        auto f = site_->Open("/docs/page.html");
        if (f) {
          ok++;
          EXPECT_EQ(f->Name, "docs/page.html");
        } else {
          // An open that meets the closed site has to fail as "not found", like any other refusal.
          EXPECT_TRUE(isNotFound(f.error()));
        }
      }
    });
  }
  // Closing waits until more than 100 opens have succeeded, so the threads are known to be busy at
  // that moment.
  ASSERT_TRUE(testing::waitFor([&] { return ok.load() > 100; }, std::chrono::seconds(10)));
  site_->Close();
  // Descriptors opened afterwards reuse numbers; opens must keep failing.
  std::vector<int> fds;
  // The system hands out the lowest free descriptor numbers, so the number the site gave up is
  // likely to refer to the outside folder now. An open that still used the old number would look
  // there.
  for (int i = 0; i < 16; ++i) fds.push_back(::open(outside_.c_str(), O_RDONLY | O_DIRECTORY));
  int before = ok.load();
  std::this_thread::yield();
  stop = true;
  for (auto& t : ts) t.join();
  // Each of the three threads can have one open in progress when the site closes, hence the margin
  // of 3.
  EXPECT_LE(ok.load() - before, 3);  // at most the opens already under way
  for (int fd : fds) ::close(fd);
}

TEST_F(SiteFixture, ListingServedAndSkipped) {
  // A folder with an agent file name is skipped as a whole: it appears once in the list of skipped
  // entries, and inner/x.txt below it appears in neither list.
  fs::create_directories(root_ + "/Agents.md/inner");
  tmp_.write("root/Agents.md/inner/x.txt", "x");
  tmp_.write("root/.cache/y.txt", "y");
  Listing l = site_->List();
  ASSERT_FALSE(l.error) << l.error->message();
  // Entries are sorted by path and carry their size in bytes; "docs home" gives 9. Links are left
  // out even where a request through them works, so each file is listed once, under its real path.
  std::vector<Entry> wantEntries = {
      {"/docs/index.html", 9}, {"/docs/page.html", 4}, {"/docs/sub/file.txt", 4}, {"/index.html", 4},
  };
  EXPECT_EQ(l.entries, wantEntries);
  // Skipped entries are sorted by byte value, so capitals come before lower-case letters. The name
  // is judged first and the file type after it; a link is reported as "not a regular file",
  // wherever it leads.
  std::vector<Skipped> wantSkipped = {
      {"/.cache", "dotfile"},
      {"/.env", "dotfile"},
      {"/.git", "dotfile"},
      {"/AGENTS.md", "agent instruction file"},
      {"/Agents.md", "agent instruction file"},
      {"/a/.hidden", "dotfile"},
      {"/dir-out", "not a regular file"},
      {"/docs/sub-link", "not a regular file"},
      {"/link-abs.txt", "not a regular file"},
      {"/link-inside.html", "not a regular file"},
      {"/link-out.txt", "not a regular file"},
      {"/loop1", "not a regular file"},
      {"/loop2", "not a regular file"},
      {"/magic", "not a regular file"},
      {"/nested-out", "not a regular file"},
      {"/pipe", "not a regular file"},
      {"/slash", "not a regular file"},
      {"/x/Claude.MD", "agent instruction file"},
  };
  EXPECT_EQ(l.skipped, wantSkipped);
}

TEST_F(SiteFixture, ListingStopsAtAnUnreadableDirectory) {
  // Root reads everything: the listing runs as another user.
  ambrel::testing::asUnprivileged({tmp_.path()}, [&] {
    ::chmod((root_ + "/docs/sub").c_str(), 0);
    // The folder is unreadable only for this one call. Its mode is restored before the checks, so
    // a failed check does not leave it locked.
    Listing l = site_->List();
    ::chmod((root_ + "/docs/sub").c_str(), 0755);
    ASSERT_TRUE(l.error);
    // The error has to name the folder that stopped the listing, so the owner knows which
    // permissions to look at.
    EXPECT_NE(l.error->message().find("docs/sub"), std::string::npos);
    EXPECT_FALSE(l.entries.empty());  // what came before stays
  });
}

}  // namespace
}  // namespace ambrel
