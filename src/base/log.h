// The run's structured logger: one text record per line on standard error,
//   time=2026-03-01T12:00:00.000+01:00 level=INFO msg="visit ended" visit=… outcome=idle
// Values are quoted when they are empty or hold spaces, quotes, "=" or
// unprintable characters. Info and above; Debug records are dropped.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace ambrel {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;  // one whole record with its line feed
};

class Logger {
 public:
  // Writes to standard error at Info and above.
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Level min = Level::Info);

  // A logger whose records all carry these attributes as well.
  Logger with(std::initializer_list<Attr> attrs) const;

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

  bool enabled(Level level) const { return level >= min_; }

  // A logger that drops everything.
  static Logger discard();

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_ = Level::Info;
  std::string prefix_;  // pre-rendered " key=value" attributes from with()
};

// Renders a value as the text handler does (quoted only when needed).
std::string logValue(std::string_view v);

// Collects records in memory; for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::string text() const;
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace ambrel
