// Keep-awake on Linux: logind's "sleep:idle" inhibitor lock, held as a file
// descriptor until it is closed.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include <gio/gunixfdlist.h>

#include "desktop/linux/dbus.h"
#include "desktop/linux/linux_parts.h"

namespace ambrel::linux_desktop {

namespace {

// Owns one descriptor of the lock; logind ends the inhibition when the last copy of it is closed.
class LogindInhibitor final : public Inhibitor {
 public:
  explicit LogindInhibitor(int fd) : fd_(fd) {}
  ~LogindInhibitor() override { release(); }
  void release() override {
    // Release may be called repeatedly and from several threads. Setting -1 under the mutex
    // prevents a second close, which could hit an unrelated file that had reused the number.
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<Inhibitor>> inhibitSleep() {
  auto conn = dbus::connect(dbus::Bus::System);
  if (!conn) return fail(conn.error());
  GUnixFDList* fds = nullptr;
  auto reply = dbus::call(conn->get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "Inhibit",
                          g_variant_new("(ssss)", "sleep:idle", "Ambrel Node",
                                        "Publishing a website from this computer", "block"),
                          G_VARIANT_TYPE("(h)"), dbus::kCallTimeout, &fds);
  // Takes ownership before any check, so the list is freed on every return path.
  glib::Ptr<GUnixFDList> fdList(fds);
  if (!reply) {
    if (dbus::isMissingService(reply.error())) return fail("no login manager on the system bus", ErrorKind::Unavailable);
    return fail("the login manager refused: " + reply.error().message, ErrorKind::Unavailable);
  }
  // The reply holds an index into the descriptor list, not a descriptor: with one entry, 0 is the
  // sole valid value.
  gint32 index = -1;
  g_variant_get(reply->get(), "(h)", &index);
  if (!fdList || index < 0 || index >= g_unix_fd_list_get_length(fdList.get()))
    return fail("the login manager sent no lock", ErrorKind::Unavailable);
  glib::ErrorHolder err;
  // The list closes its own copy when freed, hence the duplicate. Close-on-exec matters as well: a
  // helper that inherited it would prolong the lock.
  int fd = g_unix_fd_list_get(fdList.get(), index, err.out());  // a duplicate of our own
  if (fd < 0) return fail("could not take the lock: " + err.message());
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Inhibitor>(std::make_unique<LogindInhibitor>(fd));
}

}  // namespace ambrel::linux_desktop
