// The settings page server over real folders, for the browser tests: the
// server as the desktop session makes it, with a desktop whose folder dialog
// answers with the path in the file <settings>/next-pick (a missing file is a
// cancel) and which records opened folders in <settings>/opened.
//   ui_page_server <settings-folder> <public-folder> <preview-addr>
// Prints "<listen address> <key>" and serves until a signal arrives.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "base/files.h"
#include "base/log.h"
#include "desktop/system.h"
#include "settings/ui_server.h"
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
  ambrel::Status openFile(const std::string&) override { return ambrel::ok(); }
  ambrel::Status openBrowser(const std::string&) override { return ambrel::ok(); }
  ambrel::Status moveToTrash(const std::string&) override { return ambrel::ok(); }

 private:
  std::string dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ui_page_server <settings-folder> <public-folder> <preview-addr>\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
  auto ui = ambrel::StartUI(log, cfg, opts);
  if (!ui) {
    std::fprintf(stderr, "ui_page_server: %s\n", ui.error().message().c_str());
    return 1;
  }
  ui->server->SetFolder(*folder);
  ui->server->SetAddress("https://abcdefgh.ambrel.test/");
  std::printf("%s %s\n", ui->server->altHost().c_str(), ui->server->key().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
