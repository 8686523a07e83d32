/*
 * Appends visits to a log file as JSON lines and reads them back for listing and counting. Add
 * encodes the entry first, then rotates, opens, writes and closes under mu_, keeping no descriptor
 * between entries. Both readers go through forEachLine, the older file first; TailRequestLog
 * passes each line to decodeVisitEntry and drops what fails, while CountRequestLog decodes
 * nothing. printRequestLog formats what TailRequestLog returns.
 */
#include "visits/request_log.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace ambrel {

namespace {

constexpr const char* kLogName = "requests.log";
constexpr const char* kOldName = "requests.log.old";

// Calls onLine for each line of the file (line feed and a trailing carriage
// return removed). Stops quietly at a line longer than maxLine or on a read
// error; a missing file has no lines.
void forEachLine(const std::string& path, size_t maxLine, const std::function<void(std::string_view)>& onLine) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Carries the unfinished end of one read over to the next, so a line may span several 64 KiB
  // blocks.
  std::string line;
  std::string buf(65536, '\0');
  bool tooLong = false;
  auto emit = [&]() {
    std::string_view v(line);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    onLine(v);
    line.clear();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      line.append(buf.data() + start, i - start);
      start = i + 1;
      if (line.size() > maxLine) { tooLong = true; break; }
      emit();
    }
    if (tooLong) break;
    line.append(buf.data() + start, static_cast<size_t>(n) - start);
    // Checked here as well, so that a file without line feeds can't fill memory: line holds at
    // most maxLine plus one block.
    if (line.size() > maxLine) { tooLong = true; break; }
  }
  // A last line without a line feed still counts; after an overlong line the leftover is not
  // passed on.
  if (!tooLong && !line.empty()) emit();
  ::close(fd);
}

}  // namespace

double truncatedTenths(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // Integer division does the truncating, free of floating-point error: 12.34 s is 12340000000 ns,
  // which gives 123 and then 12.3. Anything under 100 ms gives 0.
  int64_t tenths = d.count() / 100000000LL;
  return static_cast<double>(tenths) / 10.0;
}

std::string encodeVisitEntry(const VisitEntry& e) {
  json::Json j = json::Json::object();
  j["time"] = formatRFC3339Local(e.time);
  j["visit"] = e.visit;
  j["outcome"] = e.outcome;
  j["ice"] = e.ice;
  json::putNonEmpty(j, "ip", e.ip);
  if (!e.paths.empty()) j["paths"] = e.paths;
  j["bytes"] = e.bytes;
  if (e.secs != 0 && std::isfinite(e.secs)) {
    // Whole numbers are written without a fraction ("5", not "5.0").
    double whole = std::trunc(e.secs);
    // Below 9e15 a double holds whole numbers exactly and the cast to int64_t can't overflow.
    if (whole == e.secs && std::fabs(whole) < 9e15) {
      j["secs"] = static_cast<int64_t>(whole);
    } else {
      j["secs"] = e.secs;
    }
  }
  return json::encode(j);
}

Result<VisitEntry> decodeVisitEntry(std::string_view line) {
  auto parsed = json::decode(line, kRequestLogMaxLine);
  if (!parsed) return fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return fail("request log line is not an object", ErrorKind::Invalid);
  VisitEntry e;
  std::string time;
  if (auto s = json::get(j, "time", time); !s) return fail(s.error());
  if (auto s = json::get(j, "visit", e.visit); !s) return fail(s.error());
  if (auto s = json::get(j, "outcome", e.outcome); !s) return fail(s.error());
  if (auto s = json::get(j, "ice", e.ice); !s) return fail(s.error());
  if (auto s = json::get(j, "ip", e.ip); !s) return fail(s.error());
  int64_t bytes = 0;
  if (auto s = json::get(j, "bytes", bytes); !s) return fail(s.error());
  e.bytes = bytes;
  if (auto s = json::get(j, "secs", e.secs); !s) return fail(s.error());
  // Missing or null paths leave the list empty, but one item that is not a string rejects the
  // whole line.
  if (const json::Json* p = json::member(j, "paths"); p && !p->is_null()) {
    if (!p->is_array()) return fail(json::typeError(*p, "paths", "[]string"));
    for (const auto& item : *p) {
      if (!item.is_string()) return fail(json::typeError(item, "paths", "string"));
      e.paths.push_back(item.get<std::string>());
    }
  }
  // An empty time is accepted and gives the default SysTime; a malformed one is an error.
  if (time.empty()) {
    e.time = SysTime{};
  } else {
    auto t = parseRFC3339(time);
    if (!t) return fail(t.error());
    e.time = *t;
  }
  return e;
}

RequestLog::RequestLog(std::string dataDir, Logger log)
    : path_(pathJoin(dataDir, kLogName)), log_(std::move(log)) {}

