/*
 * Keeps signed-in visitors in a map by session ID and mirrors it to one JSON file, which is
 * rewritten whole at each change that is saved. Opening fills the map from the file and drops what
 * is damaged or expired; Create, Touch and the methods that end sessions then change the map and
 * save it under the same mutex. No expiry is stored: it is worked out from the last use and the
 * current sign-in period whenever it is needed.
 */
#include "sharing/sessions.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace ambrel {

namespace {

// The form of the IDs that Create makes from 16 random bytes.
bool validSessionID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string encodeSessions(const std::vector<Session>& sessions) {
  json::Json arr = json::Json::array();
  for (const auto& s : sessions) {
    json::Json o = json::Json::object();
    o["id"] = s.ID;
    o["email"] = s.Email;
    // The key is raw bytes, which a JSON string can't hold as they are, hence base64.
    o["key"] = base64Encode(s.Key);
    o["created"] = formatRFC3339Local(s.Created);
    o["used"] = formatRFC3339Local(s.Used);
    json::putNonEmpty(o, "ip", s.IP);
    arr.push_back(std::move(o));
  }
  return json::encode(arr);
}

// A null entry is kept as an empty optional for the caller to skip, whereas a wrong type, bad
// base64 or a bad time fails the whole text.
Result<std::vector<std::optional<Session>>> decodeSessions(std::string_view text) {
  auto parsed = json::decode(text, kSessionsFileLimit);
  if (!parsed) return fail(parsed.error());
  std::vector<std::optional<Session>> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array()) return fail("json: cannot unmarshal into the visitor sessions", ErrorKind::Invalid);
  for (const auto& e : *parsed) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return fail(json::typeError(e, "", "Session"));
    Session s;
    std::string key, created, used;
    if (auto st = json::get(e, "id", s.ID); !st) return fail(st.error());
    if (auto st = json::get(e, "email", s.Email); !st) return fail(st.error());
    if (auto st = json::get(e, "key", key); !st) return fail(st.error());
    if (auto st = json::get(e, "created", created); !st) return fail(st.error());
    if (auto st = json::get(e, "used", used); !st) return fail(st.error());
    if (auto st = json::get(e, "ip", s.IP); !st) return fail(st.error());
    auto k = base64Decode(key);
    if (!k) return fail(k.error().wrap("json: key"));
    s.Key = std::move(*k);
    if (!created.empty()) {
      auto t = parseRFC3339(created);
      if (!t) return fail(t.error());
      s.Created = *t;
    }
    // Without a time, Used stays at the clock's epoch, so the session counts as long expired when
    // the file is opened.
    if (!used.empty()) {
      auto t = parseRFC3339(used);
      if (!t) return fail(t.error());
      s.Used = *t;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Sessions::Sessions(std::string path, DaysFn days, Logger log, Clock now)
    : path_(std::move(path)), days_(std::move(days)), log_(std::move(log)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::shared_ptr<Sessions> Sessions::OpenSessions(const std::string& dataDir, DaysFn days, Logger log, Clock now) {
  std::shared_ptr<Sessions> s(
      new Sessions(pathJoin(dataDir, "sessions.json"), std::move(days), std::move(log), std::move(now)));
  auto data = readBounded(s->path_, kSessionsFileLimit);
  if (!data) {
    if (!data.error().is(ErrorKind::NotExist))
      s->log_.warn("visitor sessions not loaded; visitors sign in again", {{"error", data.error()}});
    return s;
  }
  auto decoded = decodeSessions(*data);
  if (!decoded) {
    s->log_.warn("visitor sessions not loaded; visitors sign in again", {{"error", decoded.error()}});
    return s;
  }
  std::lock_guard lock(s->mu_);
  for (auto& e : *decoded) {
    // An unusable entry is passed over alone; the other visitors stay signed in.
    if (!e || !validSessionID(e->ID) || e->Key.size() != kDeviceKeyBytes || e->Email.empty()) continue;
    s->byID_[e->ID] = std::move(*e);
  }
  // Changes the map only; the file loses the expired entries at the next save.
  s->dropExpiredLocked(s->now_());
  return s;
}

// Asks for the period each time, so a change applies to existing sessions at once: with 7 days
// set, a session last used 10 days ago is over. Values outside 1 to 183 count as 183. The function
// is called with the mutex held and must not call back into this class.
std::chrono::system_clock::duration Sessions::ttl() const {
  int d = days_ ? days_() : 0;
  if (d < 1 || d > 183) d = 183;
  return std::chrono::hours(24) * d;
}

bool Sessions::expired(const Session& s, SysTime now) const { return now >= s.Used + ttl(); }

void Sessions::dropExpiredLocked(SysTime now) {
  // Worked out once, so all sessions are judged by the same period.
  auto life = ttl();
  std::erase_if(byID_, [&](const auto& kv) { return now >= kv.second.Used + life; });
}

Status Sessions::saveLocked() {
  std::vector<Session> all;
  all.reserve(byID_.size());
  for (const auto& [id, s] : byID_) all.push_back(s);  // the map is ordered by ID
  return writeFileAtomic(path_, encodeSessions(all), 0600);
}

// For changes that stand in memory even if the disk refuses them; Create uses saveLocked instead,
// as it must report the failure.
void Sessions::saveOrWarnLocked() {
  if (auto s = saveLocked(); !s) log_.warn("could not save visitor sessions", {{"error", s.error()}});
}

// The address is stored as given, while EndEmail compares with a trimmed, lower-case one, so the
// caller must pass it in that form.
Result<Session> Sessions::Create(const std::string& email, std::string_view key, const std::string& ip) {
  std::lock_guard lock(mu_);
  SysTime now = now_();
  dropExpiredLocked(now);
  Session n;
  n.ID = randomHex(16);
  n.Email = email;
  n.Key = std::string(key);
  n.Created = n.Used = now;
  n.IP = ip;
  // The same address with the same key is the same browser signing in again, so its old session is
  // replaced and doesn't use up a place.
  std::erase_if(byID_, [&](const auto& kv) { return kv.second.Email == email && kv.second.Key == n.Key; });
  std::vector<const Session*> same;
  for (const auto& [id, s] : byID_)
    if (s.Email == email) same.push_back(&s);
  if (same.size() >= kMaxSessionsPerEmail) {
    std::sort(same.begin(), same.end(), [](const Session* a, const Session* b) { return a->Used < b->Used; });
    // Leaves 19 so that the new session is the 20th: with 20 present one goes, with 25 from a file
    // six go, least recently used first.
    size_t drop = same.size() - (kMaxSessionsPerEmail - 1);
    // The IDs are copied first because the pointers lead into map entries that the erasing
    // destroys.
    std::vector<std::string> ids;
    for (size_t i = 0; i < drop; ++i) ids.push_back(same[i]->ID);
    for (const auto& id : ids) byID_.erase(id);
  }
  if (byID_.size() >= kMaxSessions) return fail("too many signed-in visitors");
  byID_[n.ID] = n;
  // A session that could not be written is taken back, so the caller never gets one that a restart
  // would lose.
  if (auto s = saveLocked(); !s) {
    byID_.erase(n.ID);
    return fail(s.error());
  }
  return n;
}

std::optional<Session> Sessions::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end() || expired(it->second, now_())) return std::nullopt;
  return it->second;
}

SysTime Sessions::Touch(const std::string& id, const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return SysTime{};
  SysTime now = now_();
  Session& s = it->second;
  // Within the hour and from the same IP nothing changes, not even in memory. With a last use at
  // 10:00, a visit at 10:40 still returns the expiry counted from 10:00, and one at 11:05 moves
  // it.
  if (now - s.Used >= std::chrono::hours(1) || s.IP != ip) {
    s.Used = now;
    s.IP = ip;
    saveOrWarnLocked();
  }
  return s.Used + ttl();
}

bool Sessions::End(const std::string& id) {
  std::lock_guard lock(mu_);
  if (byID_.erase(id) == 0) return false;
  saveOrWarnLocked();
  return true;
}

int Sessions::EndEmail(std::string_view email) {
  std::string e = toLower(trimSpace(email));
  std::lock_guard lock(mu_);
  // An address that is empty after trimming matches every session.
  size_t n = std::erase_if(byID_, [&](const auto& kv) { return e.empty() || kv.second.Email == e; });
  if (n > 0) saveOrWarnLocked();
  return static_cast<int>(n);
}

// The predicate runs under the mutex, so it must not call this class; taking the lock of Protected
// fits the lock order.
void Sessions::Keep(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard lock(mu_);
  size_t n = std::erase_if(byID_, [&](const auto& kv) { return !keep(kv.second.Email); });
  if (n > 0) saveOrWarnLocked();
}

std::vector<SessionInfo> Sessions::List() const {
  std::lock_guard lock(mu_);
  SysTime now = now_();
  auto life = ttl();
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : byID_) {
    // Expired entries are only left out here; removing them is left to Create and the next
    // opening.
    if (now >= s.Used + life) continue;
    out.push_back(SessionInfo{s.ID, s.Email, s.Created, s.Used, s.Used + life, s.IP});
  }
  std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.Used > b.Used; });
  return out;
}

}  // namespace ambrel
