#include <csignal>
#include <cstdio>

#include "app/commands.h"

int main(int argc, char** argv) {
  // A closed output pipe ends a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  ambrel::buildCommandTable();
  ambrel::Args args(argv + 1, argv + argc);
  return ambrel::runMain(args, stdout, stderr);
}
