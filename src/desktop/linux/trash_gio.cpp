// The freedesktop trash through GIO.
#include "base/files.h"
#include "desktop/linux/gobject_ptr.h"
#include "desktop/linux/linux_parts.h"

namespace ambrel::linux_desktop {

Status moveToTrash(const std::string& path) {
  if (path.empty()) return fail("no path given", ErrorKind::Invalid);
  std::string abs = absPath(path);
  glib::Ptr<GFile> file(g_file_new_for_path(abs.c_str()));
  glib::ErrorHolder err;
  if (g_file_trash(file.get(), nullptr, err.out())) return ok();
  GError* e = err.get();
  // Kept apart from other failures by its own kind, so that a caller can tell a folder without a
  // trash from a move that went wrong.
  if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_NOT_SUPPORTED)
    return fail(Error("no trash available for this folder", ErrorKind::NoTrash).wrap("could not move to the trash"));
  // Stays Other unless GIO names a missing file or a denied permission; the message carries GIO's
  // text in each case.
  ErrorKind kind = ErrorKind::Other;
  if (e && e->domain == G_IO_ERROR) {
    if (e->code == G_IO_ERROR_NOT_FOUND) kind = ErrorKind::NotExist;
    if (e->code == G_IO_ERROR_PERMISSION_DENIED) kind = ErrorKind::Permission;
  }
  return fail("could not move to the trash: " + err.message(), kind);
}

}  // namespace ambrel::linux_desktop
