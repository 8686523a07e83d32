/*
 * Checks the command table, the usage text, the chat script address and the reading of settings by
 * direct calls in the test process, without starting the program. The table tests share one Deps
 * without parts and read only names and usage texts, so no command runs. The settings test changes
 * the environment of the whole test process while it works.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "config/build_info.h"

namespace ambrel {
namespace {

// Keeps the order and any duplicates, so one comparison finds a command that was moved, dropped or
// listed twice.
std::vector<std::string> names(const std::vector<Command>& t) {
  std::vector<std::string> out;
  for (const auto& c : t) out.push_back(c.name);
  return out;
}

Deps& testDeps() {
  // Static, so the returned reference, and whatever the table binds to it, stays valid after the
  // call.
  static Deps d;  // no parts: the table only binds them
  return d;
}

TEST(CommandTable, Order) {
  EXPECT_EQ(names(commandTable(testDeps())),
            (std::vector<std::string>{"run", "status", "publish", "folder", "keepawake", "autostart", "forget-identity",
                                      "example", "ui", "public", "log", "export", "restore", "version", "window"}));
  // window can be run but has an empty usage, which keeps it out of the printed list. The order
  // check above makes sure that the entry exists and this loop meets it.
  for (const auto& c : commandTable(testDeps()))
    if (c.name == "window") EXPECT_TRUE(c.usage.empty()) << "window is not listed";
}

TEST(CommandTable, ChatScriptAddressFollowsTheServer) {
  // A slash at the end of the server address must not be doubled: with or without it, exactly one
  // stands before chat.js.
  EXPECT_EQ(chatScriptAddress("http://127.0.0.1:9/"), "http://127.0.0.1:9/chat.js");
  EXPECT_EQ(chatScriptAddress("https://a.example"), "https://a.example/chat.js");
}

TEST(UsageText, ExactText) {
  // Written out by hand, so a change of wording or column width in the table has to be repeated
  // here. Only the default server is filled in by a call, so the test does not depend on which one
  // is configured.
  const std::string want =
      "Usage: ambrelnode <command> [flags]\n"
      "\n"
      "Commands (none at all also means run \u2014 double-clicking the file works):\n"
      "  run              start the node and keep running\n"
      "  status           print ID, folders, publish state, server view\n"
      "  publish on|off   put the public folder online, or take it offline\n"
      "  folder [path]    show the public folder, or choose a new one (applies at next start)\n"
      "  keepawake on|off keep the system from sleeping while published\n"
      "  autostart on|off start Ambrel Node when you log in (desktop systems)\n"
      "  forget-identity  give up this address for good (with --yes); the next start gets a new one\n"
      "  example          write the built-in example site into an empty public folder\n"
      "  ui               open the settings page in the browser (node must be running)\n"
      "  public           list exactly what visitors can fetch (and what is hidden)\n"
      "  log [-n N]       show the last N logged visits (default 20)\n"
      "  export <file>    write identity, state and the public folder to one archive\n"
      "  restore <file>   restore an export (refuses to replace an identity without --force)\n"
      "  version          print the version\n"
      "\n"
      "Flags for every command (environment variable in parentheses):\n"
      "  --config        config file             (AMBRELNODE_CONFIG, default ambrelnode.conf in the data dir, if "
      "present)\n"
      "  --server        Ambrel service base URL (AMBRELNODE_SERVER, default " +
      defaultServer() +
      ")\n"
      "  --data-dir      settings and identity   (AMBRELNODE_DATA_DIR, default ~/Ambrel/settings)\n"
      "  --public-dir    the public folder       (AMBRELNODE_PUBLIC_DIR, default ~/Ambrel/public)\n"
      "  --preview-addr  local preview listener  (AMBRELNODE_PREVIEW_ADDR, default 127.0.0.1:7465)\n"
      "  --ui-addr       settings page listener  (AMBRELNODE_UI_ADDR, default 127.0.0.1:7466; \"off\" disables)\n"
      "  --stun          STUN servers, comma-separated (AMBRELNODE_STUN, default derived from --server)\n"
      "  --portmap       ask the router for a UDP port mapping (AMBRELNODE_PORTMAP, default true)\n"
      "  --tray          show the tray icon       (AMBRELNODE_TRAY, default true; Windows, macOS, desktop Linux)\n"
      "\n"
      "A config file holds the same settings as \"key = value\" lines, by flag name\n"
      "without the dashes in front (for example: public-dir = /srv/site). Flags\n"
      "win over environment variables, which win over the config file.\n";
  EXPECT_EQ(usageText(commandTable(testDeps())), want);
}

TEST(DesktopFlags, UiAddrAndTrayFromFlagsEnvironmentAndFile) {
  const char* home = std::getenv("HOME");
  // Copied into a string because the setenv calls below may invalidate the memory getenv pointed
  // to; afterwards the pointer serves only to tell whether HOME was set.
  std::string saved = home ? home : "";
  ::setenv("HOME", "/nonexistent-home-for-test", 1);
  ::setenv("AMBRELNODE_TRAY", "0", 1);  // only "false" turns it off
  // "off" is kept as the literal value of the address, not turned into an empty one.
  auto a = resolveConfig("status", {"--ui-addr", "off"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->UIAddr, "off");
  EXPECT_TRUE(a->Tray);
  ::setenv("AMBRELNODE_TRAY", "false", 1);
  // With no flags the tray setting can come only from the variable, and the settings page address
  // falls back to its default, port 7466.
  auto b = resolveConfig("status", {});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Tray);
  EXPECT_EQ(b->UIAddr, "127.0.0.1:7466");
  ::unsetenv("AMBRELNODE_TRAY");
  // The file uses the flag names without dashes; this step checks that both keys are accepted, not
  // the values they yield.
  auto file = ParseConfigFile(std::string_view("ui-addr = 127.0.0.1:9\ntray = false\n"));
  EXPECT_TRUE(file) << file.error().message();
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace ambrel
