/*
 * Builds one text line per log record and hands it to a sink. Logger::log drops records below the
 * minimum level, then joins the time, level, message, the prefix rendered earlier by with, and the
 * call's own attributes. Copies of a Logger share one sink; StderrSink and MemorySink lock for
 * themselves, so Logger holds no mutex.
 */
#include "base/log.h"

#include <mutex>
#include <unistd.h>

#include "base/timefmt.h"

namespace ambrel {

namespace {

class StderrSink : public LogSink {
 public:
  void write(std::string_view line) override {
    // Held over the whole loop, so that a record written in several pieces is not mixed with
    // another thread's record from this sink.
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(2, p, left);
      // Only an interrupted call is retried. Any other failure drops the rest of the record
      // without telling the caller.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

class DiscardSink : public LogSink {
 public:
  void write(std::string_view) override {}
};

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void appendAttr(std::string& out, const Attr& a) {
  out.push_back(' ');
  out.append(logValue(a.key));
  out.push_back('=');
  out.append(logValue(a.value));
}

}  // namespace

std::string logValue(std::string_view v) {
  if (!needsQuoting(v)) return std::string(v);
  // Printable non-ASCII text stays unquoted only when it has no spaces etc.;
  // keeping it simple, any byte outside printable ASCII quotes the value.
  return quote(v);
}

Attr::Attr(std::string k, double v) : key(std::move(k)) {
  char buf[64];
  // %g keeps six significant digits: 1234567 becomes 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

Logger::Logger() : sink_(std::make_shared<StderrSink>()) {}
Logger::Logger(std::shared_ptr<LogSink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

// Error records still pass the level check and are formatted before the sink ignores them.
Logger Logger::discard() { return Logger(std::make_shared<DiscardSink>(), Level::Error); }

Logger Logger::with(std::initializer_list<Attr> attrs) const {
  // The copy keeps the attributes already rendered and adds the new ones after them. A repeated
  // key is not replaced but appears twice.
  Logger l = *this;
  for (const auto& a : attrs) appendAttr(l.prefix_, a);
  return l;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (level < min_ || !sink_) return;
  std::string line;
  line.reserve(96 + msg.size() + prefix_.size());
  line.append("time=");
  line.append(formatLogTime(std::chrono::system_clock::now()));
  line.append(" level=");
  line.append(levelName(level));
  line.append(" msg=");
  line.append(logValue(msg));
  line.append(prefix_);
  for (const auto& a : attrs) appendAttr(line, a);
  line.push_back('\n');
  sink_->write(line);
}

void MemorySink::write(std::string_view line) {
  std::lock_guard lk(mu_);
  buf_.append(line);
}
std::string MemorySink::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}
bool MemorySink::contains(std::string_view needle) const {
  std::lock_guard lk(mu_);
  return buf_.find(needle) != std::string::npos;
}

}  // namespace ambrel
