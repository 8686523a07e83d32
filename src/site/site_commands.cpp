/*
 * Runs the three maintenance commands on the public folder: listing it, filling it with the
 * example site, and showing or choosing it. Each takes plain values, writes its result to the
 * given stream and hands errors back as a Status instead of printing them. The two commands that
 * write check the folder against the data folder before they create anything, so a refused path
 * leaves nothing behind.
 */
#include "site/site_commands.h"

#include <fmt/format.h>

#include "base/files.h"
#include "config/state.h"
#include "site/public_folder.h"
#include "site/site.h"

namespace ambrel {

namespace {

void println(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

}  // namespace

Status publicCommand(const std::string& publicDir, std::FILE* out) {
  auto site = Site::open(publicDir);
  if (!site) return fail(site.error().wrap("open public folder"));
  // The listing is a value of its own, so the handle can be closed before anything is printed.
  Listing l = (*site)->List();
  (*site)->Close();
  // A walk that stopped early still carries partial lists; returning here keeps them from being
  // printed as if they were complete.
  if (l.error) return fail(*l.error);
  println(out, fmt::format("Public folder: {}", publicDir));
  println(out, "");
  if (!l.entries.empty()) {
    println(out, "Visitors can fetch:");
    int64_t total = 0;
    for (const auto& e : l.entries) {
      // Paths are padded to 50 columns, so "/index.html" gets 39 spaces; a longer path is not cut,
      // it pushes the size to the right.
      println(out, fmt::format("  {:<50} {:>10} bytes", e.Path, e.Size));
      total += e.Size;
    }
    println(out, fmt::format("  {} files, {} bytes in total", l.entries.size(), total));
  } else {
    println(out, "Nothing is served yet: the folder has no servable files.");
  }
  if (!l.skipped.empty()) {
    println(out, "");
    println(out, "In the folder but never served:");
    for (const auto& s : l.skipped) println(out, fmt::format("  {:<50} {}", s.Path, s.Reason));
  }
  return ok();
}

Status exampleCommand(const std::string& publicDir, const std::string& dataDir, std::FILE* out) {
  if (auto st = CheckPublicDir(publicDir, dataDir); !st) return st;
  if (auto st = EnsurePublicDir(publicDir); !st) return fail(st.error().wrap("create public folder"));
  if (auto st = WriteExampleSite(publicDir); !st) {
    // Only an existing homepage gets its own wording and ErrorKind::Exist; other errors pass
    // through unchanged.
    if (isIndexExistsError(st.error())) {
      return fail(fmt::format("{} already has an index.html; the example is only written into a folder without "
                              "a homepage",
                              publicDir),
                  ErrorKind::Exist);
    }
    return st;
  }
  println(out, fmt::format("Example site written to {}.", publicDir));
  println(out, "Existing files were left alone. A running node serves it right away.");
  return ok();
}

Status folderCommand(const std::optional<std::string>& path, const std::string& configuredPublicDir,
                     const std::string& dataDir, bool pinned, std::FILE* out) {
  if (!path) {
    println(out, configuredPublicDir);
    return ok();
  }
  // Made absolute before it is saved, because a later process may start in another working
  // directory.
  std::string dir = absPath(*path);
  if (auto st = CheckPublicDir(dir, dataDir); !st) return st;
  if (auto st = mkdirAll(dataDir, 0700); !st) return st;
  if (auto st = EnsurePublicDir(dir); !st) return fail(st.error().wrap("create public folder"));
  // Saved last, so a failed check or creation leaves the earlier choice in place.
  if (auto st = SavePublicDir(dataDir, dir); !st) return st;
  println(out, fmt::format("Public folder set to {}.", dir));
  if (pinned) {
    println(out, "Note: public-dir is also set by a flag, AMBRELNODE_PUBLIC_DIR or the");
    println(out, "config file, and that setting wins over this choice — change it there.");
  } else {
    println(out, "A running node serves it after a restart (as a service:");
    println(out, "`sudo systemctl restart ambrelnode@$USER`).");
  }
  return ok();
}

}  // namespace ambrel
