/*
 * Runs the settings window: a GTK window around a WebKit view, made on demand and discarded when
 * closed. showOrRaise builds it or raises the existing one, a timer saves its placement, and
 * onDecidePolicy routes its links. Closing by either the user or close() ends in onDestroy, which
 * clears the state, wakes waitClosed and queues the release of the web engine. Widget work belongs
 * on the toolkit thread; waitClosed belongs on another, with mu_ guarding the counters they share.
 */
#include "desktop/linux/gui/settings_window.h"

#include <cstring>
#include <malloc.h>

#include <webkit2/webkit2.h>

#include "desktop/linux/gui/icons.h"
#include "desktop/linux/gui/link_policy.h"

namespace ambrel::gui {

namespace {

// Comparing the type's name avoids depending on GDK's Wayland headers.
bool isWayland(GdkDisplay* d) { return d && std::strcmp(G_OBJECT_TYPE_NAME(d), "GdkWaylandDisplay") == 0; }

// A display may have no primary monitor; the first one is used then, and the result can still be
// null.
GdkMonitor* mainMonitor(GdkDisplay* d) {
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  return m ? m : gdk_display_get_monitor(d, 0);
}

// The caller owns both the list and the pixbufs in it.
GList* windowIcons() {
  GList* icons = nullptr;
  for (int size : kAppIconSizes) {
    auto px = drawIcon(size, IconTone::Live);
    // The pixbuf uses this buffer without copying it and frees it through the callback below, so
    // it must not be freed here.
    auto* bytes = static_cast<guchar*>(g_malloc(px.size() * 4));
    for (size_t i = 0; i < px.size(); ++i) {  // RGBA for GdkPixbuf
      // Reorders 0xAARRGGBB into bytes: 0xFFBFAEFF becomes BF, AE, FF, FF.
      bytes[i * 4] = static_cast<guchar>(px[i] >> 16);
      bytes[i * 4 + 1] = static_cast<guchar>(px[i] >> 8);
      bytes[i * 4 + 2] = static_cast<guchar>(px[i]);
      bytes[i * 4 + 3] = static_cast<guchar>(px[i] >> 24);
    }
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                             [](guchar* p, gpointer) { g_free(p); }, nullptr);
    icons = g_list_append(icons, pb);
  }
  return icons;
}

// Hands a web or e-mail address to the desktop's opener (xdg-open), which
// starts the owner's browser or mail program; nothing is waited for.
bool openOutside(const std::string& url, std::string* error) {
  // The address travels as a single argument with no shell in between, so characters such as &
  // need no quoting.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  bool ok = g_spawn_async(nullptr, argv, nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, &err);
  if (!ok && err) *error = err->message;
  if (err) g_error_free(err);
  return ok;
}

}  // namespace

SettingsWindow::~SettingsWindow() {
  // Closing can queue the idle release, so the source is removed only after it; otherwise the
  // callback would run on a destroyed object.
  close();
  if (release_) g_source_remove(release_);
}

void SettingsWindow::log(int level, const std::string& msg, const std::string& key, const std::string& value) {
  if (!host_.log) return;
  if (key.empty())
    host_.log(level, msg, {});
  else
    host_.log(level, msg, {{key, value}});
}

// Call on the toolkit thread. On success generation names the window now showing, which waitClosed
// accepts; created tells whether this call made it.
bool SettingsWindow::showOrRaise(const std::string& url, bool* created, uint64_t* generation, std::string* error) {
  *created = false;
  // An open window keeps its page: url is not loaded again, the page's own refresh() is run
  // instead.
  if (window_) {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), "refresh()", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    std::lock_guard lock(mu_);
    *generation = made_;
    return true;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display) {
    *error = "no display";
    return false;
  }
  // Stays all zero without a monitor, so defaultWindowSize has to cope with that.
  GdkRectangle work{0, 0, 0, 0};
  if (GdkMonitor* m = mainMonitor(display)) gdk_monitor_get_workarea(m, &work);
  ScreenRect size = defaultWindowSize(work.width, work.height);

  // A context of our own: the library's default one is torn down by an
  // exit handler on whatever thread ends the process, which WebKit refuses.
  if (!context_) context_ = webkit_web_context_new();
  view_ = webkit_web_view_new_with_context(context_);
  if (!view_) {
    *error = "WebKitGTK could not make a web view";
    return false;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Ambrel Node");
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  GList* icons = windowIcons();
  gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
  // GTK holds its own references to the icons, so ours are dropped along with the list.
  g_list_free_full(icons, g_object_unref);
  gtk_container_add(GTK_CONTAINER(window_), view_);
  // The handlers receive a bare pointer to this object, which must therefore outlive the window.
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  // Must be set before the load starts: the first navigation already passes through
  // onDecidePolicy, and without a matching origin the page would go to the outside browser.
  pageOrigin_ = webOrigin(url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  lastWritten_ = {};
  normal_ = {};
  // Done before the window is shown, so that it appears in its place instead of jumping there.
  restorePlacement();
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(view_);
  open_ = true;
  // Placement is polled twice a second; onDestroy removes the timer.
  tracker_ = g_timeout_add(500, onTrack, this);
  {
    std::lock_guard lock(mu_);
    *generation = ++made_;
  }
  *created = true;
  return true;
}

// Without a saved placement the size and centring set by showOrRaise remain.
void SettingsWindow::restorePlacement() {
  if (!host_.loadPlacement) return;
  auto saved = host_.loadPlacement();
  if (!saved) return;
  GdkDisplay* display = gdk_display_get_default();
  if (isWayland(display)) {
    // A window cannot place itself there: its size and state only.
    if (!saidWayland_) log(0, "on Wayland the settings window restores its size and maximised state only");
    saidWayland_ = true;
    gtk_window_set_default_size(GTK_WINDOW(window_), saved->width(), saved->height());
    if (saved->Maximized) gtk_window_maximize(GTK_WINDOW(window_));
    return;
  }
  std::vector<ScreenRect> monitors;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    monitors.push_back({g.x, g.y, g.width, g.height});
  }
  // Guards against a monitor layout that has changed since the save: a rejected rectangle leaves
  // the window centred at its default size.
  if (!touchesMonitor(*saved, monitors)) return;
  // Switches off the centring requested earlier, which would compete with the move below.
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_NONE);
  gtk_window_set_default_size(GTK_WINDOW(window_), saved->width(), saved->height());
  gtk_window_move(GTK_WINDOW(window_), saved->Left, saved->Top);
  // The normal size is set first, so that leaving the maximised state returns to it.
  if (saved->Maximized) gtk_window_maximize(GTK_WINDOW(window_));
}

