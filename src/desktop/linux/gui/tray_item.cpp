/*
 * Puts the tray icon on the bus and keeps it known to whichever tray host is running. After
 * start() has exported the item and its menu, a name watch drives the rest: each time the watcher
 * appears the item registers again, and the answer arrives later in registered(). State flows the
 * other way by pull: a setter stores the new value and emits a bare signal, and the host then
 * reads the value through getProperty(). The static callbacks get the item as a raw pointer, so
 * the destructor has to detach them.
 */
#include "desktop/linux/gui/tray_item.h"

#include "desktop/linux/gui/icons.h"

namespace ambrel::gui {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// Parsed on the first call and kept for the life of the process, so repeated starts share one
// description.
GDBusNodeInfo* itemInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  return info;
}

}  // namespace

// Takes its own reference on the connection. The menu's callback captures this, so the object must
// stay at one address; it reads cb_ at call time and tolerates an empty handler.
TrayItem::TrayItem(GDBusConnection* conn, std::string busName, Callbacks cb)
    : conn_(G_DBUS_CONNECTION(g_object_ref(conn))),
      busName_(std::move(busName)),
      cb_(std::move(cb)),
      menu_([this](MenuItem m) {
        if (cb_.menu) cb_.menu(m);
      }),
      cancel_(g_cancellable_new()) {}

// Cancels first, so that a registration still in flight ends as cancelled and registered() leaves
// the dead item alone. Zero ids mark steps that start() never reached, which makes this work after
// a failed or partial start too. The connection goes last because the unregistering above it needs
// it.
TrayItem::~TrayItem() {
  g_cancellable_cancel(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
  menu_.unexport();
  g_object_unref(cancel_);
  g_object_unref(conn_);
}

// Draws the icon afresh in each size on every read, with the tone taken from live_ at that moment.
// The result is a floating value that the caller takes over.
GVariant* TrayItem::pixmaps() const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kTrayIconSizes) {
    auto px = drawIcon(size, live_ ? IconTone::Live : IconTone::Idle);
    std::string bytes;
    bytes.reserve(px.size() * 4);
    for (uint32_t p : px) {  // ARGB in network byte order
      // The shifts fix the byte order whatever the machine's own: 0x80FF0010 is stored as 80 FF 00
      // 10.
      bytes += static_cast<char>(p >> 24);
      bytes += static_cast<char>(p >> 16);
      bytes += static_cast<char>(p >> 8);
      bytes += static_cast<char>(p);
    }
    // GLib copies the bytes here, so the buffer may die at the end of this round.
    GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", size, size, data);
  }
  return g_variant_builder_end(&b);
}

GVariant* TrayItem::getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer data) {
  auto* self = static_cast<TrayItem*>(data);
  std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string("ambrelnode");
  if (p == "Title") return g_variant_new_string("Ambrel Node");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return self->pixmaps();
  // The array of pixmaps is built with an explicit element type because an empty array has no
  // element to infer it from. The text goes in the third field.
  if (p == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->tooltip_.c_str(), "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // GDBus needs the error set whenever a getter returns null.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
  return nullptr;
}

void TrayItem::methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                          GDBusMethodInvocation* inv, gpointer data) {
  auto* self = static_cast<TrayItem*>(data);
  std::string m = method;
  // Answers every method with an empty reply before acting, so the host does not wait while the
  // activate handler runs. The reply also uses up the invocation, which must not be touched
  // afterwards.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (m == "Activate" && self->cb_.activate) self->cb_.activate();
  // ContextMenu: hosts draw the menu from the exported one; Scroll and
  // SecondaryActivate do nothing.
}

// A null destination broadcasts the signal to all listeners. A floating args value is consumed by
// the call; null stands for a signal without arguments.
void TrayItem::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(conn_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
}

void TrayItem::registered(GObject* source, GAsyncResult* res, gpointer data) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (reply) g_variant_unref(reply);
  // This check has to come before data is used: the destructor cancels the call, so on
  // cancellation the pointer may already dangle.
  if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);
    return;  // the item is gone
  }
  auto* self = static_cast<TrayItem*>(data);
  if (err) {
    if (self->cb_.log) self->cb_.log(4, "the tray host refused the icon", "error", err->message);
    g_error_free(err);
    return;
  }
  // Logged once per appearance of the watcher, since watcherVanished() clears shown_.
  if (!self->shown_ && self->cb_.log) self->cb_.log(0, "tray icon shown", "", "");
  self->shown_ = true;
}

// Runs for each new owner of the watcher name, so a restarted desktop panel gets the icon back
// without another start().
void TrayItem::watcherAppeared(GDBusConnection* conn, const gchar*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayItem*>(data);
  g_dbus_connection_call(conn, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         self->cancel_, registered, self);
}

// Also called soon after start() when no watcher is running at all. The message is logged at most
// once per item, however often the watcher comes and goes.
void TrayItem::watcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayItem*>(data);
  self->shown_ = false;
  if (!self->saidNoHost_ && self->cb_.log)
    self->cb_.log(0, "no tray host on this desktop; running without a tray icon", "", "");
  self->saidNoHost_ = true;
}

bool TrayItem::start(std::string* error) {
  static const GDBusInterfaceVTable vtable = {methodCall, getProperty, nullptr, {nullptr}};
  GError* err = nullptr;
  // The item and its menu are exported before the watch begins, because a host may read both as
  // soon as it learns of the registration. If the menu export fails, the item stays registered
  // until the destructor removes it.
  registration_ =
      g_dbus_connection_register_object(conn_, kItemPath, itemInfo()->interfaces[0], &vtable, this, nullptr, &err);
  if (!registration_) {
    if (error) *error = err ? err->message : "could not export the tray icon";
    if (err) g_error_free(err);
    return false;
  }
  if (!menu_.exportOn(conn_, kMenuPath, error)) return false;
  watch_ = g_bus_watch_name_on_connection(conn_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, watcherAppeared,
                                          watcherVanished, this, nullptr);
  return true;
}

void TrayItem::setTooltip(const std::string& text) {
  if (text == tooltip_) return;
  // Stored before the signal, because the host answers it by reading the property. An unchanged
  // text returns early and causes no bus traffic.
  tooltip_ = text;
  emit("NewToolTip");
}

void TrayItem::setLive(bool live) {
  live_ = live;
  emit("NewIcon");
}

}  // namespace ambrel::gui
