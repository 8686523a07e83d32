/*
 * Works out which program a login entry starts and builds the entry's text. launchTarget picks the
 * path and refuses one in the temporary folder, desktopEntryExec escapes a path, and
 * autostartEntry puts the escaped value into the file's text without writing it anywhere.
 */
#include "desktop/autostart.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "base/files.h"

namespace ambrel {

namespace {

const char* kTempFolderRefusal =
    "Ambrel Node is running from a temporary folder (perhaps straight from the zip); move it to a permanent "
    "folder, open it from there, then turn this on";

std::string selfExecutable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// Whether `path` lies inside `dir` (both absolute and clean).
bool inside(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  // The slash check after the prefix keeps "/tmpfoo" from counting as inside "/tmp".
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

}  // namespace

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

Result<std::string> launchTarget(const std::string& executable, const std::string& tempDir) {
  std::string exe = executable.empty() ? selfExecutable() : executable;
  if (exe.empty()) return fail("could not find this program's own path");
  // Program and temporary folder are both resolved before comparing, so a symbolic link in either
  // path does not hide that one contains the other.
  exe = absPath(resolved(exe));
  std::string tmp = tempDir.empty() ? systemTempDir() : tempDir;
  if (!tmp.empty()) {
    std::string t = absPath(resolved(tmp));
    if (inside(exe, t)) return fail(kTempFolderRefusal, ErrorKind::Refused);
  }
  return exe;
}

// Escapes in two passes whose order matters, since the second must also double the backslashes the
// first added: a `$` becomes `\$`, then `\\$`, and a backslash in the path ends up as four.
Result<std::string> desktopEntryExec(const std::string& program) {
  std::string quoted = "\"";
  for (unsigned char c : program) {
    if (c < 0x20 || c == 0x7f) return fail("the program's path holds a control character", ErrorKind::Invalid);
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += static_cast<char>(c);
  }
  quoted += '"';
  // The value is itself a string value of the key file, where "\" escapes.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

Result<std::string> autostartEntry(const std::string& program) {
  auto exec = desktopEntryExec(program);
  if (!exec) return fail(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ambrel Node\n"
         "Comment=Publishes a folder on this computer as a website\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace ambrel
