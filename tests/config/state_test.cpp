#include "config/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

class StateTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path(); }
  void put(const std::string& name, const std::string& content) { tmp.write(name, content, 0600); }
  void drop(const std::string& name) { ::unlink(tmp.sub(name).c_str()); }
  unsigned mode(const std::string& name) {
    struct stat st;
    if (::stat(tmp.sub(name).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  TempDir tmp;
};

TEST_F(StateTest, OnlyOffSwitchesPublishedAndKeepAwakeOff) {
  struct Case {
    std::optional<std::string> content;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {"off\n", false},
                                         {"  off \r\n", false},
                                         {"OFF\n", true},
                                         {"no\n", true},
                                         {"0\n", true},
                                         {"", true},
                                         {"on\n", true}}) {
    drop("published");
    drop("keepawake");
    if (c.content) {
      put("published", *c.content);
      put("keepawake", *c.content);
    }
    EXPECT_EQ(LoadPublished(dir()), c.want) << c.content.value_or("(missing)");
    EXPECT_EQ(LoadKeepAwake(dir()), c.want) << c.content.value_or("(missing)");
  }
}

TEST_F(StateTest, SavesWriteOneWordAndALineFeedOwnerOnly) {
  ASSERT_TRUE(SavePublished(dir(), false));
  EXPECT_EQ(tmp.read("published"), "off\n");
  EXPECT_EQ(mode("published"), 0600u);
  EXPECT_FALSE(LoadPublished(dir()));
  ASSERT_TRUE(SavePublished(dir(), true));
  EXPECT_EQ(tmp.read("published"), "on\n");
  ASSERT_TRUE(SaveKeepAwake(dir(), false));
  EXPECT_EQ(tmp.read("keepawake"), "off\n");
  ASSERT_TRUE(SaveMaxVisits(dir(), 7));
  EXPECT_EQ(tmp.read("visitlimit"), "7\n");
  ASSERT_TRUE(SaveUDPPort(dir(), 40000));
  EXPECT_EQ(tmp.read("webrtc_port"), "40000\n");
  ASSERT_TRUE(SavePublicDir(dir(), "/srv/site"));
  EXPECT_EQ(tmp.read("public_dir"), "/srv/site\n");
  EXPECT_EQ(SavedPublicDir(dir()), "/srv/site");
}

TEST_F(StateTest, SaveIntoAMissingFolderFails) {
  auto st = SavePublished(tmp.sub("missing"), true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::NotExist));
}

TEST_F(StateTest, VisitLimitRange) {
  struct Case {
    std::optional<std::string> content;
    int want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 32},
                                         {"0", 32},
                                         {"201", 32},
                                         {"-5", 32},
                                         {"many", 32},
                                         {"1", 1},
                                         {"  200 \n", 200},
                                         {"12abc", 32}}) {
    drop("visitlimit");
    if (c.content) put("visitlimit", *c.content);
    EXPECT_EQ(LoadMaxVisits(dir()), c.want) << c.content.value_or("(missing)");
  }
}

TEST_F(StateTest, UDPPortRange) {
  struct Case {
    std::optional<std::string> content;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 0}, {"1023", 0}, {"70000", 0}, {"1024\n", 1024}, {"65535", 65535}, {"65536", 0}, {"x", 0}}) {
    drop("webrtc_port");
    if (c.content) put("webrtc_port", *c.content);
    EXPECT_EQ(LoadUDPPort(dir()), c.want) << c.content.value_or("(missing)");
  }
}

TEST_F(StateTest, AddressNeedsAScheme) {
  EXPECT_EQ(SavedAddress(dir()), "");
  put("address", "abcdefgh.ambrel.test\n");
  EXPECT_EQ(SavedAddress(dir()), "");
  ASSERT_TRUE(SaveAddress(dir(), "https://abcdefgh.ambrel.test/"));
  EXPECT_EQ(tmp.read("address"), "https://abcdefgh.ambrel.test/\n");
  EXPECT_EQ(SavedAddress(dir()), "https://abcdefgh.ambrel.test/");

  // The same address, or none, leaves the file alone.
  put("address", " https://abcdefgh.ambrel.test/ \n");
  ASSERT_TRUE(SaveAddress(dir(), "https://abcdefgh.ambrel.test/"));
  ASSERT_TRUE(SaveAddress(dir(), ""));
  EXPECT_EQ(tmp.read("address"), " https://abcdefgh.ambrel.test/ \n");
  put("address", "http://x.test/abcdefgh/");
  EXPECT_EQ(SavedAddress(dir()), "http://x.test/abcdefgh/");
}

