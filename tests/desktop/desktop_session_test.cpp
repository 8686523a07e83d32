// The desktop session joins the folders of a run: the public folder may not
// move onto the Inbox or a protected folder, whichever way it is changed.
#include <gtest/gtest.h>

#include "config/config.h"
#include "desktop/desktop_session.h"
#include "desktop/system.h"
#include "sharing/protected.h"
#include "site/folder.h"
#include "site/withheld.h"
#include "support/test_support.h"
#include "visits/site_opener.h"

namespace ambrel::testing {
namespace {

TEST(DesktopSession, APublicFolderOverlappingTheInboxOrAProtectedFolderIsRefused) {
  TempDir tmp;
  tmp.write("data/inbox_dir", tmp.sub("box/Inbox") + "\n", 0600);
  tmp.write("public/index.html", "home");
  tmp.write("shared/report.txt", "for a few");
  tmp.write("elsewhere/index.html", "elsewhere");
  {
    auto p = Protected::OpenProtected(tmp.sub("data"), [&] { return tmp.sub("public"); },
                                      [&] { return tmp.sub("box/Inbox"); }, Logger::discard());
    ProtectedFolder f;
    f.name = "shared";
    f.path = tmp.sub("shared");
    f.emails = {"friend@example.com"};
    auto saved = p->Save(30, {f});
    ASSERT_TRUE(saved) << saved.error().message();
  }

  RunEnv env;
  env.cfg.DataDir = tmp.sub("data");
  env.cfg.PublicDir = tmp.sub("public");
  env.cfg.UIAddr = "off";
  env.log = Logger::discard();
  env.system = newHeadlessSystem();
  auto folder = OpenPublicFolder(tmp.sub("public"), tmp.sub("data"));
  ASSERT_TRUE(folder);
  env.folder = *folder;
  auto session = newDesktop(env);
  ASSERT_TRUE(session);

  struct Case {
    std::string path, refusal;
  } cases[] = {
      {tmp.sub("box/Inbox"), "overlaps your Inbox folder"},
      {tmp.sub("box/Inbox/sub"), "overlaps your Inbox folder"},
      {tmp.sub("box"), "overlaps your Inbox folder"},
      {tmp.sub("shared"), "overlaps your protected folder \"shared\""},
      {tmp.sub("shared/inner"), "overlaps your protected folder \"shared\""},
  };
  for (const auto& c : cases) {
    auto st = env.folder->Swap(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_NE(st.error().message().find(c.refusal), std::string::npos) << c.path << ": " << st.error().message();
    EXPECT_EQ(env.folder->Dir(), tmp.sub("public")) << "the old folder keeps serving";
  }
  auto st = env.folder->Swap(tmp.sub("elsewhere"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(env.folder->Dir(), tmp.sub("elsewhere"));
}

// A public folder set around a protected folder at start-up, or a list edited
// by hand: the owner is told once, and the folder's files stay off the site.
TEST(DesktopSession, AProtectedFolderInsideThePublicFolderIsWithheldAndReported) {
  TempDir tmp;
  tmp.write("public/index.html", "home");
  tmp.write("public/shared/report.txt", "for a few");
  tmp.write("public/shared-notes/todo.txt", "public");
  tmp.write("elsewhere/list.txt", "for others");
  ProtectedConfig cfg;
  cfg.folders = {{"00112233aabb", "shared", tmp.sub("public/shared"), {"friend@example.com"}},
                 {"00112233aabc", "elsewhere", tmp.sub("elsewhere"), {"friend@example.com"}}};
  tmp.write("data/protected.json", encodeProtectedConfig(cfg), 0600);

  auto sink = std::make_shared<MemorySink>();
  RunEnv env;
  env.cfg.DataDir = tmp.sub("data");
  env.cfg.PublicDir = tmp.sub("public");
  env.cfg.UIAddr = "off";
  env.log = Logger(sink);
  env.system = newHeadlessSystem();
  env.withheld = std::make_shared<WithheldFolders>();
  auto folder = OpenPublicFolder(tmp.sub("public"), tmp.sub("data"));
  ASSERT_TRUE(folder);
  env.folder = *folder;
  auto session = newDesktop(env);
  ASSERT_TRUE(session);

  EXPECT_TRUE(sink->contains("level=WARN msg=\"a protected folder lies inside the public folder; its files are not "
                             "served publicly\" path=" + tmp.sub("public/shared")))
      << sink->text();
  EXPECT_FALSE(sink->contains(tmp.sub("elsewhere"))) << sink->text();

  SiteFetchOpener opener(env.folder, env.withheld);
  EXPECT_FALSE(opener.open("/shared/report.txt"));
  EXPECT_FALSE(opener.open("/shared/"));
  EXPECT_TRUE(opener.open("/shared-notes/todo.txt"));
  EXPECT_TRUE(opener.open("/"));
}

}  // namespace
}  // namespace ambrel::testing
