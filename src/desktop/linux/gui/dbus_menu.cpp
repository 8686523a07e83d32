/*
 * Publishes a fixed tray menu over D-Bus and turns the host's click events back into item ids.
 * exportOn registers the object with methodCall and getProperty as its handlers, and unexport
 * withdraws it. Item queries are answered from the constant table kItems: properties builds the
 * attributes of one item, and layout wraps them into the tree GetLayout returns. Because the table
 * never changes, no handler modifies shared state; clicks leave through onClick_, after the bus
 * reply has been handed over.
 */
#include "desktop/linux/gui/dbus_menu.h"

namespace ambrel::gui {

namespace {

// GDBus checks a call's argument types against this description before methodCall runs, so the
// format strings there rely on it. Change a signature here and its g_variant_get or g_variant_new
// together.
const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

// One row of the menu. label and hint are either both set or both null, since properties passes
// hint on as a string whenever label is present.
struct Entry {
  MenuItem id;
  const char* label;  // nullptr for the separator
  const char* hint;
};
// Table order is the order in which layout lists the items. An id must not be 0, which stands for
// the root of the menu.
const Entry kItems[] = {
    {MenuItem::Open, "Open", "Open the Ambrel Node window"},
    {MenuItem::Inbox, "Inbox", "Messages from your visitors"},
    {MenuItem::About, "About", "Version, updates and your addresses"},
    {MenuItem::Separator, nullptr, nullptr},
    {MenuItem::Quit, "Quit", "Stop serving and exit"},
};
// Stays constant because the layout does; a menu that could change would need a new number for
// each change.
constexpr guint32 kRevision = 1;

// Returns null for an unknown id and also for 0, so callers that accept the root test for 0
// themselves.
const Entry* find(int id) {
  for (const auto& e : kItems)
    if (static_cast<int>(e.id) == id) return &e;
  return nullptr;
}

// The static makes the XML get parsed once, on the first export, and kept for the life of the
// process.
GDBusNodeInfo* menuInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
  return info;
}

}  // namespace

// The registration carries a raw pointer to this object, so it must be gone before the object is.
DbusMenu::~DbusMenu() { unexport(); }

// The result is a floating reference, which the container it is put into takes over; a caller that
// keeps it out of one must sink and release it. An unknown id yields an empty dictionary, not an
// error.
GVariant* DbusMenu::properties(int id) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The root has no row in kItems; this property tells the host that it has children to show.
  if (id == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const Entry* e = find(id)) {
    if (!e->label) {
      g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(e->label));
      // Shown where the host shows item descriptions.
      g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(e->hint));
      g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&b);
}

// Only the root has children, and depth counts the levels still wanted, negative meaning no limit.
// For example, layout(0, 1) calls layout(1, 0) to layout(5, 0) and returns the root with five
// childless items, while layout(0, 0) returns the root alone.
GVariant* DbusMenu::layout(int id, int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (const auto& e : kItems)
      g_variant_builder_add(&children, "v", layout(static_cast<int>(e.id), depth < 0 ? -1 : depth - 1));
  }
  // g_variant_new takes over the floating dictionary and also ends and clears the children
  // builder, so neither is released here.
  return g_variant_new("(i@a{sv}av)", id, properties(id), &children);
}

void DbusMenu::methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  // The pointer is the one exportOn registered, so the object must not move or die while exported.
  // Each branch below answers inv exactly once, as the return functions consume it.
  auto* self = static_cast<DbusMenu*>(data);
  std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    // The list of wanted property names is skipped: the reply carries the full set, whatever the
    // caller asked for.
    g_variant_get(params, "(ii@as)", &parent, &depth, nullptr);
    if (parent != 0 && !find(parent)) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", kRevision, self->layout(parent, depth)));
  } else if (m == "GetGroupProperties") {
    // Unknown ids are left out of the reply without an error: asked for 0, 2 and 9, it answers for
    // 0 and 2.
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai@as)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    while (g_variant_iter_loop(ids, "i", &id))
      if (id == 0 || find(id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // An unknown id gives an empty dictionary here, so it ends in the same "no such property"
    // error as an unknown name.
    GVariant* props = self->properties(id);
    GVariant* v = g_variant_lookup_value(props, name, nullptr);
    // Nothing has taken over the floating dictionary, so it is sunk and dropped here. The
    // looked-up value holds its own reference and survives this.
    g_variant_unref(g_variant_ref_sink(props));
    if (!v) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    // v is not floating, so the tuple adds a reference of its own and ours still has to be
    // released afterwards.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    g_variant_unref(v);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&s@vu)", &id, &event, nullptr, nullptr);
    // Replying first means the host does not wait for whatever the click sets off. Unknown ids and
    // other event types get the same empty reply.
    g_dbus_method_invocation_return_value(inv, nullptr);
    const Entry* e = find(id);
    // The separator has no label and so can never be clicked.
    if (e && e->label && std::string(event) == "clicked") self->onClick_(e->id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    const gchar* event;
    GVariant* data2;
    guint32 ts;
    // Clicks are gathered while the events are read and delivered once the reply is out, in the
    // order they came.
    std::vector<MenuItem> clicked;
    // The loop form frees the previous round's values itself, so data2 must not be released in the
    // body, and leaving the loop early would need extra care.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data2, &ts)) {
      const Entry* e = find(id);
      // Only unknown ids count as errors; a known item with an event other than "clicked" is
      // passed over.
      if (!e) g_variant_builder_add(&errors, "i", id);
      else if (e->label && std::string(event) == "clicked") clicked.push_back(e->id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
    for (auto c : clicked) self->onClick_(c);
  } else if (m == "AboutToShow") {
    // A fixed menu never needs to be fetched again before it is shown.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    // Both lists are empty: no updates needed, and no ids reported as wrong.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                             g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// Serves the interface's own properties, not those of an item, which go through GetProperty in
// methodCall.
GVariant* DbusMenu::getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError** error, gpointer) {
  std::string p = name;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  // GDBus needs the error set whenever null is returned, and sends it to the caller as the reply.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
  return nullptr;
}

bool DbusMenu::exportOn(GDBusConnection* conn, const char* path, std::string* error) {
  static const GDBusInterfaceVTable vtable = {methodCall, getProperty, nullptr, {nullptr}};
  GError* err = nullptr;
  // GDBus delivers calls in the main context that is the thread default here, so the calling
  // thread decides where methodCall and onClick_ run. A result of 0 means failure.
  registration_ = g_dbus_connection_register_object(conn, path, menuInfo()->interfaces[0], &vtable, this, nullptr, &err);
  if (!registration_) {
    if (error) *error = err ? err->message : "could not export the menu";
    if (err) g_error_free(err);
    return false;
  }
  // The extra reference keeps the connection alive until unexport has used it to unregister.
  conn_ = G_DBUS_CONNECTION(g_object_ref(conn));
  return true;
}

// Can be called repeatedly or without an export: both fields are reset, so a second call does
// nothing.
void DbusMenu::unexport() {
  if (conn_ && registration_) g_dbus_connection_unregister_object(conn_, registration_);
  registration_ = 0;
  if (conn_) g_object_unref(conn_);
  conn_ = nullptr;
}

}  // namespace ambrel::gui