TEST_F(StateTest, DisplacedMarker) {
  EXPECT_FALSE(Displaced(dir()).present);
  EXPECT_TRUE(ClearDisplaced(dir()));  // missing counts as success

  ASSERT_TRUE(MarkDisplaced(dir()));
  std::string content = tmp.read("displaced");
  ASSERT_EQ(content.size(), 21u) << content;  // 2026-03-01T12:00:00Z\n
  EXPECT_EQ(content[19], 'Z');
  auto m = Displaced(dir());
  ASSERT_TRUE(m.present);
  ASSERT_TRUE(m.since.has_value());
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *m.since), std::chrono::minutes(1));

  put("displaced", "garbage");
  auto g = Displaced(dir());
  EXPECT_TRUE(g.present);
  EXPECT_FALSE(g.since.has_value());

  put("displaced", " 2026-03-01T12:00:00Z\n");
  auto t = Displaced(dir());
  ASSERT_TRUE(t.since.has_value());
  EXPECT_EQ(formatRFC3339UTC(*t.since), "2026-03-01T12:00:00Z");

  ASSERT_TRUE(ClearDisplaced(dir()));
  EXPECT_FALSE(Displaced(dir()).present);
}

TEST_F(StateTest, PublishDefaultOnlyWhenMissing) {
  ASSERT_TRUE(EnsurePublishDefault(dir(), true));
  EXPECT_EQ(tmp.read("published"), "off\n");
  drop("published");
  ASSERT_TRUE(EnsurePublishDefault(dir(), false));
  EXPECT_EQ(tmp.read("published"), "on\n");
  for (bool fresh : {true, false}) {
    put("published", "something\n");
    ASSERT_TRUE(EnsurePublishDefault(dir(), fresh));
    EXPECT_EQ(tmp.read("published"), "something\n");
  }
}

TEST_F(StateTest, ReadmeIsWrittenOnceWithItsFixedSize) {
  EXPECT_EQ(settingsReadmeText().size(), 926u);
  EnsureSettingsReadme(dir());
  EXPECT_EQ(tmp.read("README.txt"), std::string(settingsReadmeText()));
  EXPECT_EQ(mode("README.txt"), 0644u);
  put("README.txt", "my notes");
  EnsureSettingsReadme(dir());
  EXPECT_EQ(tmp.read("README.txt"), "my notes");
  EnsureSettingsReadme(tmp.sub("missing/folder"));  // a failure is ignored
}

TEST(LocalURL, LoopbackShowsAsLocalhost) {
  struct Case {
    const char* addr;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:7465", "http://localhost:7465/"},
           {"[::1]:7466", "http://localhost:7466/"},
           {"127.5.5.5:1", "http://localhost:1/"},
           {"0.0.0.0:80", "http://0.0.0.0:80/"},
           {"[::]:80", "http://[::]:80/"},
           {"[fe80::1]:80", "http://[fe80::1]:80/"},
           {"localhost:8080", "http://localhost:8080/"},
           {"example.test:80", "http://example.test:80/"},
           {"noport", "http://noport/"},
       }) {
    EXPECT_EQ(LocalURL(c.addr), c.want) << c.addr;
  }
}

TEST(NodeIDFromAddress, FirstHostLabelOrLastPathSegment) {
  struct Case {
    const char* addr;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://abcd2345.ambrel.test/", "abcd2345"},
           {"http://abcd2345.ambrel.test", "abcd2345"},
           {"https://ambrel.test/abcd2345/", "abcd2345"},
           {"https://ambrel.test/n/abcd2345", "abcd2345"},
           {"https://ambrel.test/abcd2345//", ""},
           {"https://abcdefgi.ambrel.test/", ""},  // i is not in the alphabet
           {"https://ambrel.test/abcdefgl/", ""},  // nor l
           {"https://ambrel.test/abcdefgo", ""},   // nor o
           {"https://ambrel.test/abcduefg", "abcduefg"},  // u is
           {"https://uvwxyz23.ambrel.test/", "uvwxyz23"},
           {"https://ABCD2345.ambrel.test/", ""},
           {"https://abcd23456.ambrel.test/", ""},
           {"ftp://abcd2345.ambrel.test/", ""},
           {"abcd2345", ""},
           {"https://ambrel.test/xabcd2345", ""},
           {"", ""},
       }) {
    EXPECT_EQ(nodeIDFromAddress(c.addr), c.want) << c.addr;
  }
}

}  // namespace
}  // namespace ambrel
