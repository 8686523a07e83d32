// Serves a folder through the preview server until standard input closes or
// a signal arrives: the runnable entry for preview_bench.sh.
//   preview_server <folder> [addr]     prints the address it listens on
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "base/log.h"
#include "site/folder.h"
#include "site/preview.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: preview_server <folder> [addr]\n");
    return 2;
  }
  std::string addr = argc > 2 ? argv[2] : "127.0.0.1:0";
  auto folder = ambrel::OpenPublicFolder(argv[1], "/nonexistent");
  if (!folder) {
    std::fprintf(stderr, "preview_server: %s\n", folder.error().message().c_str());
    return 1;
  }
  ambrel::Logger log;
  auto p = ambrel::StartPreview(addr, *folder, log);
  if (!p) {
    std::fprintf(stderr, "preview_server: %s\n", p.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", (*p)->Addr().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*p)->Close();
  (*folder)->Close();
  return 0;
}
