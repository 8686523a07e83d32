#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/commands.h"

int main(int argc, char** argv) {
  // A closed output pipe ends a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  ambrel::Deps deps = ambrel::productionDeps();
  ambrel::Args args(argv + 1, argv + argc);
  int status = ambrel::runMain(args, deps);
  // The process ends when the command returns: background tasks of a run
  // (which had their moment to wind down) are not waited for, and no static
  // object is torn down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
