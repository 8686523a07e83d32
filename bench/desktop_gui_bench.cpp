// The tray and the settings window: time from the tray's Activate to the
// page's first drawn state, and this process's resident memory before the
// tray, with it, with the window open and after the window closes (WebKit's
// helper processes counted apart). Run by bench/desktop_gui_bench.sh, which
// provides the display, the session bus and a tray host.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "desktop/gui.h"

using namespace std::chrono;
using namespace ambrel;

namespace {

long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

long rssKiB(int pid) { return statusKiB(pid, "VmRSS"); }

// The process's own heap and other private memory; the rest of its resident
// memory is library code and other file pages the kernel can drop and share.
long anonKiB() { return statusKiB(::getpid(), "RssAnon"); }

// Resident memory of this process's WebKit helpers (children named WebKit*).
long helpersKiB() {
  long sum = 0;
  std::string self = std::to_string(::getpid());
  FILE* p = ::popen(("ps -o pid=,comm= --ppid " + self).c_str(), "r");
  if (!p) return 0;
  int pid;
  char comm[64];
  while (std::fscanf(p, "%d %63s", &pid, comm) == 2)
    if (std::string(comm).rfind("WebKit", 0) == 0) sum += rssKiB(pid);
  ::pclose(p);
  return sum;
}

std::string itemName(GDBusConnection* c) {
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "ListNames", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::string found;
  if (!r) return found;
  GVariantIter* it;
  const gchar* n;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_loop(it, "&s", &n))
    if (std::string(n).rfind("org.kde.StatusNotifierItem-", 0) == 0) found = n;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: desktop_gui_bench MODULE URL\n");
    return 2;
  }
  std::mutex mu;
  std::condition_variable cv;
  int shown = 0;
  auto mark = [&] {
    std::lock_guard lock(mu);
    ++shown;
    cv.notify_all();
  };
  long before = rssKiB(::getpid());
  auto gui = loadDesktopGui(Logger(), "", argv[1], mark);
  if (!gui) {
    std::fprintf(stderr, "no module: %s\n", gui.error().message().c_str());
    return 1;
  }
  auto [ctx, cancel] = Context::withCancel(Context::background());
  TrayRequest req;
  req.url = argv[2];
  req.status = [] { return TrayStatus{.Published = true, .Connected = true, .Visits = 1}; };
  std::thread tray([&, ctx = ctx] { RunTray(gui->get(), ctx, req, Logger()); });

  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::string name;
  for (int i = 0; i < 200 && name.empty(); ++i) {
    name = itemName(c);
    if (name.empty()) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  long withTray = rssKiB(::getpid()), withTrayAnon = anonKiB();

  for (int round = 1; round <= 3; ++round) {
    auto t0 = steady_clock::now();
    g_dbus_connection_call_sync(c, name.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 30s, [&] { return shown >= round; });
    }
    auto took = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    std::this_thread::sleep_for(1s);
    long open = rssKiB(::getpid()), openAnon = anonKiB(), helpers = helpersKiB();
    gui->get()->gui().closeWindow();
    std::this_thread::sleep_for(2s);
    long closed = rssKiB(::getpid()), closedAnon = anonKiB();
    std::printf("round %d: Activate to page drawn %lld ms; RSS window open %ld KiB (private %ld; WebKit helpers "
                "%ld KiB), after close %ld KiB (private %ld)\n",
                round, static_cast<long long>(took), open, openAnon, helpers, closed, closedAnon);
  }
  std::printf("RSS before the module %ld KiB, with the tray %ld KiB (private %ld)\n", before, withTray, withTrayAnon);
  cancel();
  tray.join();
  g_object_unref(c);
  return 0;
}
