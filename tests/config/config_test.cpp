#include "config/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "config/build_info.h"
#include "env_guard.h"

namespace ambrel {
namespace {

using testing::HomeFixture;
using testing::TempDir;

class ResolveTest : public HomeFixture {
 protected:
  std::string writeSettingsConf(const std::string& content) { return tmp.write("Ambrel/settings/ambrelnode.conf", content); }
};

TEST_F(ResolveTest, DefaultsWithNothingGiven) {
  auto cfg = resolveConfig("status", {});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Server, defaultServer());
  EXPECT_EQ(cfg->DataDir, home() + "/Ambrel/settings");
  EXPECT_EQ(cfg->PublicDir, home() + "/Ambrel/public");
  EXPECT_EQ(cfg->PreviewAddr, "127.0.0.1:7465");
  EXPECT_EQ(cfg->UIAddr, "127.0.0.1:7466");
  EXPECT_EQ(cfg->STUN, STUNServers(defaultServer()));
  EXPECT_TRUE(cfg->PortMap);
  EXPECT_EQ(cfg->ConfigFile, "");
  EXPECT_FALSE(cfg->PublicDirPinned);
}

TEST_F(ResolveTest, FlagWinsOverEnvironmentWhichWinsOverFile) {
  std::string conf = writeSettingsConf("server = https://file.test\npublic-dir = /from/file\n");
  env.set("AMBRELNODE_SERVER", "https://env.test");

  auto both = resolveConfig("status", {"--server", "https://flag.test"});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->Server, "https://flag.test");
  EXPECT_EQ(both->PublicDir, "/from/file");  // the file fills what neither gives
  EXPECT_TRUE(both->PublicDirPinned);
  EXPECT_EQ(both->ConfigFile, conf);

  auto envOnly = resolveConfig("status", {});
  ASSERT_TRUE(envOnly);
  EXPECT_EQ(envOnly->Server, "https://env.test");

  env.set("AMBRELNODE_SERVER", "");  // empty counts as unset
  auto fileOnly = resolveConfig("status", {});
  ASSERT_TRUE(fileOnly);
  EXPECT_EQ(fileOnly->Server, "https://file.test");
  EXPECT_EQ(fileOnly->STUN.front(), "stun:file.test:3478");
}

TEST_F(ResolveTest, PortmapEnvironmentNeedsExactlyFalseButTheFileTakesZero) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> file;
    bool want;
  };
  const std::vector<Case> cases = {
      {"0", std::nullopt, true},  {"FALSE", std::nullopt, true}, {"false", std::nullopt, false},
      {std::nullopt, "0", false}, {std::nullopt, "t", true},     {"true", "0", true},  // env set: file line skipped
  };
  for (const auto& c : cases) {
    if (c.env) env.set("AMBRELNODE_PORTMAP", *c.env);
    else env.unset("AMBRELNODE_PORTMAP");
    ::unlink((dataDir() + "/ambrelnode.conf").c_str());
    if (c.file) writeSettingsConf("portmap = " + *c.file + "\n");
    auto cfg = resolveConfig("status", {});
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->PortMap, c.want) << "env=" << c.env.value_or("-") << " file=" << c.file.value_or("-");
  }
}

TEST_F(ResolveTest, DataDirRefusedInTheSettingsFolderFileEvenWithTheFlag) {
  std::string conf = writeSettingsConf("# moving\n\ndata-dir = /elsewhere\n");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--data-dir", dataDir()}}) {
    auto cfg = resolveConfig("status", args);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), conf +
                                         " line 3: data-dir cannot be set in the config file inside the settings "
                                         "folder; pass the file with --config instead");
  }
  // The same file given with --config is accepted and moves the settings folder.
  auto cfg = resolveConfig("status", {"--config", conf});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->DataDir, "/elsewhere");
  EXPECT_EQ(cfg->ConfigFile, conf);
}

