// Restore: round trips, the identity guard, and hostile archives, each
// refused with its message and nothing written outside the two folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "archive_fixture.h"
#include "base/strings.h"
#include "tar_builder.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

class RestoreTest : public ArchiveTest {
 protected:
  std::string message(const Status& st) { return st ? std::string("(success)") : st.error().message(); }
};

TEST_F(RestoreTest, ExportThenRestoreGivesEqualFilesWithTheirModes) {
  TempDir src;
  src.write("data/identity.json", "{\"public_key\":\"x\"}", 0600);
  src.write("data/requests.log", std::string(300000, 'r'), 0644);
  src.write("data/cache/thumbs/a.jpg", "thumb", 0600);
  src.write("public/index.html", "<p>home</p>", 0600);
  src.write("public/deep/er/still/page.html", "deep", 0755);
  // A name with UTF-8 text, a control character and a byte that is not valid UTF-8 must survive
  // the round trip unchanged.
  src.write("public/caf\xC3\xA9 \x01odd\xff.txt", "odd name", 0644);
  src.write("public/" + std::string(200, 'L'), "long name", 0644);
  // An empty folder has no file to imply it, so it survives only if the archive carries an entry
  // for it.
  fs::create_directories(src.sub("public/empty"));
  std::string gz = exportToMemory(src.sub("data"), src.sub("public"));

  // Existing files the archive names are replaced; others stay.
  tmp.write("public/index.html", "old home");
  tmp.write("public/mine.txt", "the owner's");
  auto st = restoreFromMemory(gz);
  ASSERT_TRUE(st) << message(st);

  EXPECT_EQ(treeOf(data()), treeOf(src.sub("data")));
  // The public folder must hold the exported names plus the owner's own file; the sort puts that
  // file where treeOf would list it.
  auto want = treeOf(src.sub("public"));
  want.push_back("mine.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(treeOf(pub()), want);
  for (const auto& rel : treeOf(src.sub("data"))) {
    if (rel.back() == '/') continue;
    EXPECT_EQ(readFileOrEmpty(data() + "/" + rel), src.read("data/" + rel)) << rel;
    // Settings files end up private even where the source was 0644, as requests.log was.
    EXPECT_EQ(permOf(data() + "/" + rel), 0600u) << rel;
  }
  for (const auto& rel : treeOf(src.sub("public"))) {
    if (rel.back() == '/') continue;
    EXPECT_EQ(readFileOrEmpty(pub() + "/" + rel), src.read("public/" + rel)) << rel;
    // Public files are 0644 whatever the source had: index.html started as 0600 and page.html as
    // 0755.
    EXPECT_EQ(permOf(pub() + "/" + rel), 0644u) << rel;
  }
  EXPECT_EQ(tmp.read("public/mine.txt"), "the owner's");
}

TEST_F(RestoreTest, AnExistingIdentityIsReplacedOnlyWithForce) {
  tmp.write("data/identity.json", "mine", 0600);
  tmp.write("public/index.html", "mine");
  std::string gz = TarBuilder().file("data/identity.json", "theirs").file("public/index.html", "theirs").end().gz();

  bool touched = false;
  // A source that records being opened, so the test can prove that the identity check comes before
  // any reading.
  archive::ReaderSource untouchable = [&]() -> Result<archive::Reader> {
    touched = true;
    return archive::Reader([](char*, size_t) -> Result<size_t> { return size_t{0}; });
  };
  auto st = archive::Restore(untouchable, data(), pub());
  EXPECT_EQ(message(st), "an identity already exists here; use --force to replace it");
  EXPECT_FALSE(touched) << "the archive was read before the identity was checked";
  EXPECT_EQ(tmp.read("data/identity.json"), "mine");
  EXPECT_EQ(tmp.read("public/index.html"), "mine");

  archive::RestoreOptions force;
  force.force = true;
  st = restoreFromMemory(gz, force);
  ASSERT_TRUE(st) << message(st);
  EXPECT_EQ(tmp.read("data/identity.json"), "theirs");
  EXPECT_EQ(permOf(data() + "/identity.json"), 0600u);
  EXPECT_EQ(tmp.read("public/index.html"), "theirs");
}

// One refused archive: an optional change to the folders, the bytes to restore, the expected
// message and the limits to apply. The archive is a function, so its bytes are built when its case
// runs.
struct Hostile {
  std::string label;
  std::function<void(RestoreTest&)> setup;  // may be empty
  std::function<std::string()> archive;
  std::string want;  // {data} and {public} stand for the folders; a trailing "*" matches any rest
  archive::RestoreLimits limits = {};
};

// Adds the identity last, so the entry under test is met before it.
std::string withIdentity(TarBuilder b) { return b.file("data/identity.json", "{}").end().gz(); }

std::vector<Hostile> hostileArchives() {
  // The entry before the bad name is valid, so the refusal can be traced to the name.
  auto refusedName = [](const std::string& name) {
    return Hostile{"name " + name, nullptr,
                   [name] { return withIdentity(TarBuilder().file("public/ok.txt", "ok").file(name, "evil")); },
                   "archive entry " + quote(name) + " does not belong to a ambrelnode export"};
  };
  std::vector<Hostile> cases;
  // Covers parent steps, an absolute path, empty and "." components, a backslash, unknown or
  // wrongly cased top folders, and a top folder with nothing below it.
  for (std::string n : {"public/../escape.txt", "public/a/../../escape.txt", "/etc/escape.txt", "public//x.txt",
                        "public/a\\b.txt", "other/x.txt", "data/./x.txt", "./public/x.txt", "public/", "data/..",
                        "Public/x.txt", "data"})
    cases.push_back(refusedName(n));
  auto refusedType = [](const std::string& label, char type, const std::string& link = "") {
    return Hostile{label, nullptr,
                   [type, link] { return withIdentity(TarBuilder().entry("public/special", type, "", 0, link)); },
                   "archive entry \"public/special\" has a type that does not restore"};
  };
  cases.push_back(refusedType("symbolic link", '2', "/etc/passwd"));
  cases.push_back(refusedType("hard link", '1', "data/identity.json"));
  cases.push_back(refusedType("character device", '3'));
  cases.push_back(refusedType("block device", '4'));
  cases.push_back(refusedType("fifo", '6'));
  cases.push_back({"plain tar", nullptr, [] { return TarBuilder().file("data/identity.json", "{}").end().tar(); },
                   "not a ambrelnode export: gzip: invalid header"});
  cases.push_back({"empty file", nullptr, [] { return std::string(); }, "not a ambrelnode export: empty file"});
  cases.push_back({"gzip of something else", nullptr, [] { return gzipBytes(std::string(5000, 'x')); },
                   "damaged archive: *"});
  cases.push_back({"no identity", nullptr, [] { return TarBuilder().file("public/index.html", "x").end().gz(); },
                   "archive holds no identity; nothing was a ambrelnode export"});
  // The name matches, but a folder does not count as an identity.
  cases.push_back({"identity as a folder", nullptr,
                   [] { return TarBuilder().dir("data/identity.json/").end().gz(); },
                   "archive holds no identity; nothing was a ambrelnode export"});
  cases.push_back({"entry over 256 MiB, stream cut after its header", nullptr,
                   [] {
                     // Declares 268435457 bytes, one over 256 MiB, with no body behind it. The
                     // message about size shows that the header is judged before the body is read;
                     // otherwise this would be a damaged archive.
                     std::string tar = TarBuilder().entry("public/big", '0', "", (int64_t{256} << 20) + 1).tar();
                     return gzipBytes(tar);
                   },
                   "archive entry \"public/big\" is unreasonably large"});
  cases.push_back({"truncated stream", nullptr,
                   [] {
                     std::string gz = withIdentity(TarBuilder().file("public/a", std::string(200000, 'a')));
                     return gz.substr(0, gz.size() / 2);
                   },
                   "damaged archive: *"});
  cases.push_back({"one entry over the count", nullptr,
                   [] {
                     // Three files and the identity make 4 entries against a limit of 3; the two
                     // size limits stay at their usual values.
                     return withIdentity(TarBuilder().file("public/1", "1").file("public/2", "2").file("public/3", "3"));
                   },
                   "archive holds too many entries", {3, archive::kMaxEntrySize, archive::kMaxTotalSize}});
  // Each body of 6 bytes fits the per-entry limit of 8, but two make 12 against a total of 10.
  cases.push_back({"total over the limit", nullptr,
                   [] { return withIdentity(TarBuilder().file("public/1", "123456").file("public/2", "123456")); },
                   "archive is unreasonably large", {100, 8, 10}});
  // Links already in the target folders are never written through.
  auto linkTo = [](const std::string& rel, bool toData = false) {
    return [rel, toData](RestoreTest& t) {
      std::string at = (toData ? t.data() : t.pub()) + "/" + rel;
      // Real parent folders are made first, so for "a/b" only b is a link.
      fs::create_directories(fs::path(at).parent_path());
      fs::create_symlink(t.outside(), at);
    };
  };
  cases.push_back({"file through a linked folder", linkTo("a"),
                   [] { return withIdentity(TarBuilder().file("public/a/x", "evil")); },
                   "archive entry \"public/a/x\" leads through the symbolic link {public}/a; a restore writes nothing "
                   "through links"});
  cases.push_back({"folder through a linked folder", linkTo("a"),
                   [] { return withIdentity(TarBuilder().dir("public/a/new/")); },
                   "archive entry \"public/a/new/\" leads through the symbolic link {public}/a; a restore writes "
                   "nothing through links"});
  // A link to a folder does not pass for the folder the entry asks for, even though nothing would
  // be written inside it.
  cases.push_back({"the linked folder itself", linkTo("a"),
                   [] { return withIdentity(TarBuilder().dir("public/a/")); },
                   "archive entry \"public/a/\" leads through the symbolic link {public}/a; a restore writes nothing "
                   "through links"});
  // public/a is a real folder and is accepted; the refusal names the link on the way, a/b, not the
  // deeper path.
  cases.push_back({"deep file through a nested link", linkTo("a/b"),
                   [] { return withIdentity(TarBuilder().dir("public/a/").file("public/a/b/c/d", "evil")); },
                   "archive entry \"public/a/b/c/d\" leads through the symbolic link {public}/a/b; a restore writes "
                   "nothing through links"});
  cases.push_back({"settings file through a linked folder", linkTo("cache", true),
                   [] { return TarBuilder().file("data/identity.json", "{}").file("data/cache/t.jpg", "evil").end().gz(); },
                   "archive entry \"data/cache/t.jpg\" leads through the symbolic link {data}/cache; a restore writes "
                   "nothing through links"});
  return cases;
}

TEST_F(RestoreTest, HostileArchivesAreRefusedAndNothingLandsOutside) {
  for (const auto& c : hostileArchives()) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data());
    // Links left by the previous case are removed as links; remove_all does not follow them.
    fs::remove_all(pub());
    fs::remove_all(outside());
    SetUp();
    tmp.write("outside/keep", "untouched");
    if (c.setup) c.setup(*this);
    archive::RestoreOptions opts;
    opts.limits = c.limits;
    auto st = restoreFromMemory(c.archive(), opts);
    std::string want = c.want;
    for (auto [key, val] : {std::pair<std::string, std::string>{"{public}", pub()}, {"{data}", data()}})
      if (auto k = want.find(key); k != std::string::npos) want.replace(k, key.size(), val);
    if (!want.empty() && want.back() == '*') {
      ASSERT_FALSE(st);
      // Compares all but the star: "damaged archive: *" checks 17 characters and leaves the detail
      // free.
      EXPECT_EQ(message(st).substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << message(st);
    } else {
      EXPECT_EQ(message(st), want);
    }
    EXPECT_EQ(treeOf(outside()), std::vector<std::string>{"keep"});
    EXPECT_EQ(tmp.read("outside/keep"), "untouched");
    // Where "public/../escape.txt" and "public/a/../../escape.txt" would land if the parent steps
    // were followed.
    EXPECT_FALSE(fs::exists(tmp.sub("escape.txt")));
    EXPECT_FALSE(fs::exists("/etc/escape.txt"));
    for (const auto& rel : treeOf(pub())) EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
    for (const auto& rel : treeOf(data())) EXPECT_EQ(rel.find(".restore-"), std::string::npos) << rel;
  }
}

