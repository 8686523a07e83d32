// The fetch channel's opener over a real public folder: the protected folders'
// files never go out, whichever way a request reaches them, and the answer is
// the one a missing file gets.
#include "visits/site_opener.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "site/folder.h"
#include "site/withheld.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// A list of folders the test changes while the opener is in use.
struct List {
  std::mutex mu;
  std::vector<std::string> folders;
  uint64_t version = 1;
  std::atomic<int> reads{0};

  void set(std::vector<std::string> f) {
    std::lock_guard l(mu);
    folders = std::move(f);
    ++version;
  }
  WithheldFolders::Source source() {
    WithheldFolders::Source s;
    s.version = [this] {
      std::lock_guard l(mu);
      return version;
    };
    s.folders = [this](uint64_t& v) {
      ++reads;
      std::lock_guard l(mu);
      v = version;
      return folders;
    };
    return s;
  }
};

std::string readAll(ServedFile& f) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The public folder "pub" holds the protected folders "photos" and "album"
// (whose index.html links back out to the homepage), a sibling sharing the
// prefix, and links into "photos" from elsewhere in the public folder.
class SiteOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("pub/index.html", "home");
    tmp.write("pub/photos/a.jpg", "A");
    tmp.write("pub/photos/sub/b.jpg", "B");
    tmp.write("pub/photos/index.html", "photos index");
    tmp.write("pub/photos-old/c.jpg", "C");
    tmp.write("pub/album/d.jpg", "D");
    ASSERT_EQ(::symlink("../index.html", tmp.sub("pub/album/index.html").c_str()), 0);
    ASSERT_EQ(::symlink("photos", tmp.sub("pub/link").c_str()), 0);
    ASSERT_EQ(::symlink("photos/a.jpg", tmp.sub("pub/pics.jpg").c_str()), 0);
    ASSERT_EQ(::symlink("pub", tmp.sub("publink").c_str()), 0);
    withheld->setSource(list.source());
  }

  TempDir tmp;
  List list;
  std::shared_ptr<WithheldFolders> withheld = std::make_shared<WithheldFolders>();
};

TEST_F(SiteOpenerTest, ProtectedFilesAreNotFoundWhicheverWayTheyAreReached) {
  struct Case {
    std::string path;
    std::string served;  // "" for not found
  } cases[] = {
      {"/", "home"},
      {"/photos/a.jpg", ""},         // a file of the folder
      {"/photos/sub/b.jpg", ""},     // a nested file
      {"/photos", ""},               // the folder itself, through its index.html
      {"/photos/", ""},
      {"/photos/index.html", ""},
      {"/link/a.jpg", ""},           // a linked folder into it
      {"/link/", ""},
      {"/pics.jpg", ""},             // a linked file into it
      {"/album/", ""},               // its index.html links out: still reached through the folder
      {"/album/index.html", ""},
      {"/album/d.jpg", ""},
      {"/photos-old/c.jpg", "C"},    // a sibling sharing the prefix
      {"/missing.txt", ""},
  };
  auto missing = [] {
    TempDir empty;
    auto s = Site::open(empty.path());
    EXPECT_TRUE(s);
    return (*s)->Open("/missing.txt").error();
  }();

  // The public folder and the protected folders, each given by its real path
  // or through a symbolic link.
  for (std::string pub : {tmp.sub("pub"), tmp.sub("publink")}) {
    for (std::string base : {tmp.sub("pub"), tmp.sub("publink")}) {
      list.set({base + "/photos", base + "/album/"});
      auto folder = OpenPublicFolder(pub, tmp.sub("data"));
      ASSERT_TRUE(folder) << folder.error().message();
      SiteFetchOpener opener(*folder, withheld);
      for (const auto& c : cases) {
        SCOPED_TRACE("public " + pub + ", protected under " + base + ", request " + c.path);
        auto f = opener.open(c.path);
        if (c.served.empty()) {
          ASSERT_FALSE(f);
          EXPECT_EQ(f.error().message(), missing.message());
          EXPECT_TRUE(f.error().is(ErrorKind::NotFound));
        } else {
          ASSERT_TRUE(f) << f.error().message();
          EXPECT_EQ(readAll(**f), c.served);
        }
      }
    }
  }
}

TEST_F(SiteOpenerTest, AListChangedWhileRunningTakesEffectOnTheNextRequest) {
  auto site = OpenPublicFolder(tmp.sub("pub"), tmp.sub("data"));
  ASSERT_TRUE(site);
  SiteFetchOpener opener(*site, withheld);
  EXPECT_TRUE(opener.open("/photos/a.jpg"));
  EXPECT_TRUE(opener.open("/album/d.jpg"));

  list.set({tmp.sub("pub/photos")});
  int reads = list.reads;
  EXPECT_FALSE(opener.open("/photos/a.jpg"));
  EXPECT_FALSE(opener.open("/pics.jpg"));
  EXPECT_TRUE(opener.open("/album/d.jpg"));
  EXPECT_TRUE(opener.open("/index.html"));
  EXPECT_EQ(list.reads, reads + 1) << "the list is read and resolved once per version";

  list.set({tmp.sub("pub/album")});
  EXPECT_TRUE(opener.open("/photos/a.jpg"));
  EXPECT_FALSE(opener.open("/album/d.jpg"));

  list.set({});
  EXPECT_TRUE(opener.open("/photos/a.jpg"));
  EXPECT_TRUE(opener.open("/album/d.jpg"));

  // Without a list at all, or before the session gives one, all is served.
  SiteFetchOpener plain(*site);
  EXPECT_TRUE(plain.open("/photos/a.jpg"));
  SiteFetchOpener unset(*site, std::make_shared<WithheldFolders>());
  EXPECT_TRUE(unset.open("/photos/a.jpg"));
}

TEST(WithheldPaths, BeneathOrSameKeepsToTheSlashBoundary) {
  struct Case {
    const char* p;
    const char* root;
    bool beneath;
  } cases[] = {
      {"/pub/photos", "/pub/photos", true},         {"/pub/photos/a", "/pub/photos", true},
      {"/pub/photos-old/a", "/pub/photos", false},  {"/pub/photosa", "/pub/photos", false},
      {"/pub/photo", "/pub/photos", false},         {"/pub", "/pub/photos", false},
      {"/anything", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(beneathOrSame(c.p, c.root), c.beneath) << c.p << " in " << c.root;
}

}  // namespace
}  // namespace ambrel
