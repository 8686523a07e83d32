// The settings page server over real folders, for the browser tests: the
// server as the desktop session makes it, with a desktop whose folder dialog
// answers with the path in the file <settings>/next-pick (a missing file is a
// cancel) and which records opened folders in <settings>/opened.
//   ui_page_server <settings-folder> <public-folder> <preview-addr> [--inbox=<home>] [--protected]
// With --inbox the page gets an Inbox under <home>, seeded with two conversations.
// With --protected the page also gets the run's protected folders and
// visitor sessions (protected.json and sessions.json of the settings
// folder, as the desktop session opens them) and the page-snippet routes.
// Prints "<listen address> <key>" and serves until SIGINT or SIGTERM; SIGUSR1
// and SIGUSR2 ask the page for the About and the Inbox views, as the tray's
// menu does.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "base/files.h"
#include "base/log.h"
#include "system/system.h"
#include "inbox/inbox.h"
#include "settings/ui_handlers.h"
#include "settings/ui_inbox.h"
#include "settings/ui_protected.h"
#include "settings/ui_server.h"
#include "settings/ui_snippet.h"
#include "sharing/protected.h"
#include "sharing/sessions.h"
#include "site/folder.h"

namespace {

class FileDesktop : public ambrel::System {
 public:
  explicit FileDesktop(std::string dir) : dir_(std::move(dir)) {}
  ambrel::Result<std::unique_ptr<ambrel::Inhibitor>> inhibitSleep() override {
    return ambrel::fail("not available on this system");
  }
  ambrel::Result<bool> autostartEnabled() override { return false; }
  ambrel::Status setAutostart(bool) override { return ambrel::fail("not available on this system"); }
  ambrel::Result<std::string> pickFolder(const std::string&) override {
    auto chosen = ambrel::readFile(ambrel::pathJoin(dir_, "next-pick"));
    if (!chosen) return ambrel::fail("no folder chosen", ambrel::ErrorKind::NoFolderChosen);
    return *chosen;
  }
  ambrel::Status openFolder(const std::string& path) override {
    std::string was = ambrel::readFile(ambrel::pathJoin(dir_, "opened")).value_or("");
    return ambrel::writeFileAtomic(ambrel::pathJoin(dir_, "opened"), was + path + "\n", 0600);
  }
  ambrel::Status openFile(const std::string& path) override {
    std::string was = ambrel::readFile(ambrel::pathJoin(dir_, "opened-files")).value_or("");
    return ambrel::writeFileAtomic(ambrel::pathJoin(dir_, "opened-files"), was + path + "\n", 0600);
  }
  ambrel::Status openBrowser(const std::string&) override { return ambrel::ok(); }
  ambrel::Status moveToTrash(const std::string&) override {
    return ambrel::fail("no trash available for this folder", ambrel::ErrorKind::NoTrash);
  }

