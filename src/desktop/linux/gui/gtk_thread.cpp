/*
 * Runs GTK's main loop on a thread of its own and hands it work from other threads. start waits
 * until GTK has opened the display; post queues a function on the loop, and run queues one and
 * waits for it.
 */
#include "desktop/linux/gui/gtk_thread.h"

#include <future>

#include <gtk/gtk.h>

namespace ambrel::gui {

namespace {

gboolean runPosted(gpointer data) {
  auto* f = static_cast<std::function<void()>*>(data);
  // The caller is GLib's C code, which an exception must not unwind through.
  try {
    (*f)();
  } catch (...) {
  }
  delete f;
  return G_SOURCE_REMOVE;
}

}  // namespace

bool GtkThread::start(std::string* error) {
  std::promise<std::string> ready;
  auto result = ready.get_future();
  thread_ = std::thread([this, &ready] {
    id_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      ready.set_value("the display could not be opened");
      return;
    }
    ready.set_value("");
    gtk_main();
  });
  std::string why = result.get();
  if (!why.empty()) {
    thread_.join();
    if (error) *error = why;
    return false;
  }
  running_ = true;
  return true;
}

GtkThread::~GtkThread() {
  if (running_) {
    post([] { gtk_main_quit(); });
    thread_.join();
  }
}

void GtkThread::post(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(f)), nullptr);
}

void GtkThread::run(const std::function<void()>& f) {
  // Waiting here would block the very loop that has to run f.
  if (onThread()) {
    f();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    f();
    done.set_value();
  });
  finished.wait();
}

}  // namespace ambrel::gui