// Files are restored one at a time, with no rollback: whole files written before the failure stay,
// and the one being written keeps its old content.
TEST_F(RestoreTest, FilesWrittenBeforeAFailureStayAndTheFailingOneLeavesNothing) {
  std::string gz = TarBuilder()
                       .file("data/identity.json", "{}")
                       .file("public/first.txt", "first")
                       .file("public/second.txt", std::string(300000, 's'))
                       .end()
                       .gz();
  tmp.write("public/second.txt", "old second");
  // The cut has to fall inside second.txt, after first.txt is complete. Deflate shrinks by at most
  // about 1032 to 1, so 300000 letters take at least 290 bytes and dropping 200 stays within them.
  auto st = restoreFromMemory(gz.substr(0, gz.size() - 200));
  ASSERT_FALSE(st);
  EXPECT_EQ(tmp.read("data/identity.json"), "{}");
  EXPECT_EQ(tmp.read("public/first.txt"), "first");
  EXPECT_EQ(tmp.read("public/second.txt"), "old second");
  EXPECT_EQ(treeOf(pub()), (std::vector<std::string>{"first.txt", "second.txt"}));
}

TEST_F(RestoreTest, AtTheLimitsAsShipped) {
  // 20000 entries restore; one more is refused when it is reached.
  TarBuilder many;
  // The identity is the first entry and the loop adds kMaxEntries - 1 folders, so the count lands
  // exactly on the limit. Repeating one folder is accepted and keeps the tree small.
  many.file("data/identity.json", "{}");
  for (int i = 1; i < archive::kMaxEntries; ++i) many.dir("public/d/");
  // Ends a copy, because many must stay open for the one further entry below.
  auto st = restoreFromMemory(TarBuilder(many).end().gz());
  EXPECT_TRUE(st) << message(st);
  // Without force, the identity just restored would stop the next attempt.
  fs::remove(data() + "/identity.json");
  st = restoreFromMemory(many.dir("public/d/").end().gz());
  EXPECT_EQ(message(st), "archive holds too many entries");

  // A file of exactly 256 MiB is allowed by its header (the stream then ends early).
  fs::remove(data() + "/identity.json");
  std::string tar = TarBuilder().file("data/identity.json", "{}").entry("public/big", '0', "", int64_t{256} << 20).tar();
  st = restoreFromMemory(gzipBytes(tar + std::string(4096, 'b')));
  // "damaged archive: " is 17 characters long. Getting this message instead of the one about size
  // shows the header passed at 268435456 bytes.
  EXPECT_EQ(message(st).substr(0, 17), "damaged archive: ") << message(st);
  EXPECT_FALSE(fs::exists(pub() + "/big"));
}

