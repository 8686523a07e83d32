// The folder chooser of the XDG desktop portal: FileChooser.OpenFile in
// directory mode, answered by a Response signal on a request object.
#include <sys/stat.h>

#include <cstring>

#include "base/crypto.h"
#include "desktop/linux/dbus.h"
#include "desktop/linux/linux_parts.h"

namespace ambrel::linux_desktop {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";

struct Wait {
  bool done = false;
  bool portalGone = false;
  guint32 response = 2;
  std::string uri;
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* w = static_cast<Wait*>(data);
  if (w->done || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &w->response, &results);
  const gchar** uris = nullptr;
  if (results && g_variant_lookup(results, "uris", "^a&s", &uris)) {
    if (uris && uris[0]) w->uri = uris[0];
    g_free(uris);
  }
  if (results) g_variant_unref(results);
  w->done = true;
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    gpointer data) {
  auto* w = static_cast<Wait*>(data);
  const gchar *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
  if (name && std::strcmp(name, kPortal) == 0 && newOwner && !*newOwner) {
    w->portalGone = true;
    w->done = true;
  }
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* w = static_cast<Wait*>(data);
  w->portalGone = true;
  w->done = true;
}

// The request object the portal will use: derived from our unique name and token.
std::string requestPath(GDBusConnection* conn, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(conn);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Pushes a fresh main context as this thread's default for the scope:
// signal callbacks subscribed inside it run only while we iterate it.
class ScopedContext {
 public:
  ScopedContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~ScopedContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

}  // namespace

Result<std::string> portalPickFolder(const std::string& start) {
  ScopedContext mainContext;
  // Held until the answer is in: a connection nobody holds closes and takes
  // its subscriptions with it.
  auto conn = dbus::connect(dbus::Bus::Session);
  if (!conn) return fail(conn.error().wrap("the folder chooser is not available on this system"));
  GDBusConnection* c = conn->get();
  Wait wait;
  std::string token = "ambrel" + randomHex(8);
  std::string path = requestPath(c, token);
  // Subscribed before the call: the bus handles our match rule before the
  // call, so no answer can slip past.
  guint sub = g_dbus_connection_signal_subscribe(c, kPortal, "org.freedesktop.portal.Request", "Response",
                                                 path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse,
                                                 &wait, nullptr);
  guint ownerSub = g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                      "NameOwnerChanged", "/org/freedesktop/DBus", kPortal,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, &wait, nullptr);
  gulong closedId = g_signal_connect(c, "closed", G_CALLBACK(onClosed), &wait);
  auto cleanup = [&] {
    g_signal_handler_disconnect(c, closedId);
    g_dbus_connection_signal_unsubscribe(c, sub);
    g_dbus_connection_signal_unsubscribe(c, ownerSub);
    // Drain what the subscriptions left queued on our context.
    while (g_main_context_iteration(mainContext.get(), FALSE)) {
    }
  };

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "directory", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (isFolder(start))
    g_variant_builder_add(&opts, "{sv}", "current_folder", g_variant_new_bytestring(start.c_str()));
  auto reply = dbus::call(c, kPortal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                          "OpenFile", g_variant_new("(ssa{sv})", "", "Choose the folder to publish", &opts),
                          G_VARIANT_TYPE("(o)"));
  if (!reply) {
    cleanup();
    if (dbus::isMissingService(reply.error()))
      return fail("the folder chooser is not available on this system: no desktop portal", ErrorKind::Unavailable);
    return fail("the folder dialog failed: " + reply.error().message);
  }
  const gchar* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);
  if (handle && path != handle) {
    // An older portal picks its own path: listen there instead.
    g_dbus_connection_signal_unsubscribe(c, sub);
    sub = g_dbus_connection_signal_subscribe(c, kPortal, "org.freedesktop.portal.Request", "Response", handle,
                                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &wait, nullptr);
  }
  while (!wait.done) g_main_context_iteration(mainContext.get(), TRUE);
  cleanup();

  if (wait.portalGone && wait.uri.empty() && wait.response != 1)
    return fail("the folder dialog failed: the desktop portal went away");
  if (wait.response == 1) return fail("no folder chosen", ErrorKind::NoFolderChosen);
  if (wait.response != 0) return fail("the folder dialog failed");
  if (wait.uri.empty()) return fail("the folder dialog returned nothing");
  gchar* file = g_filename_from_uri(wait.uri.c_str(), nullptr, nullptr);
  if (!file) return fail("the chosen folder has no file-system path");
  std::string chosen = file;
  g_free(file);
  return chosen;
}

}  // namespace ambrel::linux_desktop
