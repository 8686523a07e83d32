/*
 * Turns a text of key=duration items into engine options. testTimingsFromEnv reads the variable
 * and passes it to testTimingsFrom, which returns no options for null or empty text and otherwise
 * parses and logs. parseTestTimings finds the field for each key and lets parseTestDuration
 * compute its value. The first bad item ends the parse with an error, and the changes are made on
 * a by-value copy, so half-applied options never get out.
 */
#include "visits/test_timings.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "base/strings.h"

namespace ambrel {

namespace {

using Nanos = std::chrono::nanoseconds;

constexpr long double kMaxNanos = 3600.0L * 1e9L;  // one hour

// Nanoseconds per unit; 0 for an unknown unit.
long double unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1e3L;  // micro sign and Greek mu
  if (u == "ms") return 1e6L;
  if (u == "s") return 1e9L;
  if (u == "m") return 60e9L;
  if (u == "h") return 3600e9L;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Nanos> parseTestDuration(std::string_view text) {
  const std::string q = quote(text);
  if (text.empty()) return fail("empty duration", ErrorKind::Invalid);
  long double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The number: digits, optionally a point and more digits, at least one digit.
    size_t start = i;
    // For "1.5s" the digits give 1, the fraction adds 5 * 0.1, and the unit makes it 1500000000
    // ns.
    long double value = 0;
    int digits = 0;
    while (i < text.size() && isDigit(text[i])) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && isDigit(text[i])) {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++digits;
        ++i;
      }
    }
    // Catches a lone point and also a sign: "-5s" stops at the minus with no digit read.
    if (digits == 0) return fail("invalid duration " + q, ErrorKind::Invalid);
    // At most 30 characters per number, the point included, which bounds value before it is
    // multiplied.
    if (i - start > 30) return fail("invalid duration " + q, ErrorKind::Invalid);
    // The unit: everything up to the next digit or point.
    size_t u = i;
    while (i < text.size() && !isDigit(text[i]) && text[i] != '.') ++i;
    if (u == i) return fail("missing unit in duration " + q, ErrorKind::Invalid);
    // In "1m30s" the unit ends at the 3, so the loop adds 60e9 and then 30e9. A space counts as
    // part of the unit and makes it unknown.
    long double per = unitNanos(text.substr(u, i - u));
    if (per == 0) return fail("unknown unit " + quote(text.substr(u, i - u)) + " in duration " + q, ErrorKind::Invalid);
    total += value * per;
    // Tested after every part, so llround below gets at most 3.6e12, which fits a long long.
    if (total > kMaxNanos) return fail("duration " + q + " is longer than 1h", ErrorKind::Invalid);
  }
  long long ns = std::llround(total);
  // Tested after rounding, so "0.4ns" is refused just like "0s".
  if (ns <= 0) return fail("duration " + q + " must be positive", ErrorKind::Invalid);
  return Nanos(ns);
}

Result<WebRTCOptions> parseTestTimings(std::string_view text, WebRTCOptions base) {
  if (text.empty()) return fail("no timings given", ErrorKind::Invalid);
  std::set<std::string> seen;
  for (const std::string& item : split(text, ",")) {
    size_t eq = item.find('=');
    if (item.empty()) return fail("empty item in " + quote(text), ErrorKind::Invalid);
    if (eq == std::string::npos) return fail("item " + quote(item) + " is not key=duration", ErrorKind::Invalid);
    // Only the first equals sign divides the item. "idle=" leaves an empty value, which
    // parseTestDuration refuses.
    std::string key = item.substr(0, eq);
    // Points into base, the local copy; it stays null for an unknown key.
    std::chrono::steady_clock::duration* slot = nullptr;
    if (key == "gather") slot = &base.visit.gatherWait;
    else if (key == "connect") slot = &base.visit.connectTimeout;
    else if (key == "checks") slot = &base.visit.checkWait;
    else if (key == "idle") slot = &base.visit.idleTimeout;
    else if (key == "idlecheck") slot = &base.visit.idleCheck;
    else if (key == "stall") slot = &base.channel.stall;
    else if (key == "recheck") slot = &base.channel.recheck;
    if (!slot) {
      return fail("unknown timing " + quote(key) + " (known: gather, connect, checks, idle, idlecheck, stall, recheck)",
                  ErrorKind::Invalid);
    }
    if (!seen.insert(key).second) return fail("timing " + quote(key) + " given twice", ErrorKind::Invalid);
    auto d = parseTestDuration(std::string_view(item).substr(eq + 1));
    if (!d) return fail(d.error().wrap(key));
    *slot = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d);
  }
  return base;
}

Result<std::optional<WebRTCOptions>> testTimingsFrom(const char* value, const Logger& log) {
  if (!value || !*value) return std::optional<WebRTCOptions>();
  auto opts = parseTestTimings(value);
  if (!opts) return fail(opts.error().wrap(kTestTimingsEnv));
  // Logs all seven times, including those the text did not set, so the line shows what is really
  // in force.
  log.warn("test timings in effect", {{"gather", opts->visit.gatherWait},
                                      {"connect", opts->visit.connectTimeout},
                                      {"checks", opts->visit.checkWait},
                                      {"idle", opts->visit.idleTimeout},
                                      {"idlecheck", opts->visit.idleCheck},
                                      {"stall", opts->channel.stall},
                                      {"recheck", opts->channel.recheck}});
  return std::optional<WebRTCOptions>(std::move(*opts));
}

Result<std::optional<WebRTCOptions>> testTimingsFromEnv(const Logger& log) {
  return testTimingsFrom(std::getenv(kTestTimingsEnv), log);
}

}  // namespace ambrel
