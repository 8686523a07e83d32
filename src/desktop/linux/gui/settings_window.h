// The settings page in a window of its own (WebKitGTK). At most one exists;
// everything here runs on the toolkit thread except waitClosed().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop/gui.h"

namespace ambrel::gui {

class SettingsWindow {
 public:
  explicit SettingsWindow(const GuiHost& host) : host_(host) {}
  ~SettingsWindow();

  // Makes the window at url, or raises the open one and runs the page's
  // refresh(). *generation names the window shown; *created tells which.
  bool showOrRaise(const std::string& url, bool* created, uint64_t* generation, std::string* error);
  bool isOpen() const { return open_.load(); }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  // Any thread: returns once window `generation` has closed.
  void waitClosed(uint64_t generation);
  // Closes the window if open.
  void close();

 private:
  static void onDestroy(GtkWidget*, gpointer);
  static gboolean onTrack(gpointer);
  static gboolean onReleaseEngine(gpointer);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  // Links: the page's own origin loads here, web and e-mail links open
  // outside, the rest is dropped (link_policy.h).
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  void restorePlacement();
  void track();
  void log(int level, const std::string& msg, const std::string& key = "", const std::string& value = "");

  const GuiHost& host_;
  std::string pageOrigin_;  // of the page the window was made for
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // while a window is open
  guint tracker_ = 0;
  guint release_ = 0;  // the pending release of the engine after a close
  std::atomic<bool> open_{false};
  WindowPlacement lastWritten_{};
  WindowPlacement normal_{};
  bool saidWayland_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t made_ = 0;    // generations made
  uint64_t closed_ = 0;  // generations closed
};

}  // namespace ambrel::gui
