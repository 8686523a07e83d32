// The commands with a dependencies object made of fakes: what they print and
// which parts they use, without a network, a desktop or a second process.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/commands.h"
#include "app/run.h"
#include "desktop/system.h"
#include "identity/identity.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// Captures what a command prints.
struct Output {
  // open_memstream keeps buf and len current only at a flush or a close, and may move the buffer
  // as the text grows. The two must stay declared above f: members are initialised in that order,
  // and f's initialiser takes their addresses.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  ~Output() {
    // The close comes first because it writes what is pending and settles the final buffer, which
    // then belongs to this struct and has to be freed.
    std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    // Without the flush, buf could still be null or short. The text is cumulative: a second call
    // returns everything printed since the stream was opened.
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Desktop fake: the open calls succeed and leave their argument in `opened`, autostart is a plain
// flag a test can set or read, and the other calls fail with a fixed error kind.
class RecordingSystem : public System {
 public:
  std::vector<std::string> opened;
  bool autostart = false;
  Result<std::unique_ptr<Inhibitor>> inhibitSleep() override { return fail("no", ErrorKind::Unavailable); }
  Result<bool> autostartEnabled() override { return autostart; }
  Status setAutostart(bool on) override {
    autostart = on;
    return ok();
  }
  Result<std::string> pickFolder(const std::string&) override { return fail("no folder chosen", ErrorKind::NoFolderChosen); }
  // The three openers share one list, so a test sees what was opened and in which order, but not
  // by which call.
  Status openFolder(const std::string& p) override { return record(p); }
  Status openFile(const std::string& p) override { return record(p); }
  Status openBrowser(const std::string& url) override { return record(url); }
  Status moveToTrash(const std::string&) override { return fail("no trash available for this folder", ErrorKind::NoTrash); }