 private:
  std::string dir_;
};

class SeedSession : public ambrel::ChatSession {
 public:
  void deliverReply(const ambrel::ConvMessageRec&) override {}
};

// Two conversations, stored as the message channel stores them: "Ann" wrote
// a text and then sent a picture (photo.png) and a document (notes.pdf); a
// visitor whose name is markup wrote one line.
bool seedInbox(ambrel::Inbox& inbox) {
  auto store = [&](const std::string& name, const std::string& text,
                   const std::vector<std::pair<std::string, std::string>>& files) -> bool {
    auto s = std::make_shared<SeedSession>();
    s->ip = "198.51.100.7";
    auto form = inbox.checkForm(name, "visitor@example.com", s->ip);
    if (!form) return false;
    s->form = *form;
    if (!inbox.storeVisitorMessage(s, text, {})) return false;
    if (files.empty()) return true;
    auto incoming = inbox.incomingDir();
    if (!incoming) return false;
    std::vector<ambrel::ReceivedFile> received;
    for (const auto& [fname, content] : files) {
      std::string tmp = *incoming + "/.incoming-seed-" + fname;
      if (!ambrel::writeFileAtomic(tmp, content, 0600)) return false;
      received.push_back({tmp, fname, fname.substr(fname.rfind('.')), static_cast<int64_t>(content.size())});
    }
    return static_cast<bool>(inbox.storeVisitorMessage(s, "", received));
  };
  auto png = ambrel::qrPNG("a picture from Ann", 96);
  if (!png) return false;
  return store("Ann", "Hello! Here is the photo I promised.", {{"photo.png", *png}, {"notes.pdf", "%PDF-1.4\n%%EOF\n"}}) &&
         store("<img src=x onerror=\"window.pwned=1\">", "<b>bold?</b>", {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: ui_page_server <settings-folder> <public-folder> <preview-addr> [--inbox=<home>] "
                 "[--protected]\n");
    return 2;
  }
  std::string inboxHome;
  bool withProtected = false;
  for (int i = 4; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--inbox=", 0) == 0) {
      inboxHome = arg.substr(8);
    } else if (arg == "--protected") {
      withProtected = true;
    } else {
      std::fprintf(stderr, "ui_page_server: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ambrel::Config cfg;
  cfg.Server = "http://127.0.0.1:9";
  cfg.DataDir = argv[1];
  cfg.PublicDir = argv[2];
  cfg.PreviewAddr = argv[3];
  cfg.UIAddr = "127.0.0.1:0";
  ambrel::Logger log;
  auto folder = ambrel::OpenPublicFolder(cfg.PublicDir, cfg.DataDir);
  if (!folder) {
    std::fprintf(stderr, "ui_page_server: %s\n", folder.error().message().c_str());
    return 1;
  }
  ambrel::UIOptions opts;
  opts.system = std::make_shared<FileDesktop>(cfg.DataDir);
  opts.routes.push_back([](ambrel::UIServer& s) { ambrel::mountInboxRoutes(s); });
  auto ui = ambrel::StartUI(log, cfg, opts);
  if (!ui) {
    std::fprintf(stderr, "ui_page_server: %s\n", ui.error().message().c_str());
    return 1;
  }
  ui->server->SetFolder(*folder);
  if (!inboxHome.empty()) {
    ambrel::InboxOptions o;
    o.home = [inboxHome]() -> ambrel::Result<std::string> { return inboxHome; };
    auto system = opts.system;
    o.moveToTrash = [system](const std::string& p) { return system->moveToTrash(p); };
    auto pub = *folder;
    auto inbox = ambrel::Inbox::OpenInbox(cfg.DataDir, [pub] { return pub->Dir(); }, log, o);
    if (!inbox->Problem().empty() || !seedInbox(*inbox)) {
      std::fprintf(stderr, "ui_page_server: the Inbox could not be seeded: %s\n", inbox->Problem().c_str());
      return 1;
    }
    ui->server->SetInbox(inbox);
    ui->server->SetInboxSummary([inbox] { return ambrel::inboxSummaryOf(*inbox); });
  }
  ui->server->SetAddress("https://abcdefgh.ambrel.test/");
  // The protected folders and signed-in visitors of the settings folder.
  if (withProtected) {
    std::shared_ptr<ambrel::Folder> served = *folder;
    auto folders = ambrel::Protected::OpenProtected(cfg.DataDir, [served] { return served->Dir(); }, {}, log);
    std::weak_ptr<ambrel::Protected> weak = folders;
    auto sessions = ambrel::Sessions::OpenSessions(
        cfg.DataDir,
        [weak] {
          auto p = weak.lock();
          return p ? p->SessionDays() : ambrel::kDefaultSessionDays;
        },
        log);
    ui->server->SetProtected(folders, sessions);
    ambrel::mountProtectedRoutes(*ui->server);
  }
  // The page buttons of the chat and sign-in sections, with the node ID of the address above.
  if (!inboxHome.empty() || withProtected)
    ambrel::mountSnippetRoutes(*ui->server, *folder, cfg.Server, [] { return std::string("abcdefgh"); });
  std::printf("%s %s\n", ui->server->altHost().c_str(), ui->server->key().c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    sigwait(&set, &sig);
    if (sig == SIGUSR1) {
      ui->server->RequestAbout();
    } else if (sig == SIGUSR2) {
      ui->server->RequestInbox();
    } else {
      return 0;
    }
  }
}
