/*
 * Carries news of a visitor's message to the desktop without making the caller wait for the bus.
 * The throttle and the owner's name are closures that keep their state behind a shared pointer.
 * The bus notifier clips the texts and puts them in a bounded queue, and one worker thread takes
 * them out and makes the blocking D-Bus calls. One mutex guards the queue and its two flags, and
 * one condition variable wakes both the worker and flush().
 */
#include "inbox/notify.h"

#include <gio/gio.h>

#include <cstdlib>

#include "inbox/text.h"

namespace ambrel {

std::function<void(const std::string&, const std::string&)> NotifyThrottle(
    std::chrono::steady_clock::duration gap, std::function<void(const std::string&, const std::string&)> notify,
    MonoClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  struct State {
    std::mutex mu;
    bool any = false;
    std::chrono::steady_clock::time_point last{};
  };
  // std::function copies its closure, so the state is shared: copies of the returned function
  // count against the same gap.
  auto st = std::make_shared<State>();
  return [st, gap, notify = std::move(notify), clock = std::move(clock)](const std::string& name,
                                                                         const std::string& text) {
    {
      std::lock_guard lock(st->mu);
      auto now = clock();
      // Without `any`, a first message would be dropped when the clock is still less than one gap
      // from its zero. A dropped message leaves `last` alone: with a 20 s gap, messages at 100,
      // 119 and 120 s give notifications at 100 and 120.
      if (st->any && now - st->last < gap) return;
      st->any = true;
      st->last = now;
    }
    // Called after the lock is released, so a slow notify does not hold up other callers.
    notify("New message from " + name, text);
  };
}

std::function<std::string()> OwnerNamer(std::function<std::string()> siteTitle, std::function<std::string()> fallback,
                                        MonoClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  struct State {
    std::mutex mu;
    bool read = false;
    std::chrono::steady_clock::time_point at{};
    std::string title;
  };
  auto st = std::make_shared<State>();
  return [st, siteTitle = std::move(siteTitle), fallback = std::move(fallback), clock = std::move(clock)] {
    std::string title;
    {
      std::lock_guard lock(st->mu);
      auto now = clock();
      // An empty title is cached too. The title is read under the lock, so callers arriving
      // together cause one read and the others wait for it.
      if (!st->read || now - st->at > kOwnerNameRefresh) {
        st->title = siteTitle ? siteTitle() : std::string();
        st->at = now;
        st->read = true;
      }
      title = st->title;
    }
    if (!title.empty()) return title;
    // The fallback's result is not cached: it is asked on each call while the title is empty.
    return fallback ? fallback() : std::string();
  };
}

void LogNotifier::Notify(const std::string& title, const std::string&) {
  log_.info("new message notification not shown: no desktop session", {{"title", clipRunes(title, 80)}});
}

DBusNotifier::DBusNotifier(Logger log, std::string busAddress)
    : log_(std::move(log)), busAddress_(std::move(busAddress)) {
  // Started in the body, when the members run() uses have been initialised.
  worker_ = std::thread([this] { run(); });
}

DBusNotifier::~DBusNotifier() {
  {
    std::lock_guard lock(mu_);
    // Items still queued are dropped, because run() tests stop_ before taking one; join then waits
    // only for the item in hand.
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void DBusNotifier::Notify(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= 16) return;  // a stuck bus must not pile up work
    queue_.emplace_back(clipRunes(title, 80), clipRunes(body, 160));
  }
  cv_.notify_all();
}

void DBusNotifier::flush() {
  std::unique_lock lock(mu_);
  // busy_ covers the item already popped but not yet sent; an empty queue alone would let flush()
  // return too early.
  cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void DBusNotifier::run() {
  GDBusConnection* conn = nullptr;
  bool warned = false;
  for (;;) {
    std::pair<std::string, std::string> item;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    GError* err = nullptr;
    if (!conn) {
      if (busAddress_.empty()) {
        conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      } else {
        conn = g_dbus_connection_new_for_address_sync(
            busAddress_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
      }
      if (!conn) {
        if (!warned) log_.info("notifications are off: no session bus", {{"error", err ? err->message : ""}});
        warned = true;
        if (err) g_error_free(err);
        // The item is dropped, but conn stays null, so the next item tries to connect again. The
        // top of the loop clears busy_ and wakes flush().
        continue;
      }
    }
    // The body may be shown as markup by the notification service: it is
    // escaped so that a visitor's text is always shown as text.
    gchar* body = g_markup_escape_text(item.second.c_str(), -1);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    // g_variant_new uses up both builders and the call takes the floating tuple, so only `body` is
    // freed here. The call gives up after 5000 ms, which bounds how long one item can hold the
    // worker.
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", "Ambrel Node", 0u, "mail-message-new", item.first.c_str(), body, &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_free(body);
    if (reply) {
      g_variant_unref(reply);
    } else {
      log_.info("could not show a notification", {{"error", err ? err->message : ""}});
      if (err) g_error_free(err);
    }
  }
  if (conn) g_object_unref(conn);
}

std::unique_ptr<Notifier> makeNotifier(const Logger& log) {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return std::make_unique<DBusNotifier>(log);
  return std::make_unique<LogNotifier>(log);
}

}  // namespace ambrel
