// The tray icon as a StatusNotifierItem of our own on the session bus,
// registered with the desktop's StatusNotifierWatcher whenever one is there.
// Lives on the toolkit thread: every method is called there, and its bus
// objects answer there.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "desktop/linux/gui/dbus_menu.h"

namespace ambrel::gui {

class TrayItem {
 public:
  struct Callbacks {
    std::function<void()> activate;                  // left click
    std::function<void(MenuItem)> menu;              // a menu item chosen
    std::function<void(int level, const std::string& msg, const std::string& key, const std::string& value)> log;
  };
  TrayItem(GDBusConnection* conn, std::string busName, Callbacks cb);
  ~TrayItem();

  // Exports the item and its menu and starts watching for a watcher.
  bool start(std::string* error);
  void setTooltip(const std::string& text);
  void setLive(bool live);

 private:
  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         GDBusMethodInvocation*, gpointer);
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer);
  static void watcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer);
  static void watcherVanished(GDBusConnection*, const gchar*, gpointer);
  static void registered(GObject*, GAsyncResult*, gpointer);
  void emit(const char* signal, GVariant* args = nullptr);
  GVariant* pixmaps() const;

  GDBusConnection* conn_;
  std::string busName_;
  Callbacks cb_;
  DbusMenu menu_;
  guint registration_ = 0;
  guint watch_ = 0;
  std::string tooltip_ = "Ambrel Node";
  bool live_ = false;
  bool shown_ = false;
  bool saidNoHost_ = false;
  GCancellable* cancel_ = nullptr;
};

}  // namespace ambrel::gui
