// The key backup in the Secret Service (GNOME Keyring, KWallet and others) via
// libsecret. Every call runs with a cancellable that a watchdog cancels after
// a short time, so a session bus without a working Secret Service (or one that
// waits for a prompt nobody can answer) never stalls the program.
#include "identity/key_backup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace ambrel {

namespace {

constexpr auto kCallLimit = std::chrono::seconds(5);

// Once a call timed out, the service is taken as absent for the rest of the run.
std::atomic<bool> serviceStalled{false};

const SecretSchema* schema() {
  static const SecretSchema s = {
      "net.ambrel.Node.KeyBackup",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

constexpr const char* kUser = "Ambrel Node";

// GLib ends the whole process when its shared session bus connection closes;
// a node must not quit because the desktop session's bus went away. libsecret
// uses that same shared connection, so switch the behaviour off before it.
// Gives false when the bus cannot be reached at all (then there is no store).
bool keepProcessOnBusLoss(GCancellable* c) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, c, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return true;
}

// No Secret Service on this bus: nothing can have been stored through it.
bool serviceAbsent(const GError* err) {
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Runs f(cancellable) and cancels it when it takes longer than the limit.
template <class F>
auto withTimeLimit(F f) {
  GCancellable* c = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, kCallLimit, [&] { return finished; })) g_cancellable_cancel(c);
  });
  bool reachable = keepProcessOnBusLoss(c);
  auto r = f(c, reachable);
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(c);
  return r;
}

Error fromGError(GError* err) {
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    serviceStalled = true;
    return Error("the Secret Service did not answer in time", ErrorKind::Timeout);
  }
  return Error(std::string("secret service: ") + (err->message ? err->message : "unknown error"),
               ErrorKind::Unavailable);
}

class SecretKeyStore final : public KeyStore {
 public:
  Result<std::string> read(const std::string& target) override {
    if (serviceStalled) return fail("the Secret Service did not answer earlier", ErrorKind::Unavailable);
    return withTimeLimit([&](GCancellable* c, bool reachable) -> Result<std::string> {
      if (!reachable && !g_cancellable_is_cancelled(c)) return fail("no session bus", ErrorKind::NotExist);
      GError* err = nullptr;
      gchar* pw = secret_password_lookup_sync(schema(), c, &err, "target", target.c_str(), nullptr);
      if (err) {
        Error e = fromGError(err);
        g_error_free(err);
        if (pw) secret_password_free(pw);
        return fail(e);
      }
      if (!pw) return fail("credential not found", ErrorKind::NotExist);
      std::string out(pw);
      secret_password_free(pw);  // wipes the memory
      return out;
    });
  }

  Status write(const std::string& target, std::string_view blob) override {
    if (serviceStalled) return fail("the Secret Service did not answer earlier", ErrorKind::Unavailable);
    std::string text(blob);
    return withTimeLimit([&](GCancellable* c, bool reachable) -> Status {
      if (!reachable && !g_cancellable_is_cancelled(c)) return fail("no session bus", ErrorKind::Unavailable);
      GError* err = nullptr;
      gboolean done = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), text.c_str(), c,
                                                 &err, "target", target.c_str(), "user", kUser, nullptr);
      if (err) {
        Error e = fromGError(err);
        g_error_free(err);
        return fail(e);
      }
      if (!done) return fail("secret service refused to store the key", ErrorKind::Unavailable);
      return ok();
    });
  }

  Status remove(const std::string& target) override {
    if (serviceStalled) return fail("the Secret Service did not answer earlier", ErrorKind::Unavailable);
    return withTimeLimit([&](GCancellable* c, bool reachable) -> Status {
      if (!reachable && !g_cancellable_is_cancelled(c)) return ok();
      GError* err = nullptr;
      secret_password_clear_sync(schema(), c, &err, "target", target.c_str(), nullptr);
      if (err && serviceAbsent(err)) {
        g_error_free(err);
        return ok();
      }
      if (err) {
        Error e = fromGError(err);
        g_error_free(err);
        return fail(e);
      }
      return ok();  // nothing to remove is success
    });
  }
};

}  // namespace

std::shared_ptr<KeyStore> systemKeyStore() {
  // Without a session bus address GLib would try to start a bus of its own
  // (X11 autolaunch), which may hang on a headless system: no store then.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus || serviceStalled) return nullKeyStore();
  return std::make_shared<SecretKeyStore>();
}

}  // namespace ambrel