// A link as the last part of a file's path is replaced, unlike a linked folder on the way, which
// is refused.
TEST_F(RestoreTest, AFileAtALinkOrAHardLinkReplacesTheLinkNotWhatItPointsTo) {
  tmp.write("outside/target", "outside");
  fs::create_symlink(outside() + "/target", pub() + "/sym");
  // Both names share one file, so writing in place would change outside/target; a new file must
  // take the name instead.
  fs::create_hard_link(outside() + "/target", pub() + "/hard");
  auto st = restoreFromMemory(withIdentity(TarBuilder().file("public/sym", "new sym").file("public/hard", "new hard")));
  ASSERT_TRUE(st) << message(st);
  EXPECT_EQ(tmp.read("outside/target"), "outside");
  EXPECT_FALSE(fs::is_symlink(pub() + "/sym"));
  EXPECT_EQ(tmp.read("public/sym"), "new sym");
  EXPECT_EQ(tmp.read("public/hard"), "new hard");
}

TEST_F(RestoreTest, LeftoversOfAnInterruptedRestoreGoAndNothingElse) {
  // A leftover's name is a dot, the file's name, ".restore-" and 12 lower-case hex digits.
  const std::string leftover = ".page.html.restore-0123456789ab";
  tmp.write("public/" + leftover, "half");
  tmp.write("public/deep/er/" + leftover, "half");
  tmp.write("data/.identity.json.restore-abcdefabcdef", "half", 0600);
  // Look-alikes of the owner's stay, and a link is never followed below the folder.
  const std::vector<std::string> kept = {"public/.notes.restore-0123", "public/.x.restore-0123456789AB",
                                         "public/x.restore-0123456789ab", "outside/.o.restore-0123456789ab"};
  // In order: too few digits, upper-case digits, no leading dot, and a true leftover name that is
  // only reachable through a link.
  for (const auto& k : kept) tmp.write(k, "mine");
  fs::create_directory_symlink(outside(), pub() + "/linked");
  // The link itself has a leftover's name and must stay, as must the file it points to.
  fs::create_symlink(outside() + "/.o.restore-0123456789ab", pub() + "/.l.restore-0123456789ab");

  auto st = restoreFromMemory(withIdentity(TarBuilder().file("public/index.html", "home")));
  ASSERT_TRUE(st) << message(st);
  EXPECT_FALSE(fs::exists(pub() + "/" + leftover));
  EXPECT_FALSE(fs::exists(pub() + "/deep/er/" + leftover));
  EXPECT_FALSE(fs::exists(data() + "/.identity.json.restore-abcdefabcdef"));
  for (const auto& k : kept) EXPECT_EQ(tmp.read(k), "mine") << k;
  EXPECT_TRUE(fs::is_symlink(pub() + "/.l.restore-0123456789ab"));
}

