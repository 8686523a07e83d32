// The run command as a person meets it: the real executable, real folders,
// real HTTP fetches with curl, and signals.
#include <regex>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/test_support.h"

using namespace ambrel::testing;
using namespace std::chrono_literals;

namespace {

// Runs the built executable against a temporary home and judges it by its printed lines, its HTTP
// answers, the files it leaves and its exit status. A test builds a Node, starts a process on its
// folders and ports, and waits for a printed line before it sends requests or starts a second
// process. It then signals the process and expects exit status 0. The Node is declared before the
// process and so outlives it, which keeps the folders in place until the process is gone. Tests
// with two processes let them share a folder or an address on purpose.
struct Node {
  TempDir home;
  // Chosen once per Node, so that the start arguments, the expected text and the curl requests
  // agree on the port.
  int port = freeTcpPort();
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The settings page is off here; tests that need it build their own argument list.
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = {"run", "--data-dir", home.sub("data"), "--public-dir", home.sub("site"),
                                  "--preview-addr", addr(), "--ui-addr", "off"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"AMBRELNODE_SERVER", ""},
            {"AMBRELNODE_CONFIG", ""}};
  }
  ProcessResult curl(const std::vector<std::string>& extra, const std::string& path) const {
    // Without a fail option, curl exits 0 for a 403 or 404 as well, so callers must read the HTTP
    // status from the output. -S keeps real transfer errors visible in spite of -s.
    std::vector<std::string> a = {"-s", "-S", "--max-time", "10"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back("http://" + addr() + path);
    return runProgram("/usr/bin/curl", a);
  }
};

}  // namespace

