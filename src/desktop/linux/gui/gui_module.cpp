// The desktop module's entry point: the tray and the settings window on one
// toolkit thread, behind DesktopGui.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "desktop/gui.h"
#include "desktop/linux/dbus.h"
#include "desktop/linux/gui/gtk_thread.h"
#include "desktop/linux/gui/settings_window.h"
#include "desktop/linux/gui/tray_item.h"

namespace ambrel::gui {

namespace {

// Pause between two status rounds of the tray, and so the longest a change goes unnoticed apart
// from the time the query takes.
constexpr auto kStatusEvery = std::chrono::seconds(4);

class Gui final : public DesktopGui {
 public:
  // Copies the host callbacks first, then builds the window from the member copy, not from the
  // caller's object.
  explicit Gui(const GuiHost& host) : host_(host), window_(host_) {}
  ~Gui() override {
    // GTK widgets belong to the toolkit thread, so the window is taken down there while the loop
    // still runs.
    gtk_.run([this] { window_.close(); });
  }

  bool start(std::string* error) { return gtk_.start(error); }

  // Blocks until the window closes, but only for the call that made it; a call that merely raised
  // an existing window returns at once. It must not be called on the toolkit thread, where the
  // wait would stop the loop that closes the window.
  Status openWindow(const std::string& url) override {
    bool created = false, made = false;
    uint64_t generation = 0;
    std::string error;
    gtk_.run([&] { made = window_.showOrRaise(url, &created, &generation, &error); });
    if (!made) return fail("WebKitGTK window not available: " + error, ErrorKind::Unavailable);
    if (created) window_.waitClosed(generation);
    return ok();
  }

  bool windowOpen() const override { return window_.isOpen(); }
  void closeWindow() override {
    gtk_.run([this] { window_.close(); });
  }

  TrayOutcome runTray(std::stop_token stop, const TrayRequest& request) override;

  Result<std::string> pickFolder(const std::string& start) override {
    // This stands as the answer when the dialog is cancelled or dismissed, since nothing below
    // overwrites it then.
    Result<std::string> result = fail("no folder chosen", ErrorKind::NoFolderChosen);
    gtk_.run([&] {
      // Without an open window the dialog has no parent and stands alone.
      GtkWindow* parent = window_.isOpen() ? window_.window() : nullptr;
      GtkWidget* dialog = gtk_file_chooser_dialog_new("Choose the folder to publish", parent,
                                                      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
      if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
      // gtk_dialog_run spins a nested main loop, so work posted meanwhile, such as tray updates,
      // still runs while the owner chooses.
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        if (path) {
          result = std::string(path);
          g_free(path);
        } else {
          result = fail("the chosen folder has no file-system path");
        }
      }
      gtk_widget_destroy(dialog);
    });
    return result;
  }

 private:
  void log(int level, const std::string& msg, const std::string& key = "", const std::string& value = "") {
    if (!host_.log) return;
    if (key.empty())
      host_.log(level, msg, {});
    else
      host_.log(level, msg, {{key, value}});
  }
  // On the toolkit thread: the window, opened from the tray.
  void showFromTray(const std::string& url) {
    // created and generation are dropped on purpose: waiting for the window to close would block
    // the thread this runs on.
    bool created = false;
    uint64_t generation = 0;
    std::string error;
    if (!window_.showOrRaise(url, &created, &generation, &error))
      log(4, "could not open the settings page", "error", error);
  }

  // Order matters: host_ must exist before window_ is built from it, and since members die in
  // reverse, the toolkit thread in gtk_ outlives window_.
  GuiHost host_;
  GtkThread gtk_;
  SettingsWindow window_;
};

// Shows the tray icon and blocks until Quit is chosen or stop is requested. The waiting happens on
// the calling thread, which therefore cannot be the toolkit thread. The callbacks refer to locals
// of this call, so the item is destroyed before it returns.
TrayOutcome Gui::runTray(std::stop_token stop, const TrayRequest& request) {
  auto conn = dbus::connect(dbus::Bus::Session);
  if (!conn) {
    log(0, "no tray: the desktop has no session bus", "reason", conn.error().message());
    return TrayOutcome::NoTray;
  }
  // Gives each tray of the process its own name: with process id 4321 the first ends in -4321-1
  // and the next in -4321-2.
  static std::atomic<int> items{0};
  std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++items);
  auto owned = dbus::call(conn->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                          G_VARIANT_TYPE("(u)"));
  if (!owned) {
    log(0, "no tray: the session bus refused the icon's name", "reason", owned.error().message);
    return TrayOutcome::NoTray;
  }

