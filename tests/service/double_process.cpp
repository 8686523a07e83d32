/*
 * Runs a Node.js server script as a child process and turns its HTTP control endpoints into C++
 * calls. The constructor forks the child, waits for one line of JSON on its standard output and
 * takes the port and URL from it; later requests are built on that URL. The event queries go
 * through get, and get and post share one helper that makes a new client for each call. The
 * child's standard input stays open until the destructor closes it, which asks the child to end.
 */
#include "service/double_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "service/http_client.h"
#include "support/test_support.h"

namespace ambrel::testing {

ServiceDoubleProcess::ServiceDoubleProcess(const std::vector<std::string>& extraArgs) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the program that execvp starts, while the dup2
  // copies on 0 and 1 survive. Otherwise the child would hold the write end of its own input and
  // never see it close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string script = sourceDir() + "/tests/support/service-double/server.mjs";
  std::vector<std::string> args = {"node", script, "--port", "0", "--exit-with-stdin"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdinFd_ = in[1];
  // The ready line: {"ready":true,"port":N,"url":"..."}
  std::string line;
  // One deadline covers the whole line: each poll gets only the time that is left, so output
  // arriving in pieces cannot stretch the 20 s.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // After a timeout or an early exit there may be no newline; substr then takes the whole text,
  // and an empty or partial line ends in the throw below.
  auto j = json::decode(line.substr(0, line.find('\n')), 4096);
  if (!j || !j->contains("port")) throw std::runtime_error("service double did not start: " + line);
  port_ = (*j)["port"].get<int>();
  url_ = (*j)["url"].get<std::string>();
}

ServiceDoubleProcess::~ServiceDoubleProcess() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  if (pid_ > 0) {
    // It ends when its standard input closes; make sure.
    for (int i = 0; i < 200; ++i) {
      // WNOHANG returns at once while the child still runs, so 200 rounds of 10 ms give it about 2
      // s before SIGKILL.
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

namespace {
json::Json call(const std::string& method, const std::string& url, const std::string& body) {
  HttpClient client(std::chrono::seconds(30));
  ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.maxBody = 16 << 20;
  if (method == "POST") req.headers = {{"Content-Type", "application/json"}};
  auto resp = client.Do(Context::background(), req);
  if (!resp) throw std::runtime_error("service double: " + resp.error().message());
  auto j = json::decode(resp->body, 16 << 20);
  // An unreadable body, like a 408 reply, becomes a null Json: waitEvent turns that into nullopt
  // and events into an empty list. Other statuses are passed over, so callers see the JSON of
  // error replies too.
  if (!j) return json::Json();
  if (resp->status == 408) return json::Json();
  return *j;
}
}  // namespace

json::Json ServiceDoubleProcess::get(const std::string& path) const { return call("GET", url_ + path, ""); }

json::Json ServiceDoubleProcess::post(const std::string& path, const json::Json& body) const {
  return call("POST", url_ + path, body.dump());
}

std::optional<json::Json> ServiceDoubleProcess::waitEvent(const std::string& kind, const std::string& id, int64_t since,
                                                          std::chrono::milliseconds timeout) const {
  std::string q = "/test/wait?kind=" + escapeQuery(kind) + "&since=" + std::to_string(since) +
                  "&timeout_ms=" + std::to_string(timeout.count());
  if (!id.empty()) q += "&id=" + escapeQuery(id);
  auto j = get(q);
  if (j.is_object() && j.contains("seq")) return j;
  return std::nullopt;
}

std::vector<json::Json> ServiceDoubleProcess::events(const std::string& kind, int64_t since) const {
  std::string q = "/test/events?since=" + std::to_string(since);
  if (!kind.empty()) q += "&kind=" + escapeQuery(kind);
  auto j = get(q);
  std::vector<json::Json> out;
  if (j.is_array()) {
    for (auto& e : j) out.push_back(e);
  }
  return out;
}

int64_t ServiceDoubleProcess::lastSeq() const {
  auto all = events();
  // Takes the last element as the newest, which relies on the list arriving in rising sequence
  // order.
  return all.empty() ? 0 : all.back()["seq"].get<int64_t>();
}

}  // namespace ambrel::testing