 private:
  Status record(const std::string& s) {
    opened.push_back(s);
    return ok();
  }
};

// Gives each dependency a harmless default, which a test overwrites before it calls a command.
// startEngine captures `this`, so a fixture must stay where it was built.
struct Fixture {
  TempDir home;
  Output out;
  std::shared_ptr<RecordingSystem> sys = std::make_shared<RecordingSystem>();
  Deps deps;
  int engineStarts = 0;
  Fixture() {
    // Both streams go to one buffer, so a test sees normal output and errors in the order they
    // were written.
    deps.out = out.f;
    deps.err = out.f;
    deps.system = sys;
    deps.engineOptions = [](const Logger&) { return Result<std::shared_ptr<const WebRTCOptions>>(nullptr); };
    // Counts the attempt before failing, so a test can tell "never tried" (0) from "tried and
    // failed".
    deps.startEngine = [this](const RunEnv&, int) -> Result<EngineStart> {
      ++engineStarts;
      return fail("no engine in this test");
    };
    deps.newSession = [](RunEnv&) { return std::shared_ptr<DesktopSession>(); };
    deps.startOnline = [](OnlineEnv) { return WindDown([](Clock::duration) { return true; }); };
    deps.runningNode = [](const Config&) { return std::optional<std::string>(); };
    deps.askToShow = [](const Config&) { return ok(); };
    deps.releaseCheck = [](const ContextPtr&, const Config&) -> Result<ReleaseCheck> {
      return ReleaseCheck{true, "v1.15", "https://ambrel.net/download"};
    };
    deps.serverStatus = [](const ContextPtr&, const Config&, const Identity&) -> Result<ServerNodeStatus> {
      return ServerNodeStatus{true, {}, ""};
    };
  }
  // The data folder here is the one tests prepare with home.sub("data"), so a command meets the
  // identity or key put there. The server address is for the printed lines; the server's answer
  // comes from the serverStatus fake.
  Args flags() const {
    return {"--data-dir", home.sub("data"), "--public-dir", home.sub("site"), "--server", "http://127.0.0.1:9"};
  }
};

TEST(Deps, RunHandsOverToARunningNodeWithoutStartingAnything) {
  Fixture f;
  bool asked = false;
  f.deps.runningNode = [](const Config&) { return std::optional<std::string>("http://localhost:7466/?code=c0de"); };
  f.deps.askToShow = [&](const Config&) {
    asked = true;
    return Status(fail("connection refused"));
  };
  // The failed askToShow is reported as a printed line only: the command still succeeds, because
  // the node that is wanted already runs.
  ASSERT_TRUE(runCommand(f.flags(), f.deps));
  EXPECT_TRUE(asked);
  EXPECT_EQ(f.out.text(),
            "Ambrel Node is already running.\n"
            "Settings:       http://localhost:7466/?code=c0de\n"
            "Could not ask it to show its window: connection refused\n");
  EXPECT_EQ(f.engineStarts, 0);
}

TEST(Deps, StatusPrintsTheReleaseAndTheServerView) {
  Fixture f;
  auto id = identity::LoadOrCreate(f.home.sub("data"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(id->id.SetNodeID("k3v9x2mq"));
  f.sys->autostart = true;
  ASSERT_TRUE(statusCommand(f.flags(), f.deps));
  std::string text = f.out.text();
  EXPECT_NE(text.find("Node ID:        k3v9x2mq\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Start at login: on\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Version:        v1.14; update available: v1.15, https://ambrel.net/download\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Server:         http://127.0.0.1:9 \u2014 node online\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Address:        http://127.0.0.1:9/k3v9x2mq/\n"), std::string::npos) << text;
}

TEST(Deps, ForgetIdentityRefusesWhileANodeRuns) {
  Fixture f;
  ASSERT_TRUE(identity::LoadOrCreate(f.home.sub("data")));
  f.deps.runningNode = [](const Config&) { return std::optional<std::string>("http://localhost:7466/?key=k"); };
  Args args = f.flags();
  // Passed so that a missing confirmation is not what stops the command; the running node has to
  // be the reason.
  args.push_back("--yes");
  auto st = forgetIdentityCommand(args, f.deps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Ambrel Node is running; quit it first");
  // Checked with Load, since LoadOrCreate would make a new identity and so hide a deletion.
  EXPECT_TRUE(identity::Load(f.home.sub("data")));
}

// `ui` prints and opens only addresses with a one-time code from the running
// node; without a node it says how to start one and shows no address.
TEST(Deps, UiGivesAOneTimeLinkAndNeverTheKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string link = "http://localhost:7466/?code=00112233445566778899aabbccddeeff";
  struct Case {
    std::string name;
    bool running;
    bool asks;          // the running node shows its window
    bool keyFile;
    std::string out;    // what `ui` prints
    // Compared as a whole list, so an empty one means that the browser must not be opened.
    std::vector<std::string> opened;
    std::string error;  // "" = success
  };
  const std::string note = "(The link works once, within a minute; run `ambrelnode ui` again for a new one.)\n";
  // A running node leads to the printed link in both cases, and the browser opens only if the node
  // could not be asked. With no node running, the key file decides which of the two errors
  // appears.
  const Case cases[] = {
      {"the node shows its window", true, true, true, "Settings page:  " + link + "\n" + note, {}, ""},
      {"the node cannot be asked", true, false, true, "Settings page:  " + link + "\n" + note, {link}, ""},
      {"no node running", false, false, true, "", {},
       "Ambrel Node isn't running; start it with `ambrelnode run`, which opens the settings page itself"},
      {"never ran", false, false, false, "", {}, "no settings key yet \u2014 start the node once with `ambrelnode run` first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row, because printed text and opened addresses pile up within one.
    Fixture f;
    // Puts a real key where the command can find it, so the search for it in the output at the end
    // means something.
    if (c.keyFile) f.home.write("data/ui_key", key + "\n");
    f.deps.runningNode = [&](const Config&) { return c.running ? std::optional<std::string>(link) : std::nullopt; };
    // The Status wrapper gives both arms of the conditional one type.
    f.deps.askToShow = [&](const Config&) { return c.asks ? ok() : Status(fail("connection refused")); };
    Args args = f.flags();
    args.insert(args.end(), {"--ui-addr", "127.0.0.1:7466"});
    auto st = uiCommand(args, f.deps);
    if (c.error.empty()) {
      // The message is read only when the expectation fails, so a successful result is never asked
      // for its error.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(f.out.text(), c.out);
    EXPECT_EQ(f.sys->opened, c.opened);
    EXPECT_EQ(f.out.text().find(key), std::string::npos);
  }
}

TEST(Deps, AutostartTakesOnlyTheWord) {
  Fixture f;
  // The refused calls come first: the exact output check at the end then also shows that they
  // printed nothing, and the flag that they did not stop the later valid call.
  EXPECT_FALSE(autostartCommand({"on", "--data-dir", "/x"}, f.deps));
  EXPECT_FALSE(autostartCommand({}, f.deps));
  ASSERT_TRUE(autostartCommand({"on"}, f.deps));
  EXPECT_TRUE(f.sys->autostart);
  EXPECT_EQ(f.out.text(), "Start at login on: Ambrel Node starts when you log in to this computer.\n");
}

}  // namespace
}  // namespace ambrel