TEST_F(ResolveTest, ExplicitConfigMeansTheSettingsFolderFileIsNotRead) {
  writeSettingsConf("this line is broken\n");
  std::string other = tmp.write("other.conf", "preview-addr = 127.0.0.1:9000\n");
  auto cfg = resolveConfig("status", {"-config=" + other});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->PreviewAddr, "127.0.0.1:9000");

  env.set("AMBRELNODE_CONFIG", other);
  auto viaEnv = resolveConfig("status", {});
  ASSERT_TRUE(viaEnv) << viaEnv.error().message();
  EXPECT_EQ(viaEnv->ConfigFile, other);

  env.unset("AMBRELNODE_CONFIG");
  auto broken = resolveConfig("status", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), dataDir() + "/ambrelnode.conf: line 1: expected key = value");

  auto missing = resolveConfig("status", {"--config", tmp.sub("nope.conf")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

TEST_F(ResolveTest, TildeExpandsInTheFileButNotInTheEnvironment) {
  writeSettingsConf("public-dir = ~/site\n");
  auto cfg = resolveConfig("status", {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->PublicDir, home() + "/site");

  env.set("AMBRELNODE_PUBLIC_DIR", "~/site");
  auto fromEnv = resolveConfig("status", {});
  ASSERT_TRUE(fromEnv);
  EXPECT_EQ(fromEnv->PublicDir, "~/site");
  EXPECT_TRUE(fromEnv->PublicDirPinned);
}

TEST_F(ResolveTest, BadBooleanInTheFileNamesPathLineAndKey) {
  std::string conf = writeSettingsConf("server = https://x\nportmap = maybe\n");
  auto cfg = resolveConfig("status", {});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), conf + " line 2: portmap: parse error");
}

TEST_F(ResolveTest, PublicDirFromSavedChoiceIsNotPinned) {
  tmp.write("Ambrel/settings/public_dir", "  /srv/chosen \n");
  auto cfg = resolveConfig("status", {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->PublicDir, "/srv/chosen");
  EXPECT_FALSE(cfg->PublicDirPinned);

  auto flag = resolveConfig("status", {"--public-dir", "/srv/flag"});
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->PublicDir, "/srv/flag");
  EXPECT_TRUE(flag->PublicDirPinned);
}

TEST_F(ResolveTest, StunListIsSplitTrimmedAndFiltered) {
  auto cfg = resolveConfig("status", {"--stun", " stun:a.test:3478 , ,b.test,, "});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->STUN, (std::vector<std::string>{"stun:a.test:3478", "b.test"}));
}

TEST_F(ResolveTest, ExtraFlagsAndHooksShareTheFlagSet) {
  int64_t n = 0;
  auto cfg = resolveConfig("log", {"-n", "5", "--server=https://s"}, [&](FlagSet& fs) { fs.intVar(&n, "n", 20, "how many"); });
  ASSERT_TRUE(cfg);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(cfg->Server, "https://s");

  auto unknown = resolveConfig("status", {"-n", "5"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "flag provided but not defined: -n");
}

TEST_F(ResolveTest, LegacyFolderIsMovedAtResolution) {
  tmp.write(".config/AmbrelNode/identity.json", "{}");
  auto cfg = resolveConfig("status", {});
  ASSERT_TRUE(cfg);
  struct stat st;
  EXPECT_EQ(::stat((dataDir() + "/identity.json").c_str(), &st), 0);
  EXPECT_NE(::stat(tmp.sub(".config/AmbrelNode").c_str(), &st), 0);
}

// ---- the config file parser ----

TEST(ParseConfigFile, AcceptsCommentsBlankLinesCaseAndQuotes) {
  auto entries = ParseConfigFile(std::string_view(
      "\xEF\xBB\xBF# comment after a byte order mark\r\n"
      "\n"
      "  Public-Dir = \"a b\"  \n"
      "server=\"\n"
      "stun = \"x,y\"\n"));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Key, "public-dir");
  EXPECT_EQ((*entries)[0].Value, "a b");
  EXPECT_EQ((*entries)[0].Line, 3);
  EXPECT_EQ((*entries)[1].Value, "\"");  // one quote alone stays
  EXPECT_EQ((*entries)[2].Value, "x,y");
  EXPECT_EQ((*entries)[2].Line, 5);
}

TEST(ParseConfigFile, ByteOrderMarkBeforeAKey) {
  auto entries = ParseConfigFile(std::string_view("\xEF\xBB\xBFserver = https://x\n"));
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Key, "server");
}

TEST(ParseConfigFile, RefusesWithTheLineNumber) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\n# x\nserver\n", "line 3: expected key = value"},
      {"config = /x\n",
       "line 1: unknown setting \"config\" (known: server, data-dir, public-dir, preview-addr, stun, portmap, ui-addr, tray)"},
      {"server = a\n\nSERVER = b\n", "line 3: \"server\" already set on line 1"},
      {"stun =\n", "line 1: \"stun\" has no value"},
      {"stun = \"\"\n", "line 1: \"stun\" has no value"},
  };
  for (const auto& c : cases) {
    auto r = ParseConfigFile(std::string_view(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(ParseConfigFile, SixtyFourKiBIsTheLimit) {
  std::string exact = "server = https://x\n#";
  exact += std::string(65536 - exact.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), 65536u);
  auto r = ParseConfigFile(std::string_view(exact));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);

  std::istringstream in(exact + "x");
  auto over = ParseConfigFile(in);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "config file larger than 64 KB");

  TempDir dir;
  std::string path = dir.write("big.conf", exact + "#");
  FlagSet fs("t");
  auto applied = ApplyConfigFile(fs, path, false);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), path + ": config file larger than 64 KB");
}

