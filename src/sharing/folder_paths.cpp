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

bool samePath(std::string_view a, std::string_view b) {
  return toLower(cleanFilePath(a)) == toLower(cleanFilePath(b));
}

bool pathWithin(std::string_view a, std::string_view b) {
  std::string ca = toLower(cleanFilePath(a));
  std::string cb = toLower(cleanFilePath(b));
  if (ca == cb || cb == "/") return true;
  // Both absolute: a is below b when it continues b's path after a slash.
  // (A relative pair is compared the same way, lexically.)
  return ca.size() > cb.size() && ca.compare(0, cb.size(), cb) == 0 && ca[cb.size()] == '/';
}

bool pathsOverlap(std::string_view a, std::string_view b) { return pathWithin(a, b) || pathWithin(b, a); }

}  // namespace ambrel