TEST(RunCommand, FirstStartServesPreviewAndStopsOnInterrupt) {
  Node n;
  Process p(binary(), n.args(), n.env());
  ASSERT_TRUE(p.waitOut("Published:", 20s)) << p.out() << p.err();
  // The copy is taken once "Published:" has appeared, so the folder and preview lines checked
  // below have to be printed before it.
  std::string out = p.out();
  EXPECT_NE(out.find("Public folder:  " + n.home.sub("site") + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Local preview:  http://localhost:" + std::to_string(n.port) + "/\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Published:      no \xE2\x80\x94 run `ambrelnode publish on` to go live\n"), std::string::npos)
      << out;
  // A new identity has no node ID yet, and a start that is not published must not show one.
  EXPECT_EQ(out.find("Node ID:"), std::string::npos);
  EXPECT_NE(p.err().find("msg=\"new identity created\""), std::string::npos) << p.err();
  // The first start writes its own defaults: publishing is off until the user turns it on.
  EXPECT_EQ(n.home.read("data/published"), "off\n");
  EXPECT_FALSE(n.home.read("data/README.txt").empty());

  // Written while the node runs, so the preview has to read the folder at each request and not
  // from a list made at the start.
  n.home.write("site/hello.txt", "hello, visitor\n");
  n.home.write("site/.env", "SECRET=1\n");
  n.home.write("site/Sub/.Hidden", "no\n");
  n.home.write("site/empty/readme.md", "# nothing here\n");

  auto page = n.curl({"-i"}, "/hello.txt");
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_NE(page.out.find("200"), std::string::npos);
  // The blank line ends the HTTP headers, so this match proves that the body begins with the
  // file's first byte.
  EXPECT_NE(page.out.find("\r\n\r\nhello, visitor\n"), std::string::npos) << page.out;

  // Ranges are inclusive and count from 0: in "hello, visitor" the v is byte 7 and the final r is
  // byte 13, which gives the seven bytes "visitor".
  auto range = n.curl({"-i", "-r", "7-13"}, "/hello.txt");
  EXPECT_NE(range.out.find("206"), std::string::npos) << range.out;
  EXPECT_NE(range.out.find("\r\n\r\nvisitor"), std::string::npos) << range.out;

  // The lower-case path names the same file wherever the file system ignores case, so it must be
  // withheld as well. The last two try to climb from the site folder to the data folder beside it,
  // once plainly and once with %2e for each dot.
  for (const char* hidden : {"/.env", "/Sub/.Hidden", "/sub/.hidden", "/../data/identity.json", "/%2e%2e/data/identity.json"}) {
    // --path-as-is stops curl from resolving "/../" itself; without it the request would never
    // carry the climbing path.
    auto r = n.curl({"-o", "/dev/null", "-w", "%{http_code}", "--path-as-is"}, hidden);
    EXPECT_EQ(r.out, "404") << hidden;
  }
  auto dir = n.curl({"-o", "/dev/null", "-w", "%{http_code}"}, "/empty/");
  EXPECT_NE(dir.out, "200");
  // curl prints 000 when it got no HTTP answer, so this asks for a real refusal and not a dropped
  // connection.
  EXPECT_NE(dir.out, "000");

  p.signal(SIGINT);
  // Status 0 shows that the interrupt led to an orderly end; a process killed by the signal would
  // not exit with 0.
  EXPECT_EQ(p.wait(20s), 0) << p.err();
  EXPECT_NE(p.err().find("msg=\"shutting down\""), std::string::npos) << p.err();
}

// The two loopback servers of a run answer only their own local names (a page
// whose name was rebound to 127.0.0.1 reads nothing), and the preview serves
// what visitors get: a protected folder inside the public folder is missing.
TEST(RunCommand, LocalServersRefuseForeignNamesAndThePreviewWithholdsProtectedFolders) {
  Node n;
  const int uiPort = freeTcpPort();
  const std::string ui = "127.0.0.1:" + std::to_string(uiPort);
  n.home.write("site/page.txt", "public page\n");
  n.home.write("site/private/secret.txt", "for one person\n");
  n.home.write("site/private/index.html", "private home\n");
  n.home.write("site/.git/config", "[core]\n");
  n.home.write("site/AGENTS.md", "rules\n");
  // The links have harmless names, but point to a protected file, a hidden folder and a withheld
  // file. The 404s below show that the target counts, not the link's name. Relative targets
  // resolve from the folder that holds the link.
  std::filesystem::create_symlink("private/secret.txt", n.home.sub("site/shortcut.txt"));
  std::filesystem::create_symlink(".git", n.home.sub("site/notes"));
  std::filesystem::create_symlink("AGENTS.md", n.home.sub("site/rules.md"));
  // Written before the start, so the node knows the protected folder from its first request on.
  // The path is the absolute one under this test's home.
  n.home.write("data/protected.json",
               "{\"session_days\":30,\"folders\":[{\"id\":\"0123456789ab\",\"name\":\"Private\",\"path\":\"" +
                   n.home.sub("site/private") + "\",\"emails\":[\"friend@example.test\"]}]}",
               0600);
  // Service and STUN both point to a loopback port, which keeps the run off the outside network.
  // The settings page is on, as half of what is tested here.
  std::vector<std::string> args = {"run", "--data-dir", n.home.sub("data"), "--public-dir", n.home.sub("site"),
                                   "--preview-addr", n.addr(), "--ui-addr", ui, "--server", "http://127.0.0.1:9",
                                   "--stun", "stun:127.0.0.1:9", "--portmap=false", "--tray=false"};
  Process p(binary(), args, n.env());
  ASSERT_TRUE(p.waitOut("Settings:       http://localhost:", 20s)) << p.out() << p.err();

  auto code = [](const std::string& addr, const std::string& host, const std::string& path) {
    std::vector<std::string> a = {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    // With no host given, curl sends the address from the URL, a name the preview accepts. The 404
    // rows are therefore about the file and not about the name check, which answers 403.
    if (!host.empty()) a.insert(a.end(), {"-H", "Host: " + host});
    a.push_back("http://" + addr + path);
    return runProgram("/usr/bin/curl", a).out;
  };
  const std::string pp = std::to_string(n.port), up = std::to_string(uiPort);
  struct Case {
    std::string server, host, path, want;
  };
  // The port is part of the name check: "localhost" with the settings page's port is refused by
  // the preview, although the host itself is a local one.
  const std::vector<Case> cases = {
      {n.addr(), "localhost:" + pp, "/page.txt", "200"},
      {n.addr(), "127.0.0.1:" + pp, "/page.txt", "200"},
      {n.addr(), "attacker.example:" + pp, "/page.txt", "403"},
      {n.addr(), "attacker.example:" + pp, "/", "403"},
      {n.addr(), "localhost:" + up, "/page.txt", "403"},
      {ui, "attacker.example:" + up, "/app.js", "403"},
      {ui, "attacker.example:" + up, "/", "403"},
      {ui, "localhost:" + up, "/app.js", "200"},
      // What the preview withholds, as the fetch channel does.
      {n.addr(), "", "/private/secret.txt", "404"},
      {n.addr(), "", "/private/", "404"},
      {n.addr(), "", "/shortcut.txt", "404"},
      {n.addr(), "", "/notes/config", "404"},
      {n.addr(), "", "/rules.md", "404"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.server, c.host, c.path), c.want) << c.server << " " << c.host << c.path;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), 0) << p.err();
}

TEST(RunCommand, SecondStartHandsOverToTheRunningNode) {
  Node n;
  const std::string ui = "127.0.0.1:" + std::to_string(freeTcpPort());
  // Only the preview address varies between the two starts. The second gets a free one, so it
  // cannot end merely because the first holds the port.
  auto args = [&](const std::string& preview) {
    return std::vector<std::string>{"run", "--data-dir", n.home.sub("data"), "--public-dir", n.home.sub("site"),
                                    "--preview-addr", preview, "--ui-addr", ui, "--server", "http://127.0.0.1:9",
                                    "--stun", "stun:127.0.0.1:9", "--portmap=false"};
  };
  Process first(binary(), args(n.addr()), n.env());
  ASSERT_TRUE(first.waitOut("Settings:       http://localhost:", 20s)) << first.out() << first.err();
  std::string key = n.home.read("data/ui_key");
  // The file holds 32 characters and a newline. The newline is dropped next, or the searches below
  // would miss a key printed in the middle of a line.
  ASSERT_EQ(key.size(), 33u);
  key.pop_back();
  // The printed links carry one-time codes, never the key.
  const std::regex link("Settings: {7}http://localhost:" + ui.substr(ui.rfind(':') + 1) + "/\\?code=[0-9a-f]{32}\n");
  // Only the form of the code is checked, 32 lower-case hex digits. One pattern therefore serves
  // both starts, whatever code each of them prints.
  EXPECT_TRUE(std::regex_search(first.out(), link)) << first.out();
  EXPECT_EQ(first.out().find(key), std::string::npos) << first.out();
  // The same settings folder again: the running node is found through its
  // settings page and asked to show itself; the second start ends at once.
  auto second = runProgram(binary(), args("127.0.0.1:" + std::to_string(freeTcpPort())), n.env(), 30s);
  EXPECT_EQ(second.status, 0) << second.err;
  // rfind with position 0 tries only the start of the text, so this is a prefix test: the notice
  // must be the first thing printed.
  EXPECT_EQ(second.out.rfind("Ambrel Node is already running.\n", 0), 0u) << second.out;
  EXPECT_TRUE(std::regex_search(second.out, link)) << second.out;
  EXPECT_EQ(second.out.find(key), std::string::npos) << second.out;
  first.signal(SIGTERM);
  // The first node must still be there to end in good order; the second start must not have
  // stopped it.
  EXPECT_EQ(first.wait(20s), 0);
}

TEST(RunCommand, SecondNodeOnSamePreviewAddressFails) {
  Node n;
  Process first(binary(), n.args(), n.env());
  ASSERT_TRUE(first.waitOut("Published:", 20s)) << first.err();
  // Folders of its own leave the preview address as what the two nodes compete for, so the second
  // fails there and does not hand over.
  TempDir other;
  auto second = runProgram(binary(),
                           {"run", "--data-dir", other.sub("data"), "--public-dir", other.sub("site"),
                            "--preview-addr", n.addr(), "--ui-addr", "off"},
                           {{"HOME", other.path()}, {"DBUS_SESSION_BUS_ADDRESS", ""}}, 30s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("ambrelnode: start preview: "), std::string::npos) << second.err;
  // Checked apart from the beginning of the message, which leaves the wording between the two
  // parts open.
  EXPECT_NE(second.err.find("another program using " + n.addr() +
                            "? Use --preview-addr to pick another port)"),
            std::string::npos)
      << second.err;
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(20s), 0);
}

TEST(RunCommand, StartClearsStepAsideAndRefusesUnsafeFolders) {
  Node n;
  n.home.write("data/displaced", "2026-03-01T12:00:00Z\n");
  {
    // The inner block ends this node before the next start, which uses the same data folder and
    // preview address.
    Process p(binary(), n.args(), n.env());
    ASSERT_TRUE(p.waitOut("Published:", 20s)) << p.err();
    EXPECT_TRUE(readFileOrEmpty(n.home.sub("data/displaced")).empty());
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(20s), 0);
  }
  // The home folder itself must never become public.
  auto r = runProgram(binary(),
                      {"run", "--data-dir", n.home.sub("data"), "--public-dir", n.home.path(), "--preview-addr",
                       n.addr()},
                      n.env(), 30s);
  // The data folder is a valid one that has just been used, so the public folder is what causes
  // the refusal.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("ambrelnode: refusing", 0), 0u) << r.err;
}