TEST(ConfigEnvName, UpperCaseWithUnderscores) {
  EXPECT_EQ(ConfigEnv("public-dir"), "AMBRELNODE_PUBLIC_DIR");
  EXPECT_EQ(ConfigEnv("server"), "AMBRELNODE_SERVER");
}

// ---- addresses ----

TEST(CheckPreviewAddr, OnlyLoopbackListens) {
  for (const char* good : {"127.0.0.1:7465", "localhost:1", "localhost:0", "[::1]:7465", "127.8.9.10:80"})
    EXPECT_TRUE(CheckPreviewAddr(good)) << good;
  struct Bad {
    const char* addr;
    const char* message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"0.0.0.0:7465", "preview address \"0.0.0.0:7465\" is not loopback; the preview must stay local"},
           {"example.test:7465", "preview address \"example.test:7465\" is not loopback; the preview must stay local"},
           {":7465", "preview address \":7465\" is not loopback; the preview must stay local"},
           {"[::]:7465", "preview address \"[::]:7465\" is not loopback; the preview must stay local"},
           {"192.168.1.2:80", "preview address \"192.168.1.2:80\" is not loopback; the preview must stay local"},
           {"127.0.0.1", "invalid preview address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
           {"::1:80", "invalid preview address \"::1:80\": address ::1:80: too many colons in address"},
       }) {
    auto st = CheckPreviewAddr(b.addr);
    ASSERT_FALSE(st) << b.addr;
    EXPECT_EQ(st.error().message(), b.message);
  }
}

TEST(CheckServerURL, HttpsOrALocalService) {
  // Validation only: nothing is ever sent to these addresses.
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://ambrel.test", true},
      {"https://example.net:8443/base/", true},
      {"HTTPS://Example.NET", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.9.9:1/x", true},
      {"http://[::1]:9000", true},
      {"http://localhost:9000", true},
      {"http://LOCALHOST", true},
      {"http://198.18.0.1:8080", true},  // a test network in a namespace
      {"http://198.19.255.254", true},
      {"http://example.net", false},
      {"http://example.net:80/", false},
      {"http://198.20.0.1", false},
      {"http://10.0.0.1:8080", false},
      {"http://127.0.0.1.example.net", false},
      {"http://localhost.example.net", false},
      {"http://[::ffff:7f00:1]:8080", true},
      {"http://[::2]", false},
      {"ws://127.0.0.1:8080", false},
      {"ftp://example.net", false},
      {"example.net", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto st = CheckServerURL(c.url);
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << c.url << (st ? "" : ": " + st.error().message());
  }
  auto st = CheckServerURL("http://user:secret@example.net");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("service address \"http://user:***@example.net\" is plain http: ", 0), 0u)
      << st.error().message();
}

TEST_F(ResolveTest, PlainHttpServiceIsRefusedFromEverySource) {
  auto flag = resolveConfig("status", {"--server", "http://example.net"});
  ASSERT_FALSE(flag);
  EXPECT_NE(flag.error().message().find("is plain http"), std::string::npos) << flag.error().message();
  EXPECT_TRUE(resolveConfig("status", {"--server", "http://127.0.0.1:9"}));

  env.set("AMBRELNODE_SERVER", "http://example.net");
  EXPECT_FALSE(resolveConfig("status", {}));
  env.set("AMBRELNODE_SERVER", "");

  writeSettingsConf("server = http://example.net\n");
  auto file = resolveConfig("status", {});
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message().find("\"http://example.net\" is plain http"), std::string::npos);
  writeSettingsConf("server = http://127.0.0.1:8080\n");
  auto local = resolveConfig("status", {});
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->Server, "http://127.0.0.1:8080");
}

TEST(STUNServers, DerivedFromTheServiceHost) {
  const std::string pub = publicStunServer();
  struct Case {
    std::string server;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://ambrel.test", {"stun:ambrel.test:3478", pub}},
           {"http://127.0.0.1:8080/base/", {"stun:127.0.0.1:3478", pub}},
           {"https://user@host.test:443", {"stun:host.test:3478", pub}},
           {"http://[::1]:9000", {"stun:[::1]:3478", pub}},
           {"ambrel.test", {pub}},
           {"", {pub}},
           {"https://", {pub}},
       }) {
    EXPECT_EQ(STUNServers(c.server), c.want) << c.server;
  }
}

