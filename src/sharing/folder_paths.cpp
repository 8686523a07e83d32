/*
 * Resolves a folder to its real path, falling back step by step, so an empty or missing folder
 * still yields a string.
 */
#include "sharing/folder_paths.h"

#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace ambrel {

std::string realFolderPath(std::string_view p) {
  if (p.empty()) return std::string(p);
  std::string abs = absPath(p);
  if (abs.empty()) return std::string(p);
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf)) return std::string(buf);
  return abs;
}

}  // namespace ambrel
