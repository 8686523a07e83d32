// Start at login: which program the entry starts, and the desktop entry
// that starts it.
#pragma once

#include <string>

#include "base/error.h"

namespace ambrel {

// The file name of the entry in the autostart folder.
inline constexpr const char* kAutostartFile = "ambrelnode.desktop";

// The program an entry starts: `executable` with symbolic links resolved
// where that works; refused when it lies inside `tempDir`. An empty
// `executable` means this process's own.
Result<std::string> launchTarget(const std::string& executable, const std::string& tempDir);

// The temporary folder: $TMPDIR, else /tmp.
std::string systemTempDir();

// The Exec value of a desktop entry that starts `program` with no arguments:
// the path in double quotes with `"`, `` ` ``, `$` and `\` escaped, "%"
// doubled, then escaped as a string value. Control characters are refused.
Result<std::string> desktopEntryExec(const std::string& program);

// The whole entry file.
Result<std::string> autostartEntry(const std::string& program);

}  // namespace ambrel
