/*
 * Opens private bus connections through GIO and makes blocking calls on them, each with a time
 * limit. connect() takes its address from busAddress() and uses a helper thread to cancel a setup
 * that takes too long, while call() passes its limit to GIO. Failures are collected in an
 * ErrorHolder and turned into the program's own error types, so no GError reaches the caller.
 */
#include "desktop/linux/dbus.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gio/gunixfdlist.h>

namespace ambrel {

namespace glib {

std::string ErrorHolder::message() const {
  if (!e_) return {};
  if (g_dbus_error_is_remote_error(e_)) {
    // Stripping edits the message in place. Working on a copy leaves the held error as it arrived,
    // so remoteName() can still be asked afterwards.
    GError* copy = g_error_copy(e_);
    g_dbus_error_strip_remote_error(copy);
    std::string m = copy->message ? copy->message : "";
    g_error_free(copy);
    return m;
  }
  return e_->message ? e_->message : "";
}

std::string ErrorHolder::remoteName() const {
  if (!e_ || !g_dbus_error_is_remote_error(e_)) return {};
  gchar* name = g_dbus_error_get_remote_error(e_);
  std::string n = name ? name : "";
  g_free(name);
  return n;
}

}  // namespace glib

namespace dbus {

namespace {

bool isSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels `c` when `timeout` passes before done() is called.
class CancelAfter {
 public:
  CancelAfter(GCancellable* c, std::chrono::milliseconds timeout)
      : thread_([this, c, timeout] {
          std::unique_lock lock(mu_);
          // The predicate makes the wait ignore spurious wake-ups. It gives false only when the
          // time has passed and done_ is still unset.
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~CancelAfter() {
    {
      // Setting done_ under the lock keeps the notification from falling between the thread's
      // check of done_ and its wait, which would make join() last the full timeout.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // mutex, condition variable and flag as soon as it starts.
  std::thread thread_;
};

}  // namespace

std::optional<std::string> busAddress(Bus bus) {
  if (bus == Bus::Session) {
    const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (a && *a) return std::string(a);
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    // With XDG_RUNTIME_DIR=/run/user/1000 and a socket there, this gives
    // "unix:path=/run/user/1000/bus".
    if (run && *run && isSocket(std::string(run) + "/bus")) return "unix:path=" + std::string(run) + "/bus";
    return std::nullopt;
  }
  const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (a && *a) return std::string(a);
  if (isSocket("/run/dbus/system_bus_socket")) return std::string("unix:path=/run/dbus/system_bus_socket");
  if (isSocket("/var/run/dbus/system_bus_socket")) return std::string("unix:path=/var/run/dbus/system_bus_socket");
  return std::nullopt;
}

Result<glib::Connection> connect(Bus bus, std::chrono::milliseconds timeout) {
  auto address = busAddress(bus);
  if (!address) return fail(bus == Bus::Session ? "no session bus" : "no system bus", ErrorKind::Unavailable);
  glib::Ptr<GCancellable> cancel(g_cancellable_new());
  glib::ErrorHolder err;
  GDBusConnection* conn = nullptr;
  {
    // The inner scope joins the helper thread before the result is looked at, so a late cancel
    // cannot change the cancellable while it is being examined.
    CancelAfter guard(cancel.get(), timeout);
    conn = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel.get(), err.out());
  }
  if (!conn) {
    std::string what = bus == Bus::Session ? "session bus" : "system bus";
    // Only the guard cancels this object, so its state tells a timeout from other failures.
    if (g_cancellable_is_cancelled(cancel.get()))
      return fail("the " + what + " did not answer in time", ErrorKind::Timeout);
    return fail("could not connect to the " + what + ": " + err.message(), ErrorKind::Unavailable);
  }
  // We end the process ourselves; a closed bus must not.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return glib::Connection(conn);
}

tl::expected<glib::VariantPtr, CallError> call(GDBusConnection* conn, const char* dest, const char* path,
                                               const char* iface, const char* method, GVariant* args,
                                               const GVariantType* replyType, std::chrono::milliseconds timeout,
                                               GUnixFDList** outFds) {
  glib::ErrorHolder err;
  // A floating args is consumed by this call, so callers pass a fresh g_variant_new() and do not
  // unref it. A reply whose type differs from replyType comes back as an error.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn, dest, path, iface, method, args, replyType, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, outFds, nullptr, err.out());
  if (!reply) return tl::unexpected(CallError{err.remoteName(), err.message()});
  return glib::VariantPtr(reply);
}

bool isMissingService(const CallError& e) {
  // Local failures such as a timeout without a D-Bus name have an empty name and give false, so
  // they are not mistaken for an absent service.
  return e.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         e.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         e.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         e.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         e.name == "org.freedesktop.DBus.Error.UnknownInterface";
}

}  // namespace dbus
}  // namespace ambrel
