// Telling the owner about new messages: a desktop notification (through the
// freedesktop notification service on the session bus, or nothing when
// headless), a throttle so that a burst of messages gives one notification,
// and the owner's display name shown to visitors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

namespace ambrel {

inline constexpr auto kNotifyGap = std::chrono::seconds(20);
inline constexpr auto kOwnerNameRefresh = std::chrono::seconds(30);

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// Shows a desktop notification; returns at once and never reports failure.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& title, const std::string& body) = 0;
};

// The Inbox's onMessage: "New message from <name>" with the text, at most one
// per gap; messages inside the gap give nothing (not queued or merged).
std::function<void(const std::string& name, const std::string& text)> NotifyThrottle(
    std::chrono::steady_clock::duration gap, std::function<void(const std::string&, const std::string&)> notify,
    MonoClock clock = {});

// The Inbox's ownerName: the site's title (read again after 30 seconds),
// else the fallback's result.
std::function<std::string()> OwnerNamer(std::function<std::string()> siteTitle, std::function<std::string()> fallback,
                                        MonoClock clock = {});

// Notifications through org.freedesktop.Notifications on the session bus
// (GDBus). Title clipped to 80 characters, body to 160, body escaped as
// text (the service may render markup). One worker thread sends them; when
// no session bus can be reached, notifications are dropped with one log line.
class DBusNotifier : public Notifier {
 public:
  // busAddress: a bus address to use instead of the session bus ("" for it).
  explicit DBusNotifier(Logger log, std::string busAddress = {});
  ~DBusNotifier() override;
  void Notify(const std::string& title, const std::string& body) override;
  // Waits until every notification handed in so far has been sent or dropped
  // (for tests and an orderly stop).
  void flush();

 private:
  void run();

  Logger log_;
  std::string busAddress_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread worker_;
};

// Headless: logs that a notification would have been shown.
class LogNotifier : public Notifier {
 public:
  explicit LogNotifier(Logger log) : log_(std::move(log)) {}
  void Notify(const std::string& title, const std::string& body) override;

 private:
  Logger log_;
};

// The notifier for this system: the session bus when one is set in the
// environment, otherwise the headless one.
std::unique_ptr<Notifier> makeNotifier(const Logger& log);

}  // namespace ambrel
