// forget-identity beside a running node, and status with the service
// unreachable: the real executable, real folders, a real listener.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "identity/identity.h"
#include "support/test_support.h"

using namespace ambrel::testing;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// A TCP port that takes connections and never answers.
struct BlackHole {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // The port is left at zero, so the system picks a free one and getsockname reads it back. Nobody
  // calls accept: the kernel completes connections in the backlog by itself, so a client connects
  // and then waits for an answer.
  BlackHole() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    // The address holds the port in network byte order; callers need the host's order to print it.
    port = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd); }
};

// One home folder with one environment for the node and for the commands run beside it, so that
// they all meet in the same data folder without folder flags.
struct Home {
  TempDir home;
  std::string data() const { return home.sub("data"); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path()}, {"DBUS_SESSION_BUS_ADDRESS", ""}, {"AMBRELNODE_SERVER", ""},
            {"AMBRELNODE_CONFIG", ""}, {"AMBRELNODE_DATA_DIR", data()}, {"AMBRELNODE_PUBLIC_DIR", home.sub("site")},
            {"AMBRELNODE_UI_ADDR", "off"}, {"AMBRELNODE_TRAY", "false"}, {"AMBRELNODE_PORTMAP", "false"},
            {"TZ", "UTC"}};
  }
  ProcessResult run(const std::vector<std::string>& args) const { return runProgram(binary(), args, env(), 60s); }
};

// The environment sets AMBRELNODE_UI_ADDR to off, so the refusal cannot depend on reaching the
// node through a settings page.
TEST(ForgetIdentity, RefusesWhileANodeRunsOnTheFolderEvenWithoutASettingsPage) {
  Home h;
  BlackHole service;
  std::string server = "http://127.0.0.1:" + std::to_string(service.port);
  std::string preview = "127.0.0.1:" + std::to_string(freeTcpPort());
  Process node(binary(),
               {"run", "--server", server, "--stun", "stun:127.0.0.1:" + std::to_string(service.port), "--preview-addr",
                preview},
               h.env());
  // The command must not run before the node is up, or there would be nothing to refuse for.
  ASSERT_TRUE(node.waitOut("Published:", 30s)) << node.out() << node.err();
  ASSERT_TRUE(fs::exists(h.data() + "/identity.json"));

  auto refused = h.run({"forget-identity", "--yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ambrelnode: Ambrel Node is running; quit it first\n");
  EXPECT_TRUE(fs::exists(h.data() + "/identity.json"));

  // The node has to be gone before the second attempt, which would otherwise be refused too. Its
  // exit status is not the subject here, so whatever wait gives other than -1 will do.
  node.signal(SIGTERM);
  ASSERT_NE(node.wait(30s), -1);
  // One dash this time and two above: both spellings are accepted.
  auto done = h.run({"forget-identity", "-yes"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "Identity deleted. The next start creates a new identity and a new address.\n");
  EXPECT_FALSE(fs::exists(h.data() + "/identity.json"));
}

// The two rows fail differently: one connection is made and then stays silent until a time limit,
// the other is refused at once. The printed result has the same form for both.
TEST(Status, AnswersWithinTenSecondsWhenTheServiceDoesNot) {
  BlackHole silent;
  int closedPort = freeTcpPort();  // nothing listens there
  struct Case {
    std::string label;
    int port;
  } cases[] = {{"service that never answers", silent.port}, {"nothing listening", closedPort}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Home h;
    auto id = ambrel::identity::LoadOrCreate(h.data());
    ASSERT_TRUE(id);
    // The node has an ID, so the missing Address line below is due to the unreachable service and
    // not to an unregistered node.
    ASSERT_TRUE(id->id.SetNodeID("abcdefgh"));
    std::string server = "http://127.0.0.1:" + std::to_string(c.port);
    auto t0 = std::chrono::steady_clock::now();
    auto r = h.run({"status", "--server", server});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 0) << r.err;
    // Three seconds more than the ten in the test's name, as room for starting and ending the
    // process.
    EXPECT_LT(took, 13s);
    EXPECT_NE(r.out.find("Node ID:        abcdefgh\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Version:        v1.14 (could not check for updates)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Server:         " + server + " \u2014 unreachable ("), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Address:"), std::string::npos) << r.out;
    // Cuts the output from the last "Server:" on and asks that its first newline is also its last
    // character. For "Server: x\n", ten characters, the newline is at index 9; a further line
    // would put the first newline before the end.
    EXPECT_EQ(r.out.substr(r.out.rfind("Server:")).find('\n'), r.out.substr(r.out.rfind("Server:")).size() - 1)
        << "the Server line is the last one";
  }
}

}  // namespace
