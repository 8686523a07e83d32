/*
 * Checks the rules for choosing, filling and describing the folder a node serves. Path comparisons
 * come first, because the refusals in checkPublicDirWithHome concern overlap between the candidate
 * and the home, settings and Inbox folders. After that a folder is prepared with EnsurePublicDir,
 * and its placeholder homepage decides whether WriteExampleSite may put an example there. The
 * agent file tests share a fixture that registers the rules before any text is generated and keeps
 * the log in memory. Files are created below a temporary folder, while most path rules are tried
 * on plain strings.
 */
#include "site/public_folder.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Paths are compared after cleaning, so letter case, a trailing slash and ".." steps make no
// difference: "/a/b/../c" and "/a/c" are the same folder. A folder counts as within itself, which
// lets one test cover both "equal" and "below".
TEST(PathRules, SameWithinOverlap) {
  EXPECT_TRUE(samePath("/home/u/Site", "/HOME/U/site/"));
  EXPECT_TRUE(samePath("/a/b/../c", "/a/c"));
  EXPECT_FALSE(samePath("/a/b", "/a/bc"));
  EXPECT_TRUE(pathWithin("/a/b/c", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/b", "/a/b"));
  EXPECT_TRUE(pathWithin("/anything", "/"));
  // Containment is decided by whole path components. "/a/bc" begins with the text "/a/b" but is a
  // sibling, so a bare prefix comparison would give the wrong answer here.
  EXPECT_FALSE(pathWithin("/a/bc", "/a/b"));
  EXPECT_FALSE(pathWithin("/a", "/a/b"));
  EXPECT_FALSE(pathWithin("/a/..b", "/a/b"));
  EXPECT_TRUE(pathWithin("/a/..b", "/a"));  // "..b" is a name, not a climb
  // A relative path is not below an absolute one, even when the names in it look alike.
  EXPECT_FALSE(pathWithin("rel/x", "/rel"));
  // Overlap holds in both directions, whichever of the two folders is the outer one; siblings do
  // not overlap.
  EXPECT_TRUE(pathsOverlap("/a", "/a/b"));
  EXPECT_TRUE(pathsOverlap("/a/b", "/a"));
  EXPECT_FALSE(pathsOverlap("/a/b", "/a/c"));
}

// Each refusal is compared as a whole message, so the table also fixes which rule speaks first
// when several apply. "/home" contains both the home and the settings folder and is reported for
// the home folder; "/home/robin/Ambrel" contains both the settings and the Inbox and is reported
// for the settings.
TEST(CheckPublicDir, Refusals) {
  const std::string home = "/home/robin";
  const std::string data = "/home/robin/Ambrel/settings";
  struct Case {
    std::string candidate;
    std::string want;  // "" = accepted
  };
  // The message repeats the candidate without its trailing slash but in its own letter case, while
  // the suggested folder is built from the real home path: "/HOME/Robin" is refused under that
  // spelling and still gets "/home/robin/Ambrel/public" as advice. The accepted rows mark the
  // limits of the rules: a folder below Desktop or below the settings folder passes, and
  // "Inbox-site" is not the Inbox.
  std::vector<Case> cases = {
      {"/", "refusing to serve /: it is a filesystem root; pick a dedicated folder such as ~/Ambrel/public"},
      {"/home/robin", "refusing to serve /home/robin: it is your home directory, and everything in it would become "
                      "public; pick a dedicated folder such as /home/robin/Ambrel/public"},
      {"/home/robin/", "refusing to serve /home/robin: it is your home directory, and everything in it would "
                       "become public; pick a dedicated folder such as /home/robin/Ambrel/public"},
      {"/HOME/Robin", "refusing to serve /HOME/Robin: it is your home directory, and everything in it would "
                      "become public; pick a dedicated folder such as /home/robin/Ambrel/public"},
      {"/home/robin/Desktop", "refusing to serve /home/robin/Desktop: it is your Desktop folder, and its existing "
                              "contents would become public; pick a dedicated folder such as "
                              "/home/robin/Ambrel/public"},
      {"/home/robin/documents/", "refusing to serve /home/robin/documents: it is your Documents folder, and its "
                                 "existing contents would become public; pick a dedicated folder such as "
                                 "/home/robin/Ambrel/public"},
      {"/home/robin/Downloads", "refusing to serve /home/robin/Downloads: it is your Downloads folder, and its "
                                "existing contents would become public; pick a dedicated folder such as "
                                "/home/robin/Ambrel/public"},
      {"/home/robin/Ambrel", "refusing to serve /home/robin/Ambrel: it contains the settings folder "
                             "/home/robin/Ambrel/settings, which holds the node's private key"},
      {"/home/robin/Ambrel/settings", "refusing to serve /home/robin/Ambrel/settings: it contains the settings "
                                      "folder /home/robin/Ambrel/settings, which holds the node's private key"},
      {"/home", "refusing to serve /home: it contains your home directory /home/robin, and everything in it would "
                "become public; pick a dedicated folder such as /home/robin/Ambrel/public"},
      {"/home/robin/.ssh", "refusing to serve /home/robin/.ssh: /home/robin/.ssh is a hidden folder, where programs "
                           "keep settings, keys and other private data; pick a dedicated folder such as "
                           "/home/robin/Ambrel/public"},
      {"/home/robin/.config/app/www", "refusing to serve /home/robin/.config/app/www: /home/robin/.config is a hidden "
                                      "folder, where programs keep settings, keys and other private data; pick a "
                                      "dedicated folder such as /home/robin/Ambrel/public"},
      {"/home/robin/code/site/.git", "refusing to serve /home/robin/code/site/.git: /home/robin/code/site/.git is a "
                                     "hidden folder, where programs keep settings, keys and other private data; pick "
                                     "a dedicated folder such as /home/robin/Ambrel/public"},
      {"/home/robin/Ambrel/Inbox", "refusing to serve /home/robin/Ambrel/Inbox: it overlaps your Inbox folder "
                                   "/home/robin/Ambrel/Inbox, which holds visitors' messages; pick a folder outside it"},
      {"/home/robin/Ambrel/Inbox/www", "refusing to serve /home/robin/Ambrel/Inbox/www: it overlaps your Inbox "
                                       "folder /home/robin/Ambrel/Inbox, which holds visitors' messages; pick a "
                                       "folder outside it"},
      {"/home/robin/Ambrel/public", ""},
      {"/home/robin/Ambrel/Inbox-site", ""},
      {"/home/robin/site.d/www", ""},
      {"/srv/.hidden/www", ""},  // hidden folders count below the home folder only
      {"/home/robin/Ambrel/settings/site", ""},
      {"/home/robin/Desktop/site", ""},
      {"/home/robin/Documents/www", ""},
      {"/srv/www", ""},
  };
  for (const auto& c : cases) {
    // The home folder is passed in, so the result does not depend on the account that runs the
    // tests.
    auto st = checkPublicDirWithHome(c.candidate, data, home, "/home/robin/Ambrel/Inbox");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.candidate << ": " << st.error().message();
    } else {
      // The assertion must come before error() is read, since a successful status has no error to
      // show.
      ASSERT_FALSE(st) << c.candidate;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  // The settings folder two levels down, and an unknown home folder.
  auto st = checkPublicDirWithHome("/srv", "/srv/a/b", "");
  // The settings rule needs no home folder: "/srv" is refused because "/srv/a/b" lies below it at
  // any depth, and with an empty home the message carries no suggested folder.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "refusing to serve /srv: it contains the settings folder /srv/a/b, which holds the node's private key");
  // With an empty home there is nothing to compare "/home/robin" with, so the home rules do not
  // apply and only the settings folder counts.
  EXPECT_TRUE(checkPublicDirWithHome("/home/robin", "/elsewhere", ""));
}

// A link is judged by where it leads: ~/site -> ~/.ssh is a hidden folder.
TEST(CheckPublicDir, LinksAreFollowedToWhereTheyLead) {
  TempDir tmp;
  tmp.write("home/.ssh/id_ed25519", "key");
  tmp.write("home/Ambrel/settings/.keep", "");
  tmp.write("elsewhere/.keep", "");
  // The link's own name, "site", is harmless. Only its target has a hidden name, so a check of the
  // written path alone would accept it.
  std::filesystem::create_symlink(tmp.sub("home/.ssh"), tmp.sub("home/site"));
  std::filesystem::create_symlink(tmp.sub("home"), tmp.sub("elsewhere/all"));
  std::filesystem::create_symlink(tmp.sub("home/Ambrel"), tmp.sub("elsewhere/ambrel"));
  const std::string home = tmp.sub("home"), data = tmp.sub("home/Ambrel/settings");
  auto st = checkPublicDirWithHome(tmp.sub("home/site"), data, home);
  ASSERT_FALSE(st);
  // The expected path goes through canonical() because the temporary folder may itself be reached
  // through a link, and the message names the resolved folder.
  EXPECT_NE(st.error().message().find(": " + std::filesystem::canonical(tmp.sub("home/.ssh")).string() +
                                      " is a hidden folder"),
            std::string::npos)
      << st.error().message();
  // This link leads to the home folder itself, and the next one to a folder that contains the
  // settings. Neither written path shows that.
  EXPECT_FALSE(checkPublicDirWithHome(tmp.sub("elsewhere/all"), data, home));
  EXPECT_FALSE(checkPublicDirWithHome(tmp.sub("elsewhere/ambrel"), data, home));
  // The candidate is resolved, but links lying inside it do not count against it: "elsewhere" is
  // accepted although it holds links to the home folder and to Ambrel.
  EXPECT_TRUE(checkPublicDirWithHome(tmp.sub("elsewhere"), data, home));
}

TEST(CheckPublicDir, RelativeCandidateIsMadeAbsolute) {
  // The candidate and the settings folder are both the working directory, once as "." and once
  // absolute. They can only match if the candidate is made absolute first.
  auto st = checkPublicDirWithHome(".", absPath("."), "");
  ASSERT_FALSE(st);
  // rfind with position 0 matches only at the start, so this is a prefix check. The message must
  // show the absolute path instead of the "." that was given.
  EXPECT_EQ(st.error().message().rfind("refusing to serve " + absPath(".") + ": it contains the settings folder", 0),
            0u);
}

TEST(EnsurePublicDir, PlaceholderOnlyInAnEmptyFolder) {
  TempDir tmp;
  // New folder with missing parents.
  std::string fresh = tmp.sub("a/b/public");
  // Missing parents "a" and "a/b" are created along with the folder itself.
  ASSERT_TRUE(EnsurePublicDir(fresh));
  EXPECT_EQ(tmp.read("a/b/public/index.html"), placeholderHomepage());
  struct stat st {};
  ASSERT_EQ(::stat((fresh + "/index.html").c_str(), &st), 0);
  // The mask keeps only the permission bits, because st_mode also holds the file type. 0644 lets
  // other accounts read the homepage but not change it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(IsPlaceholderHomepage(fresh));
  // Existing empty folder.
  fs::create_directories(tmp.sub("empty"));
  // An existing folder is treated like a new one as long as it has no entries.
  ASSERT_TRUE(EnsurePublicDir(tmp.sub("empty")));
  EXPECT_TRUE(IsPlaceholderHomepage(tmp.sub("empty")));
  // A folder with only a dot-file gets nothing.
  tmp.write("dotonly/.DS_Store", "x");
  // The call succeeds without writing anything. One dot-file is enough for the folder to count as
  // in use, even though a dot-file would not be served.
  ASSERT_TRUE(EnsurePublicDir(tmp.sub("dotonly")));
  EXPECT_FALSE(pathExists(tmp.sub("dotonly/index.html")));
  // A file in the way is an error.
  tmp.write("file", "x");
  // A regular file at the path cannot become a folder, so the call fails.
  EXPECT_FALSE(EnsurePublicDir(tmp.sub("file")));
}

TEST(IsPlaceholderHomepage, ExactBytesOnly) {
  TempDir tmp;
  std::string p(placeholderHomepage());
  tmp.write("same/index.html", p);
  EXPECT_TRUE(IsPlaceholderHomepage(tmp.sub("same")));
  std::string changed = p;
  // Flipping one bit keeps the length the same, so this case fails unless the contents are
  // compared and not just the sizes.
  changed[10] ^= 1;
  tmp.write("changed/index.html", changed);
  EXPECT_FALSE(IsPlaceholderHomepage(tmp.sub("changed")));
  // One extra byte at the end catches a comparison that stops at the placeholder's length; the
  // shorter case below catches one that stops at the file's length.
  tmp.write("longer/index.html", p + " ");
  EXPECT_FALSE(IsPlaceholderHomepage(tmp.sub("longer")));
  tmp.write("shorter/index.html", p.substr(0, p.size() - 1));
  EXPECT_FALSE(IsPlaceholderHomepage(tmp.sub("shorter")));
  // A missing folder gives a plain false, so callers need no separate existence check.
  EXPECT_FALSE(IsPlaceholderHomepage(tmp.sub("missing")));
}

TEST(ExampleSite, EmbeddedFilesAreThere) {
  const auto& files = exampleSiteFiles();
  std::vector<std::string> names;
  for (const auto& f : files) names.emplace_back(f.path);
  // The vectors are compared in order, so the embedded list must stay sorted by byte value: the
  // capital R of "README.md" puts it before the lower-case names.
  std::vector<std::string> want = {"README.md",        "for-sale.html",        "index.html",
                                   "notes.html",       "offline.html",         "photos/desk.svg",
                                   "photos/loaf.svg",  "photos/trail.svg",     "photos/workbench.svg",
                                   "projects.html",    "style.css"};
  EXPECT_EQ(names, want);
  for (const auto& f : files) {
    EXPECT_FALSE(f.data.empty()) << f.path;
    if (f.path == "offline.html") {
      // The offline page has limits of its own: less than 65536 bytes and no script element. A
      // change to the page has to stay within both.
      EXPECT_LT(f.data.size(), 64u * 1024);
      EXPECT_EQ(f.data.find("<script"), std::string_view::npos);
    }
  }
}

TEST(ExampleSite, WrittenBesideTheOwnersFilesIntoAPlaceholderFolder) {
  TempDir tmp;
  // The placeholder has to be there first: it is the one index.html that WriteExampleSite may
  // replace.
  ASSERT_TRUE(EnsurePublicDir(tmp.sub("pub")));
  tmp.write("pub/style.css", "mine");
  ASSERT_TRUE(WriteExampleSite(tmp.sub("pub")));
  // Apart from the placeholder, existing files win. The owner's style.css keeps its content
  // although the example has a file of the same name.
  EXPECT_EQ(tmp.read("pub/style.css"), "mine");
  EXPECT_FALSE(IsPlaceholderHomepage(tmp.sub("pub")));
  EXPECT_NE(tmp.read("pub/index.html").find("Robin"), std::string::npos);
  EXPECT_TRUE(pathExists(tmp.sub("pub/photos/trail.svg")));
  // README.md is among the embedded files but is left out when the site is written.
  EXPECT_FALSE(pathExists(tmp.sub("pub/README.md")));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.sub("pub/photos").c_str(), &st), 0);
  // Folders created for the example can be entered and listed by other accounts, and written only
  // by the owner.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ExampleSite, RefusedWhenTheFolderHasItsOwnHomepage) {
  TempDir tmp;
  std::string p(placeholderHomepage());
  // One added newline makes this an edited homepage, so it counts as the owner's and must not be
  // overwritten.
  tmp.write("pub/index.html", p + "\n");
  auto st = WriteExampleSite(tmp.sub("pub"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the folder already has an index.html");
  EXPECT_TRUE(isIndexExistsError(st.error()));
  // The homepage check has to run before the first write; otherwise a refused call would leave
  // part of the example behind.
  EXPECT_FALSE(pathExists(tmp.sub("pub/style.css")));
}

class AgentFiles : public ::testing::Test {
 protected:
  // agentInstructions takes no rules as an argument, so they have to be registered before a test
  // asks for the text. A new sink for each test keeps log lines from one test out of the checks of
  // the next.
  void SetUp() override {
    registerDefaultAgentRules("https://ambrel.example/");
    sink_ = std::make_shared<MemorySink>();
    log_ = Logger(sink_);
  }
  TempDir tmp_;
  std::shared_ptr<MemorySink> sink_;
  Logger log_;
};

TEST_F(AgentFiles, TemplateCarriesAddressPreviewAndRules) {
  std::string none = agentInstructions("", "127.0.0.1:7465");
  // The marker has to be at the very start of the text, hence the comparison with 0.
  EXPECT_EQ(none.rfind("<!-- generated by ambrelnode; version 1. Replace this file with your own", 0), 0u);
  EXPECT_NE(none.find("not registered yet — it appears here once the node first reaches the server"),
            std::string::npos);
  EXPECT_NE(none.find("http://localhost:7465/"), std::string::npos);
  EXPECT_NE(none.find("data-node=\"YOUR-NODE-ID\""), std::string::npos);
  EXPECT_NE(none.find("\n7. Chat with the owner"), std::string::npos);
  EXPECT_NE(none.find("\n8. Sign-in and protected content"), std::string::npos);
  EXPECT_NE(none.find("ambrelnode publish on|off"), std::string::npos);
  std::string with = agentInstructions("https://ambrel.example/abcd2345/", "127.0.0.1:7465");
  EXPECT_NE(with.find("- Public address: https://ambrel.example/abcd2345/"), std::string::npos);
  // The node ID is the last path segment of the public address: ".../abcd2345/" gives
  // data-node="abcd2345".
  EXPECT_NE(with.find("<script src=\"https://ambrel.example/chat.js\" data-node=\"abcd2345\" defer></script>"),
            std::string::npos);
}

TEST_F(AgentFiles, MarkerRule) {
  std::string dir = tmp_.path();
  // Neither file exists yet, so both are written with the same text and each one is logged.
  EnsureAgentFiles(dir, "", "127.0.0.1:7465", log_);
  std::string first = tmp_.read("AGENTS.md");
  EXPECT_EQ(first, agentInstructions("", "127.0.0.1:7465"));
  EXPECT_EQ(tmp_.read("CLAUDE.md"), first);
  EXPECT_TRUE(sink_->contains("msg=\"agent instruction file written\" file=AGENTS.md"));
  EXPECT_TRUE(sink_->contains("file=CLAUDE.md"));

  // The owner's own AGENTS.md (no marker) stays through every start; the
  // generated CLAUDE.md is rewritten once the address is known.
  tmp_.write("AGENTS.md", "# my rules\n");
  // Both files exist now, but only CLAUDE.md still has the marker, so only that one may be
  // replaced.
  EnsureAgentFiles(dir, "https://ambrel.example/abcd2345/", "127.0.0.1:7465", log_);
  EXPECT_EQ(tmp_.read("AGENTS.md"), "# my rules\n");
  EXPECT_NE(tmp_.read("CLAUDE.md").find("abcd2345"), std::string::npos);

  // Unchanged content is not written again.
  auto before = sink_->text();
  // The log stands in for the write here: a second write would add another "written" line and
  // change the text.
  EnsureAgentFiles(dir, "https://ambrel.example/abcd2345/", "127.0.0.1:7465", log_);
  EXPECT_EQ(sink_->text(), before);
}

TEST_F(AgentFiles, UnreadableFileIsLoggedAndLeft) {
  std::filesystem::create_directories(tmp_.sub("CLAUDE.md"));  // can't be read as a file
  // A folder named CLAUDE.md makes the read fail. That must neither remove the folder nor keep
  // AGENTS.md from being written.
  EnsureAgentFiles(tmp_.path(), "", "127.0.0.1:7465", log_);
  EXPECT_TRUE(sink_->contains("level=WARN msg=\"cannot read agent instruction file\" file=CLAUDE.md"))
      << sink_->text();
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.sub("CLAUDE.md")));
  EXPECT_EQ(tmp_.read("AGENTS.md"), agentInstructions("", "127.0.0.1:7465"));
}

TEST_F(AgentFiles, GeneratedFilesForAnotherFolderLogFullPaths) {
  std::filesystem::create_directories(tmp_.sub("inbox/AGENTS.md"));
  // The folder is returned even though AGENTS.md cannot be read. The warning gives the full path,
  // since a bare file name would not say which folder is meant.
  EXPECT_EQ(ensureGeneratedFiles(tmp_.sub("inbox"), "content <!-- generated by ambrelnode -->\n", log_),
            tmp_.sub("inbox"));
  EXPECT_TRUE(sink_->contains("file=" + tmp_.sub("inbox/AGENTS.md")));
  EXPECT_EQ(tmp_.read("inbox/CLAUDE.md"), "content <!-- generated by ambrelnode -->\n");
  // CLAUDE.md was written without a log line of its own; on this path only the problem is
  // reported.
  EXPECT_FALSE(sink_->contains("written"));
}

TEST(SiteTitle, Cases) {
  TempDir tmp;
  struct Case {
    std::string html, want;
  };
  // Entities are decoded, runs of white space become one space, and the first title wins. The
  // placeholder's own title gives "" even with odd spacing, while the same words with "!" are
  // kept. The limit is 60 characters including the ellipsis: 70 x's become 59 plus "…", and
  // exactly 60 y's stay whole.
  std::vector<Case> cases = {
      {"<html><head><title>Robin's place</title>", "Robin's place"},
      {"<TITLE lang=\"en\">\n  Caf&eacute; &amp; Bar\n</Title >", "Café & Bar"},
      {"<title>A &#8212; B &#x2014; C</title><title>second</title>", "A — B — C"},
      {"<title>Your   Ambrel\n Node\tis running</title>", ""},
      {"<title>Your Ambrel Node is running!</title>", "Your Ambrel Node is running!"},
      {"<p>no title</p>", ""},
      {"<title>unterminated", ""},
      {"<title>" + std::string(70, 'x') + "</title>", std::string(59, 'x') + "…"},
      {"<title>" + std::string(60, 'y') + "</title>", std::string(60, 'y')},
      {"<title>tab&#1;here</title>", "tab here"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same index.html, so a title kept from an earlier round would show
    // up as a wrong result.
    tmp.write("index.html", c.html);
    EXPECT_EQ(SiteTitle(tmp.path()), c.want) << c.html;
  }
  EXPECT_EQ(SiteTitle(tmp.sub("missing")), "");
  // Only the first 64 KiB are looked at.
  tmp.write("index.html", std::string(65536, ' ') + "<title>late</title>");
  EXPECT_EQ(SiteTitle(tmp.path()), "");
}

TEST(DiskFree, ReportsSpaceAndErrors) {
  TempDir tmp;
  auto n = diskFree(tmp.path());
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  // A path that does not exist is an error, not zero bytes free, so the two can be told apart.
  EXPECT_FALSE(diskFree(tmp.sub("missing/folder")));
}

}  // namespace
}  // namespace ambrel
