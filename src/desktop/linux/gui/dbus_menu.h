// The tray's menu as com.canonical.dbusmenu: a fixed list of items whose
// clicks come back as item ids.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace ambrel::gui {

enum class MenuItem { Open = 1, Inbox = 2, About = 3, Separator = 4, Quit = 5 };

class DbusMenu {
 public:
  explicit DbusMenu(std::function<void(MenuItem)> onClick) : onClick_(std::move(onClick)) {}
  ~DbusMenu();
  // Exports the menu at `path` (on the thread whose context handles calls).
  bool exportOn(GDBusConnection* conn, const char* path, std::string* error);
  void unexport();

 private:
  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         GDBusMethodInvocation*, gpointer);
  static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                               gpointer);
  GVariant* layout(int id, int depth) const;
  GVariant* properties(int id) const;

  std::function<void(MenuItem)> onClick_;
  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
};

}  // namespace ambrel::gui
