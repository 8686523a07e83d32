// The Inbox with many conversations: the time of a listing (the settings
// page's GET /api/inbox does List and Stats) and of a returning visitor's
// hello (a scan for the token), and the store time of a message with five
// 10 MiB attachments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  int conversations = argc > 1 ? std::atoi(argv[1]) : 10000;
  char tmpl[] = "/tmp/ambrel-inbox-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  InboxOptions o;
  o.home = [root]() -> Result<std::string> { return root; };
  auto in = Inbox::OpenInbox(root + "/settings", {}, Logger::discard(), o);
  std::string dir = in->Dir();
  // Conversations of three messages each, written as the store writes them.
  ConvRecord r;
  r.name = "Visitor";
  r.email = "v@example.com";
  r.created = r.updated = std::chrono::system_clock::now();
  for (int i = 0; i < 3; i++) r.messages.push_back({randomHex(8), i == 1 ? "owner" : "visitor", std::string(300, 'x'), r.created, {}, false});
  auto t0 = Clock::now();
  for (int i = 0; i < conversations; i++) {
    r.tokenSha256 = sha256Hex(std::to_string(i));
    std::string d = dir + "/c" + std::to_string(i);
    ::mkdir(d.c_str(), 0700);
    (void)writeFileAtomic(d + "/conversation.json", encodeRecord(r), 0600);
  }
  std::printf("setup: %d conversations in %.0f ms\n", conversations, ms(Clock::now() - t0));
  for (int run = 0; run < 3; run++) {
    auto a = Clock::now();
    auto list = in->List();
    auto b = Clock::now();
    auto stats = in->Stats();
    auto c = Clock::now();
    auto s = std::make_shared<Session>();
    auto res = in->resume(s, std::string(32, 'f'));
    auto d = Clock::now();
    std::printf("run %d: List %zu in %.1f ms, Stats %.1f ms (list+stats %.1f ms), hello with a token %.1f ms\n", run,
                list.size(), ms(b - a), ms(c - b), ms(c - a), ms(d - c));
  }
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
  std::filesystem::remove_all(root);
}