void RequestLog::Add(SysTime start, const std::string& visit, const std::string& outcome, const std::string& ice,
                     const std::string& ip, const std::vector<std::string>& paths, int64_t bytes, double secs) {
  VisitEntry e;
  e.time = start;
  e.visit = visit;
  e.outcome = outcome;
  e.ice = ice;
  e.ip = ip;
  e.paths = paths;
  e.bytes = bytes;
  // The small addend rescues tenths that binary arithmetic puts just below a whole number: 0.1 +
  // 0.7 times ten is 7.999999999999999 and would be cut to 0.7, but now gives 0.8. 12.34 still
  // becomes 12.3. Infinite or NaN durations become 0, which encodeVisitEntry leaves out.
  e.secs = std::isfinite(secs) ? std::trunc(secs * 10 + 1e-9) / 10 : 0;
  Add(e);
}

void RequestLog::Add(const VisitEntry& e) {
  std::string line;
  try {
    line = encodeVisitEntry(e);
  } catch (const std::exception&) {
    return;  // an entry that cannot be encoded is dropped
  }
  line.push_back('\n');

  // Held across rotation and writing: otherwise two callers could both see a full file, and the
  // second rename would replace the old generation with a nearly empty one.
  std::lock_guard lock(mu_);
  struct stat st{};
  // The size is tested before the new line is added, so a file of 1048575 bytes takes one more
  // entry and ends above the limit. A missing file fails stat and is created by the open below.
  if (::stat(path_.c_str(), &st) == 0 && st.st_size >= kRequestLogRotateAt) {
    std::string old = pathJoin(dirName(path_), kOldName);
    // rename replaces an existing requests.log.old, which is how just one older generation
    // remains. If it fails, the entry is still appended to the current file.
    if (::rename(path_.c_str(), old.c_str()) != 0) {
      log_.warn("could not rotate the request log", {{"error", errnoError(errno, "rename", path_)}});
    }
  }
  // Must follow the rename: a descriptor opened earlier would go on writing to the renamed file.
  // Mode 0600 keeps a new log readable by its owner alone.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_.warn("could not write the request log", {{"error", errnoError(errno, "open", path_)}});
    return;
  }
  // A full disk can take part of the line: cut the file back to where it
  // was, or the next entry would run into the torn one and both be lost.
  struct stat before{};
  // When the size can't be read, before stays zero and cutting back to it would empty the log, so
  // sized rules that out.
  bool sized = ::fstat(fd, &before) == 0;
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n > 0 && static_cast<size_t>(n) != line.size() && sized) (void)::ftruncate(fd, before.st_size);
  ::close(fd);
}

Result<std::vector<VisitEntry>> TailRequestLog(const std::string& dataDir, size_t n) {
  std::vector<VisitEntry> all;
  // Old before current gives oldest first, which the trimming below relies on.
  for (const char* name : {kOldName, kLogName}) {
    forEachLine(pathJoin(dataDir, name), kRequestLogMaxLine, [&](std::string_view line) {
      auto e = decodeVisitEntry(line);
      if (e) all.push_back(std::move(*e));
    });
  }
  // Drops from the front: with 5 entries and n = 2 the first 3 go, and n = 0 leaves none.
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(n));
  return all;
}

int64_t CountRequestLog(const std::string& dataDir) {
  int64_t count = 0;
  for (const char* name : {kOldName, kLogName}) {
    // Empty lines are counted too, so the result can exceed the number of entries TailRequestLog
    // finds.
    forEachLine(pathJoin(dataDir, name), kRequestLogMaxLine, [&](std::string_view) { ++count; });
  }
  return count;
}

std::string formatVisitLine(const VisitEntry& e) {
  std::string paths = e.paths.empty() ? "-" : join(e.paths, " ");
  // The widths are minimums: a longer value shifts the rest of its line and is not cut. A "-"
  // stands for an empty address or path list so that the columns stay in place.
  return fmt::format("{}  {:<16} {:<15} ice={:<12} {:6.1f}s {:8d} bytes  {}", formatLocal(e.time, "%Y-%m-%d %H:%M:%S"),
                     e.outcome, e.ip.empty() ? "-" : e.ip, e.ice, e.secs, e.bytes, paths);
}

Status printRequestLog(const std::string& dataDir, int64_t n, std::ostream& out) {
  // Must come before the cast to size_t, which would turn -1 into a huge count and list the entire
  // log.
  if (n < 0) return fail(fmt::format("invalid value {} for -n: the number of visits can't be negative", n), ErrorKind::Invalid);
  auto entries = TailRequestLog(dataDir, static_cast<size_t>(n));
  if (!entries) return fail(entries.error());
  if (entries->empty()) {
    out << "No visits logged yet.\n";
    return ok();
  }
  for (const auto& e : *entries) out << formatVisitLine(e) << '\n';
  return ok();
}

}  // namespace ambrel
