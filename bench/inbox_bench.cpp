// The Inbox with many conversations: the time of a listing (the settings
// page's GET /api/inbox does Stats and List), of a new visitor's hello with a
// token that matches nothing (a scan for the token), of a returning visitor's
// hello (the token of the last conversation scanned), and the store time of a
// message with five 10 MiB attachments, and the Inbox folder's size walk
// (which Stats leaves to a thread of its own once it has a figure).
//
//   inbox_bench [conversations] [folder]
//
// Each figure is the median of the runs after the first, as wall time and as
// the process's CPU time (user + system), which the machine's other load
// disturbs less. With a folder, the conversations are made there once and kept
// for the next run (the making is not what is measured); without one, a
// temporary folder is used and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "inbox/inbox.h"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

class Session : public ChatSession {
 public:
  void deliverReply(const ConvMessageRec&) override {}
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Figure {
  std::vector<double> wall, cpu;
  void add(double w, double c) {
    wall.push_back(w);
    cpu.push_back(c);
  }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  std::string text() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f ms (cpu %.1f ms)", median(wall), median(cpu));
    return buf;
  }
};

// Times fn once into fig.
template <typename F>
auto timed(Figure& fig, F fn) {
  double c0 = cpuMs();
  auto a = Clock::now();
  auto r = fn();
  fig.add(ms(Clock::now() - a), cpuMs() - c0);
  return r;
}

// Writes a file without syncing it: the bench's own set-up.
void writePlain(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int conversations = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string root;
  bool keep = argc > 2;
  if (keep) {
    root = std::filesystem::absolute(argv[2]).string();
    std::filesystem::create_directories(root);
  } else {
    char tmpl[] = "/tmp/ambrel-inbox-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  InboxOptions o;
  o.home = [root]() -> Result<std::string> { return root; };
  auto in = Inbox::OpenInbox(root + "/settings", {}, Logger::discard(), o);
  std::string dir = in->Dir();
  // Conversations of three messages each, with their transcript, as the
  // store leaves them.
  ConvRecord r;
  r.name = "Visitor";
  r.email = "v@example.com";
  r.created = r.updated = std::chrono::system_clock::now();
  for (int i = 0; i < 3; i++) r.messages.push_back({randomHex(8), i == 1 ? "owner" : "visitor", std::string(300, 'x'), r.created, {}, false});
  std::string transcript;
  for (const auto& m : r.messages) transcript += transcriptBlock(r, m);
  auto t0 = Clock::now();
  int made = 0;
  for (int i = 0; i < conversations; i++) {
    std::string d = dir + "/c" + std::to_string(i);
    if (keep && ::access((d + "/conversation.json").c_str(), F_OK) == 0) continue;
    r.tokenSha256 = sha256Hex(std::to_string(i));
    r.updated = r.created + std::chrono::seconds(i);
    ::mkdir(d.c_str(), 0700);
    writePlain(d + "/conversation.json", encodeRecord(r));
    writePlain(d + "/messages.txt", transcript);
    made++;
  }
  std::printf("setup: %d conversations (%d made) in %.0f ms\n", conversations, made, ms(Clock::now() - t0));
  // The returning visitor: the token of the conversation scanned last.
  std::string lastToken;
  {
    std::vector<std::string> names;
    for (int i = 0; i < conversations; i++) names.push_back("c" + std::to_string(i));
    std::sort(names.begin(), names.end());
    lastToken = names.empty() ? "" : names.back().substr(1);
  }
  Figure list, stats, both, route, helloNew, helloBack, walk;
  size_t listed = 0;
  bool found = false;
  const int runs = 7;
  for (int run = 0; run < runs; run++) {
    Figure l, st, sl, h1, h2, w;
    double c0 = cpuMs();
    auto a = Clock::now();
    timed(st, [&] { return in->Stats(); });
    listed = timed(l, [&] { return in->List(); }).size();
    double bw = ms(Clock::now() - a), bc = cpuMs() - c0;
    timed(sl, [&] { return in->StatsAndList(); });
    timed(w, [&] { return measureFolderSize(dir, kSizeWalkCap); });
    auto s = std::make_shared<Session>();
    timed(h1, [&] { return in->resume(s, std::string(32, 'f')); });
    auto back = std::make_shared<Session>();
    // The stored token hash is the SHA-256 of the text the set-up hashed, so
    // a "token" whose hash matches is that text; resume hashes what it gets.
    auto res = timed(h2, [&] { return in->resume(back, lastToken); });
    found = res && res->found;
    in->endSession(back);
    std::printf("run %d: Stats %s, List %zu %s, Stats+List %.1f ms (cpu %.1f ms), StatsAndList %s, hello (new) %s, "
                "hello (back) %s, size walk %s\n",
                run, st.text().c_str(), listed, l.text().c_str(), bw, bc, sl.text().c_str(), h1.text().c_str(),
                h2.text().c_str(), w.text().c_str());
    if (run == 0) continue;  // the first run reads every record from disk
    list.add(l.wall[0], l.cpu[0]);
    stats.add(st.wall[0], st.cpu[0]);
    both.add(bw, bc);
    route.add(sl.wall[0], sl.cpu[0]);
    helloNew.add(h1.wall[0], h1.cpu[0]);
    helloBack.add(h2.wall[0], h2.cpu[0]);
    walk.add(w.wall[0], w.cpu[0]);
  }
  std::printf("median of runs 1-%d: StatsAndList (GET /api/inbox without its JSON) %s; Stats then List %s; "
              "Stats %s; List %zu %s; hello (new visitor, token unknown) %s; hello (returning visitor%s) %s; "
              "the folder size walk (on a thread of its own, at most once per %lld s of polling) %s\n",
              runs - 1, route.text().c_str(), both.text().c_str(), stats.text().c_str(), listed,
              list.text().c_str(), helloNew.text().c_str(), found ? "" : ", NOT FOUND", helloBack.text().c_str(),
              static_cast<long long>(kSizeMaxAge.count() / 1000), walk.text().c_str());
  // Store: five 10 MiB attachments.
  auto s = std::make_shared<Session>();
  s->form = VisitorForm{"Bench", "b@example.com"};
  std::string incoming = *in->incomingDir();
  std::vector<ReceivedFile> files;
  std::string data(10 << 20, 'a');
  for (int i = 0; i < 5; i++) {
    std::string p = incoming + "/.incoming-bench" + std::to_string(i);
    (void)writeFileAtomic(p, data, 0600);
    files.push_back({p, "file.txt", ".txt", int64_t(data.size())});
  }
  auto a = Clock::now();
  auto tok = in->storeVisitorMessage(s, "five files", files);
  std::printf("store of a message with five 10 MiB files: %.1f ms (%s)\n", ms(Clock::now() - a),
              tok ? "stored" : tok.error().message().c_str());
  if (tok) {
    // Leave a kept folder as it was found.
    for (const auto& e : in->List())
      if (e.name == "Bench") (void)in->Delete(e.ref, true);
  }
  if (!keep) std::filesystem::remove_all(root);
}
