// Runs the settings page server on a free loopback port over a folder, until
// a signal arrives: the runnable entry for settings_bench.sh. Prints the
// address and the key on one line.
//   settings_server <settings-folder> <public-folder>
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "base/log.h"
#include "settings/ui_server.h"
#include "site/folder.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: settings_server <settings-folder> <public-folder>\n");
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ambrel::Config cfg;
  cfg.Server = "http://127.0.0.1:9";
  cfg.DataDir = argv[1];
  cfg.PublicDir = argv[2];
  cfg.PreviewAddr = "127.0.0.1:7465";
  cfg.UIAddr = "127.0.0.1:0";
  ambrel::Logger log;
  auto folder = ambrel::OpenPublicFolder(cfg.PublicDir, cfg.DataDir);
  if (!folder) {
    std::fprintf(stderr, "settings_server: %s\n", folder.error().message().c_str());
    return 1;
  }
  auto ui = ambrel::StartUI(log, cfg);
  if (!ui) {
    std::fprintf(stderr, "settings_server: %s\n", ui.error().message().c_str());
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
