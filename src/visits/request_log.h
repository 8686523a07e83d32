// The request log: one JSON line per visit in requests.log of the settings
// folder, with one older generation kept as requests.log.old.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace ambrel {

// One line of the request log.
struct VisitEntry {
  SysTime time;              // when the visit started
  std::string visit;         // 16 lower-case hex digits
  std::string outcome;       // "closed", "idle", ...
  std::string ice;           // last ICE connection state name
  std::string ip;            // empty when unknown (left out of the line)
  std::vector<std::string> paths;  // left out when empty
  int64_t bytes = 0;         // always written
  double secs = 0;           // duration truncated to tenths; left out when 0
};

// The compact JSON line of an entry (without the line feed).
std::string encodeVisitEntry(const VisitEntry& e);
// Decodes one line; an error when it is not a visit entry.
Result<VisitEntry> decodeVisitEntry(std::string_view line);

// Seconds of a duration truncated to tenths (12.34 s gives 12.3).
double truncatedTenths(std::chrono::nanoseconds d);

inline constexpr int64_t kRequestLogRotateAt = 1048576;  // rotate once the file is this large
inline constexpr size_t kRequestLogMaxLine = 1048576;

class RequestLog {
 public:
  // dataDir is the settings folder; the file is requests.log inside it.
  RequestLog(std::string dataDir, Logger log);

  // Appends one entry. Never fails the caller: problems are logged.
  void Add(SysTime start, const std::string& visit, const std::string& outcome, const std::string& ice,
           const std::string& ip, const std::vector<std::string>& paths, int64_t bytes, double secs);
  void Add(const VisitEntry& e);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
  Logger log_;
};

// The last n entries of requests.log.old followed by requests.log, oldest
// first (all of them when there are n or fewer). Unreadable files and lines
// that are not entries are skipped; it does not fail.
Result<std::vector<VisitEntry>> TailRequestLog(const std::string& dataDir, size_t n);
// Lines in both files, undecodable ones included.
int64_t CountRequestLog(const std::string& dataDir);

// The `log` command: prints the last n visits of the request log in the
// settings folder dataDir.
Status printRequestLog(const std::string& dataDir, int64_t n, std::ostream& out);
// One line of that listing (without the line feed).
std::string formatVisitLine(const VisitEntry& e);

}  // namespace ambrel
