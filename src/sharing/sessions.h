// Visitor sessions: one per signed-in browser, kept in sessions.json so a
// visitor stays signed in across visits and restarts for the sign-in period.
// Use is recorded in memory and written at most hourly per session (or when
// the visitor's IP changes). Safe for use from any thread; lock order:
// Sessions before Protected (the days function is called under the lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"

namespace ambrel {

inline constexpr size_t kMaxSessionsPerEmail = 20;
inline constexpr size_t kMaxSessions = 5000;
inline constexpr size_t kSessionsFileLimit = 8388608;
inline constexpr size_t kDeviceKeyBytes = 65;

struct Session {
  std::string ID;     // 32 lower-case hex digits
  std::string Email;
  std::string Key;    // 65-byte uncompressed P-256 point
  SysTime Created{};
  SysTime Used{};
  std::string IP;
};

struct SessionInfo {
  std::string ID;
  std::string Email;
  SysTime Created{};
  SysTime Used{};
  SysTime Expires{};
  std::string IP;
};

std::string encodeSessions(const std::vector<Session>& sessions);
Result<std::vector<std::optional<Session>>> decodeSessions(std::string_view text);

class Sessions {
 public:
  using DaysFn = std::function<int()>;
  using Clock = std::function<SysTime()>;

  // Never fails: a damaged file means visitors sign in again. now: the system clock when empty.
  static std::shared_ptr<Sessions> OpenSessions(const std::string& dataDir, DaysFn days, Logger log, Clock now = {});

  Result<Session> Create(const std::string& email, std::string_view key, const std::string& ip);
  // The session when it exists and has not expired.
  std::optional<Session> Get(const std::string& id) const;
  // Records a use; the expiry the visitor is told, or the zero time for an unknown ID.
  SysTime Touch(const std::string& id, const std::string& ip);
  bool End(const std::string& id);
  // Ends the sessions of the address (trimmed, lower-cased); every session for "".
  int EndEmail(std::string_view email);
  // Ends every session whose address the predicate rejects.
  void Keep(const std::function<bool(const std::string& email)>& keep);
  // Unexpired sessions, most recently used first.
  std::vector<SessionInfo> List() const;

  const std::string& filePath() const { return path_; }

 private:
  Sessions(std::string path, DaysFn days, Logger log, Clock now);
  std::chrono::system_clock::duration ttl() const;
  bool expired(const Session& s, SysTime now) const;
  void dropExpiredLocked(SysTime now);
  Status saveLocked();
  void saveOrWarnLocked();

  std::string path_;
  DaysFn days_;
  Logger log_;
  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Session> byID_;
};

}  // namespace ambrel