  std::mutex mu;
  std::condition_variable_any cv;
  bool quit = false;
  std::unique_ptr<TrayItem> item;
  std::string error;
  TrayItem::Callbacks cb;
  cb.activate = [this, url = request.url] { showFromTray(url); };
  cb.menu = [&, this](MenuItem m) {
    switch (m) {
      case MenuItem::Open:
        showFromTray(request.url);
        break;
      case MenuItem::Inbox:
        // The request is made before the window is shown or refreshed, so that it is already in
        // place when the page loads.
        if (request.requestInbox) request.requestInbox();
        showFromTray(request.url);
        break;
      case MenuItem::About:
        if (request.requestAbout) request.requestAbout();
        showFromTray(request.url);
        break;
      case MenuItem::Quit: {
        // quit is shared with the thread waiting below; setting it under the lock keeps that
        // thread from missing the wake-up between its check and its sleep.
        std::lock_guard lock(mu);
        quit = true;
        cv.notify_all();
        break;
      }
      default:
        break;
    }
  };
  cb.log = [this](int level, const std::string& msg, const std::string& k, const std::string& v) {
    log(level, msg, k, v);
  };
  bool started = false;
  // The item is created, started and later reset on the toolkit thread. One that fails to start is
  // destroyed there as well.
  gtk_.run([&] {
    item = std::make_unique<TrayItem>(conn->get(), name, cb);
    started = item->start(&error);
    if (!started) item.reset();
  });
  if (!started) {
    log(4, "no tray: the icon could not be exported", "error", error);
    return TrayOutcome::NoTray;
  }

  // The status task: at once, then every 4 seconds.
  std::jthread status([&](std::stop_token own) {
    // The icon is set in the first round and then only when the live state flips: idle, idle, live
    // sets it in rounds one and three. The tooltip is set every round.
    bool first = true, wasLive = false;
    std::mutex m;
    std::condition_variable_any wake;
    while (!own.stop_requested()) {
      // The status is queried on this thread, so a slow answer does not hold up the user
      // interface.
      TrayStatus s = request.status ? request.status() : TrayStatus{};
      bool live = trayLive(s);
      bool iconChange = first || live != wasLive;
      std::string tip = trayTooltip(s);
      gtk_.post([&item, tip, live, iconChange] {
        // item outlives this task: it is reset only after the task is joined.
        if (!item) return;
        if (iconChange) item->setLive(live);
        item->setTooltip(tip);
      });
      first = false;
      wasLive = live;
      std::unique_lock lock(m);
      // The predicate is never true, so this ends only when the time is up or a stop is requested;
      // the stop token cuts the pause short.
      wake.wait_for(lock, own, kStatusEvery, [] { return false; });
    }
  });

  {
    std::unique_lock lock(mu);
    // Wakes for Quit from the menu or for the caller's stop token, whichever comes first.
    cv.wait(lock, stop, [&] { return quit; });
  }
  status.request_stop();
  // After the join no further update can be posted, and those already queued run ahead of the
  // reset below.
  status.join();
  gtk_.run([&] { item.reset(); });
  // If Quit and the stop token coincide, Quit wins and the host's stop callback is still called.
  if (quit && request.stop) request.stop();
  return quit ? TrayOutcome::Quit : TrayOutcome::Ended;
}

}  // namespace

}  // namespace ambrel::gui

// C linkage keeps the symbol name unmangled and the visibility attribute exports it, so the entry
// point can be looked up by name.
extern "C" __attribute__((visibility("default"))) ambrel::DesktopGui* ambrel_desktop_gui_create_v1(
    const ambrel::GuiHost* host, std::string* error) {
  // The host structure is copied, so the pointer must be valid only during this call, but it must
  // not be null.
  auto gui = std::make_unique<ambrel::gui::Gui>(*host);
  if (!gui->start(error)) return nullptr;
  // Ownership passes to the caller.
  return gui.release();
}
