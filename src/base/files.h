// File helpers: atomic replacement, bounded reads, folder creation and paths.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace ambrel {

// Replaces path through a temporary file in the same folder (".<name>.tmpXXXXXX"),
// synced to disk and renamed over the target: readers see the old or the new
// content, never a mix. On failure the temporary file is removed.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Removes the temporary files that writes of writeFileAtomic left in dir when
// the process was killed between creating and renaming them (regular files
// named ".<name>.tmpXXXXXX"); gives how many went. Call only while no other
// process writes into dir.
int removeInterruptedWrites(const std::string& dir);

// Reads at most limit bytes; a longer file fails with "%s is larger than %d bytes".
Result<std::string> readBounded(const std::string& path, size_t limit);

// Reads a whole file (no bound; for small files the program itself wrote).
Result<std::string> readFile(const std::string& path);

// Creates a folder and its missing parents with the given mode.
Status mkdirAll(const std::string& path, mode_t mode);

// Whether lstat succeeds.
bool pathExists(const std::string& path);
bool isDir(const std::string& path);

// Joins with "/" and cleans the result (no "." segments, no doubled slashes).
std::string pathJoin(std::string_view a, std::string_view b);
std::string pathJoin(std::string_view a, std::string_view b, std::string_view c);
// Lexical cleaning as Go's filepath.Clean does.
std::string cleanFilePath(std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);
// Absolute form of p (relative to the working folder), cleaned.
std::string absPath(std::string_view p);

// The user's home folder ($HOME, else the password database); error when unknown.
Result<std::string> homeDir();
// $XDG_CONFIG_HOME, else ~/.config.
Result<std::string> userConfigDir();

}  // namespace ambrel
