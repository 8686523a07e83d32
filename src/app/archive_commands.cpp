// `ambrelnode export <file>` and `ambrelnode restore <file> [--force]`: the
// whole node into one archive, and back.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands.h"
#include "archive/node_archive.h"
#include "base/files.h"
#include "config/config.h"
#include "identity/identity.h"

namespace ambrel {

namespace {

void printLines(std::FILE* out, const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::fputs(l.c_str(), out);
    std::fputc('\n', out);
  }
}

}  // namespace

Status exportCommand(const Args& args, std::FILE* out) {
  // The file name has to be the first argument, so a leading flag is refused, as is an empty name.
  // Passing this test also guarantees that args.begin() + 1 below is valid.
  if (args.empty() || args[0].empty() || args[0][0] == '-')
    return fail("usage: ambrelnode export <file.tar.gz>", ErrorKind::Invalid);
  const std::string file = args[0];
  auto cfg = resolveConfig("export", Args(args.begin() + 1, args.end()));
  if (!cfg) return fail(cfg.error());
  // The identity is loaded only to prove there is one. The check comes before the open, so a
  // folder without a node leaves no empty archive behind.
  if (auto id = identity::Load(cfg->DataDir); !id) return fail(id.error().wrap("nothing to export here"));

  // O_EXCL refuses a file that already exists. The unlink on failure further down therefore
  // removes only a file this call created.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errnoError(errno, "open", file));
  // The archive holds the private key: never readable by others, whatever the umask.
  Status st = ::fchmod(fd, 0600) == 0 ? ok() : fail(errnoError(errno, "chmod", file));
  if (st) st = archive::Export(fd, cfg->DataDir, cfg->PublicDir);
  // Written data may still fail to reach the disk, so success is reported only after the sync. It
  // is skipped once an earlier step failed, which keeps the first error.
  if (st && ::fsync(fd) != 0) st = fail(errnoError(errno, "sync", file));
  // The close stands first in the condition so that it runs on failure too. Its own error counts
  // only when nothing failed before it.
  if (::close(fd) != 0 && st) st = fail(errnoError(errno, "close", file));
  if (!st) {
    ::unlink(file.c_str());
    return st;
  }
  printLines(out, {"Exported to " + file, "This archive contains the node's PRIVATE KEY. Anyone holding it",
                   "can act as this node. Store it like a password."});
  return ok();
}

Status restoreCommand(const Args& args, std::FILE* out) {
  if (args.empty() || args[0].empty() || args[0][0] == '-')
    return fail("usage: ambrelnode restore <file.tar.gz> [--force]", ErrorKind::Invalid);
  const std::string file = args[0];
  bool force = false;
  // Flags follow the file name; --force is registered for this command alone and stays false
  // unless given.
  auto cfg = resolveConfig("restore", Args(args.begin() + 1, args.end()),
                           [&](FlagSet& fs) { fs.boolVar(&force, "force", false, "replace an existing identity"); });
  if (!cfg) return fail(cfg.error());
  // The archive is opened before any folder is made, so a mistyped file name leaves no new
  // folders.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", file));
  // Closes the descriptor on each return below, early failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto st = mkdirAll(cfg->DataDir, 0700); !st) return st;
  if (auto st = mkdirAll(cfg->PublicDir, 0755); !st) return st;
  archive::RestoreOptions opts;
  opts.force = force;
  std::vector<std::string> chosen;
  // opts keeps a pointer to the local vector, which must live until Restore returns; its entries
  // are printed afterwards.
  opts.report = &chosen;
  if (auto st = archive::Restore(fd, cfg->DataDir, cfg->PublicDir, opts); !st) return st;
  std::vector<std::string> lines = {"Restored into:", "  data:   " + cfg->DataDir, "  public: " + cfg->PublicDir};
  // Whatever the restored settings choose of their own, so the owner sees
  // where the node will publish and which service it will talk to.
  if (!chosen.empty()) {
    lines.push_back("The restored settings choose:");
    for (const auto& l : chosen) lines.push_back("  " + l);
  }
  lines.push_back("Run `ambrelnode run` to bring the node up with its old identity.");
  printLines(out, lines);
  return ok();
}

}  // namespace ambrel
