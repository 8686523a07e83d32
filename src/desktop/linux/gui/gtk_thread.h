// The one toolkit thread of the module: GTK is set up and its main loop runs
// there; everything that touches the tray's bus objects or the window is
// posted to it.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ambrel::gui {

class GtkThread {
 public:
  GtkThread() = default;
  ~GtkThread();
  // Starts the thread and waits for GTK to open the display; false with
  // *error when it cannot.
  bool start(std::string* error);
  // Runs f on the toolkit thread later.
  void post(std::function<void()> f);
  // Runs f on the toolkit thread and waits for it (at once when called there).
  void run(const std::function<void()>& f);
  bool onThread() const { return std::this_thread::get_id() == id_; }

 private:
  std::thread thread_;
  std::thread::id id_;
  bool running_ = false;
};

}  // namespace ambrel::gui