// Pure string splitting, so no folders are needed. The top part keeps its slash and one trailing
// slash is dropped, so "public/a/" gives "public/" and "a". Dots are refused as whole components
// only: "..x" passes.
TEST(ExportNames, SplitIntoTopFolderAndCleanRelativePath) {
  struct Case {
    std::string name, top, rel;
    bool ok;
  } cases[] = {
      {"data/identity.json", "data/", "identity.json", true},
      {"public/a/b.html", "public/", "a/b.html", true},
      {"public/a/", "public/", "a", true},
      {"data/.hidden/x", "data/", ".hidden/x", true},
      {"public/..x", "public/", "..x", true},
      {"public/a//", "", "", false},
      {"public/", "", "", false},
      {"data", "", "", false},
      {"public/./a", "", "", false},
      {"public/a/.", "", "", false},
      {"public/.", "", "", false},
      {"public/..", "", "", false},
      {"public/../data/x", "", "", false},
      {"public/a/../b", "", "", false},
      {"public//a", "", "", false},
      {"public/a\\..\\b", "", "", false},
      {"/public/a", "", "", false},
      {"pub/a", "", "", false},
      {"data/public/x", "data/", "public/x", true},
  };
  for (const auto& c : cases) {
    auto s = archive::splitExportName(c.name);
    EXPECT_EQ(s.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.top, c.top) << c.name;
      EXPECT_EQ(s.rel, c.rel) << c.name;
    }
  }
}

}  // namespace
}  // namespace ambrel::testing

