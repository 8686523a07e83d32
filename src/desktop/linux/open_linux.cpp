// Opening a folder, a file or a web address with the desktop's own programs.
#include "base/files.h"
#include "desktop/linux/dbus.h"
#include "desktop/linux/linux_parts.h"
#include "desktop/spawn.h"

namespace ambrel::linux_desktop {

namespace {

// The opener gets an absolute path, so that it can never read it as an option.
Status xdgOpen(const std::string& what) { return spawnDetached("xdg-open", {what}); }

bool showFolderOverDBus(const std::string& folder) {
  auto conn = dbus::connect(dbus::Bus::Session);
  if (!conn) return false;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return false;
  const gchar* uris[] = {uri, nullptr};
  auto reply = dbus::call(conn->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""),
                          nullptr);
  g_free(uri);
  return static_cast<bool>(reply);
}

}  // namespace

Status openFolder(const std::string& path) {
  if (path.empty()) return fail("no folder given", ErrorKind::Invalid);
  std::string folder = absPath(path);
  if (showFolderOverDBus(folder)) return ok();
  return xdgOpen(folder);
}

Status openFile(const std::string& path) {
  if (path.empty()) return fail("no file given", ErrorKind::Invalid);
  return xdgOpen(absPath(path));
}

Status openBrowser(const std::string& url) {
  // Only web addresses: anything else could name a local program or file.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    return fail("not a web address: " + url, ErrorKind::Invalid);
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return fail("not a web address: " + url, ErrorKind::Invalid);
  return xdgOpen(url);
}

}  // namespace ambrel::linux_desktop
