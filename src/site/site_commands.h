// The maintenance commands about the public folder, as functions of plain
// values so the command table can call them with the resolved configuration:
//   public   list what visitors can fetch and what is held back
//   example  write the example site into the public folder
//   folder   show or choose the public folder
// Output goes to `out`; errors are returned for the entry point to print.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/error.h"

namespace ambrel {

// `ambrelnode public`: "open public folder: %w" when the folder can't be opened.
Status publicCommand(const std::string& publicDir, std::FILE* out);

// `ambrelnode example` on the configured public folder.
Status exampleCommand(const std::string& publicDir, const std::string& dataDir, std::FILE* out);

// `ambrelnode folder [path]`: without a path prints the configured folder;
// with one checks, creates and saves it in the settings folder.
// `pinned`: the public folder is also set by a flag, the environment or the
// config file.
Status folderCommand(const std::optional<std::string>& path, const std::string& configuredPublicDir,
                     const std::string& dataDir, bool pinned, std::FILE* out);

}  // namespace ambrel