namespace ambrel::testing {
namespace {

// Peak resident memory of a child that runs fn, in KiB.
long childPeakKiB(const std::function<void()>& fn) {
  // A separate process gives each run its own peak, since the peak of one process never goes down.
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

TEST_F(RestoreTest, MemoryStaysBoundedWhateverTheArchiveDeclares) {
  // Built before any fork, so the text is already part of the base measurement and cancels out.
  const std::string hugeText(48 << 20, 'p');
  struct Case {
    std::string label;
    std::string gz;
  } cases[] = {
      {"a 48 MiB extended header", TarBuilder().entry("PaxHeader/big", 'x', "99999999 comment=" + hugeText).end().gz()},
      {"a 48 MiB long name", TarBuilder().entry("././@LongLink", 'L', hugeText).file("public/x", "x").end().gz()},
      {"a 48 MiB file", withIdentity(TarBuilder().file("public/big", hugeText))},
  };
  // The peak of a child that does nothing, which is memory inherited from this process.
  long base = childPeakKiB([] {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    long peak = childPeakKiB([&] {
      archive::RestoreOptions opts;
      // An earlier case may have left an identity behind.
      opts.force = true;
      opts.durable = false;
      (void)restoreFromMemory(c.gz, opts);
    });
    // Growth must stay below 16 MiB, a third of the 48 MiB text, so holding the whole text in
    // memory would fail. Whether the restore succeeds is not checked.
    EXPECT_LT(peak - base, 16 * 1024) << "peak " << peak << " KiB against " << base << " KiB before";
  }
}

}  // namespace
}  // namespace ambrel::testing