// ---- migration ----

TEST(MigrateDataDir, MergesIntoAnExistingFolderWithoutOverwriting) {
  TempDir t;
  std::string legacy = t.sub("cfg/AmbrelNode"), target = t.sub("home/Ambrel/settings");
  t.write("cfg/AmbrelNode/identity.json", "{\"id\":1}");
  t.write("cfg/AmbrelNode/published", "off\n");
  t.write("cfg/AmbrelNode/keepawake", "off\n");
  t.write("cfg/AmbrelNode/sub/file", "not copied");
  t.write("home/Ambrel/settings/published", "on\n");

  auto moved = migrateDataDirFrom(legacy, target);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, legacy);
  EXPECT_EQ(t.read("home/Ambrel/settings/identity.json"), "{\"id\":1}");
  EXPECT_EQ(t.read("home/Ambrel/settings/published"), "on\n");
  EXPECT_EQ(t.read("home/Ambrel/settings/keepawake"), "off\n");
  struct stat st;
  EXPECT_NE(::stat(t.sub("home/Ambrel/settings/sub").c_str(), &st), 0);
  ASSERT_EQ(::stat(t.sub("home/Ambrel/settings/keepawake").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::stat(legacy.c_str(), &st), 0);
  EXPECT_EQ(t.read("cfg/AmbrelNode-moved-to-Ambrel-settings/published"), "off\n");
  // Nothing else (no temporary files) is left in the new folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(target)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"identity.json", "keepawake", "published"}));
}

TEST(MigrateDataDir, RenamesWhenTheNewFolderIsMissing) {
  TempDir t;
  std::string legacy = t.sub("cfg/AmbrelNode"), target = t.sub("home/Ambrel/settings");
  t.write("cfg/AmbrelNode/identity.json", "{}");
  auto moved = migrateDataDirFrom(legacy, target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, legacy);
  EXPECT_EQ(t.read("home/Ambrel/settings/identity.json"), "{}");
  struct stat st;
  EXPECT_NE(::stat(legacy.c_str(), &st), 0);
  EXPECT_NE(::stat((legacy + "-moved-to-Ambrel-settings").c_str(), &st), 0);
}

TEST(MigrateDataDir, NothingHappensWithoutLegacyIdentityOrWithANewOne) {
  TempDir t;
  std::string legacy = t.sub("cfg/AmbrelNode"), target = t.sub("home/Ambrel/settings");
  t.write("cfg/AmbrelNode/published", "off\n");
  auto none = migrateDataDirFrom(legacy, target);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  t.write("cfg/AmbrelNode/identity.json", "{\"old\":1}");
  t.write("home/Ambrel/settings/identity.json", "{\"new\":1}");
  auto kept = migrateDataDirFrom(legacy, target);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "");
  EXPECT_EQ(t.read("home/Ambrel/settings/identity.json"), "{\"new\":1}");
  EXPECT_EQ(t.read("cfg/AmbrelNode/published"), "off\n");
}

TEST(MigrateDataDir, FailsWhenTheNewFolderCannotBeWritten) {
  TempDir t;
  std::string legacy = t.sub("cfg/AmbrelNode"), target = t.sub("home/Ambrel/settings");
  t.write("cfg/AmbrelNode/identity.json", "{}");
  t.write("home/Ambrel/settings/other", "x");
  // Root ignores folder permissions: the check runs as another user.
  ambrel::testing::asUnprivileged({t.path()}, [&] {
    ::chmod(target.c_str(), 0500);
    auto r = migrateDataDirFrom(legacy, target);
    ::chmod(target.c_str(), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("move settings from " + legacy + " to " + target + ": ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(t.read("cfg/AmbrelNode/identity.json"), "{}");
  });
}

TEST(MigrateDataDir, ReportsWhenTheOldFolderCannotBeRenamed) {
  TempDir t;
  std::string legacy = t.sub("cfg/AmbrelNode"), target = t.sub("home/Ambrel/settings");
  t.write("cfg/AmbrelNode/identity.json", "{}");
  t.write("home/Ambrel/settings/published", "on\n");
  // A non-empty folder already holds the name the old folder would get.
  t.write("cfg/AmbrelNode-moved-to-Ambrel-settings/x", "x");
  auto r = migrateDataDirFrom(legacy, target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("settings copied to " + target + ", but the old folder " + legacy +
                                          " could not be renamed: ",
                                      0),
            0u)
      << r.error().message();
  EXPECT_EQ(t.read("home/Ambrel/settings/identity.json"), "{}");
}

}  // namespace
}  // namespace ambrel
