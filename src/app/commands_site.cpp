// The commands about the public folder: `public`, `example` and `folder`.
// Each resolves the configuration with its own name, then runs the logic of
// site/site_commands.h against it.
#include <cstdio>

#include "app/commands.h"
#include "config/config.h"
#include "site/site_commands.h"

namespace ambrel {

Status publicCmd(const Args& args, std::FILE* out) {
  auto cfg = resolveConfig("public", args);
  if (!cfg) return fail(cfg.error());
  return publicCommand(cfg->PublicDir, out);
}

Status exampleCmd(const Args& args, std::FILE* out) {
  auto cfg = resolveConfig("example", args);
  if (!cfg) return fail(cfg.error());
  return exampleCommand(cfg->PublicDir, cfg->DataDir, out);
}

// `folder [path] [flags]`: a first argument not beginning with "-" is the path.
Status folderCmd(const Args& args, std::FILE* out) {
  std::optional<std::string> path;
  Args rest = args;
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    path = args[0];
    rest.erase(rest.begin());
  }
  auto cfg = resolveConfig("folder", rest);
  if (!cfg) return fail(cfg.error());
  return folderCommand(path, cfg->PublicDir, cfg->DataDir, cfg->PublicDirPinned, out);
}

}  // namespace ambrel