void SettingsWindow::track() {
  if (!window_ || !host_.savePlacement) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  // There is no GDK window until the widget is realised, and so no state to read.
  if (!gw) return;
  GdkWindowState state = gdk_window_get_state(gw);
  bool maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // While maximised or minimised, normal_ keeps what the last normal sample put there, so the
  // saved rectangle is not the full-screen one.
  if (!maximized && !(state & GDK_WINDOW_STATE_ICONIFIED)) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // Stored as edges, not as a size: position 100, 50 with size 800 by 600 becomes 100, 50, 900,
    // 650.
    normal_ = {x, y, x + w, y + h, false};
  }
  WindowPlacement now = normal_;
  now.Maximized = maximized;
  // Saves only on a change, so a window at rest causes no writes.
  if (now == lastWritten_) return;
  lastWritten_ = now;
  host_.savePlacement(now);
}

gboolean SettingsWindow::onTrack(gpointer data) {
  static_cast<SettingsWindow*>(data)->track();
  return G_SOURCE_CONTINUE;
}

void SettingsWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED && self->host_.pageShown) self->host_.pageShown();
}

// Returning TRUE tells WebKit that the decision has been made here; FALSE leaves it to the default
// handling.
gboolean SettingsWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A missing address becomes an empty string, which decideLink drops.
  std::string target = uri ? uri : "";
  switch (decideLink(self->pageOrigin_, target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case LinkAction::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case LinkAction::OpenOutside: {
      webkit_policy_decision_ignore(decision);
      std::string error;
      if (!openOutside(target, &error)) self->log(4, "could not open the link", "error", error);
      return TRUE;
    }
    case LinkAction::Drop:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs inside the widget's destruction, so the pointers are cleared here and not used again. The
// timer goes too, as it would otherwise keep firing without a window.
void SettingsWindow::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (self->tracker_) g_source_remove(self->tracker_);
  self->tracker_ = 0;
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->open_ = false;
  {
    // Closing is recorded under the lock, so a waiter cannot check the count and then miss the
    // wake-up.
    std::lock_guard lock(self->mu_);
    self->closed_ = self->made_;
  }
  self->cv_.notify_all();
  // The page's engine goes with its window, so a closed window gives its
  // memory back; the next opening makes a new one.
  if (!self->release_) self->release_ = g_idle_add(onReleaseEngine, self);
}

// Runs from the idle queue, once the destruction has finished. If a new window was opened in the
// meantime, it uses the context, which is then kept.
gboolean SettingsWindow::onReleaseEngine(gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  // Cleared because this source ends on return; a stale id would make the destructor remove a
  // source that no longer exists.
  self->release_ = 0;
  if (!self->window_ && self->context_) {
    g_object_unref(self->context_);
    self->context_ = nullptr;
    // Asks glibc to return freed heap memory to the system, which it may otherwise hold on to.
    malloc_trim(0);
  }
  return G_SOURCE_REMOVE;
}

// Destroying the widget runs onDestroy before returning, which nulls window_, so a second call
// does nothing.
void SettingsWindow::close() {
  if (window_) gtk_widget_destroy(window_);
}

void SettingsWindow::waitClosed(uint64_t generation) {
  std::unique_lock lock(mu_);
  // Comparing with >= lets a late waiter through: if window 1 has closed and window 2 is already
  // open, closed_ is 1 and waitClosed(1) returns at once.
  cv_.wait(lock, [&] { return closed_ >= generation; });
}

}  // namespace ambrel::gui
