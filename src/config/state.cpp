/*
 * Stores settings as one small text file each and turns addresses into local URLs and node IDs.
 * Loads read through readState, or readBounded directly for the Inbox folder, and replace a failed
 * read with a default; saves go through writeState, whose added newline the trim on reading
 * removes. Nothing is cached, so a load sees what another process saved last.
 */
#include "config/state.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "net/address.h"

namespace ambrel {

namespace {

// State files are tiny; anything larger than this is not one of ours.
constexpr size_t kStateFileLimit = 64 * 1024;

// The trimmed content, or nothing when the file cannot be read.
std::optional<std::string> readState(const std::string& dataDir, const char* name) {
  auto data = readBounded(pathJoin(dataDir, name), kStateFileLimit);
  if (!data) return std::nullopt;
  return std::string(trimSpace(*data));
}

Status writeState(const std::string& dataDir, const char* name, const std::string& value) {
  return writeFileAtomic(pathJoin(dataDir, name), value + "\n", 0600);
}

// Both bounds are allowed, and a value outside them is replaced, not clamped: a visit limit of 500
// gives 32, not 200. The range is tested on the long long, so the cast to int cannot lose digits.
int readIntInRange(const std::string& dataDir, const char* name, int lo, int hi, int def) {
  auto s = readState(dataDir, name);
  if (!s) return def;
  long long v = 0;
  if (!parseInt64(*s, v) || v < lo || v > hi) return def;
  return static_cast<int>(v);
}

bool isIDChar(char c) {
  // 0-9 and a-z without i, l and o (the service's node ID alphabet).
  if (c >= '0' && c <= '9') return true;
  if (c < 'a' || c > 'z') return false;
  return c != 'i' && c != 'l' && c != 'o';
}

bool isID(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (!isIDChar(c)) return false;
  return true;
}

}  // namespace

// The comparison is exact after trimming: an empty file, "OFF" or "0" still counts as published.
bool LoadPublished(const std::string& dataDir) {
  auto s = readState(dataDir, "published");
  return !(s && *s == "off");
}

Status SavePublished(const std::string& dataDir, bool on) { return writeState(dataDir, "published", on ? "on" : "off"); }

// LoadPublished takes a missing file as on, so a new identity starts unpublished only if this runs
// before the first load.
Status EnsurePublishDefault(const std::string& dataDir, bool newIdentity) {
  struct stat st;
  if (::stat(pathJoin(dataDir, "published").c_str(), &st) == 0) return ok();
  return SavePublished(dataDir, !newIdentity);
}

bool LoadKeepAwake(const std::string& dataDir) {
  auto s = readState(dataDir, "keepawake");
  return !(s && *s == "off");
}

Status SaveKeepAwake(const std::string& dataDir, bool on) { return writeState(dataDir, "keepawake", on ? "on" : "off"); }

int LoadMaxVisits(const std::string& dataDir) {
  return readIntInRange(dataDir, "visitlimit", kMinMaxVisits, kMaxMaxVisits, kDefaultMaxVisits);
}

Status SaveMaxVisits(const std::string& dataDir, int n) { return writeState(dataDir, "visitlimit", std::to_string(n)); }

// The default 0 lies outside the accepted range, so it cannot be confused with a chosen port;
// saving 0 therefore reads back as none.
int LoadUDPPort(const std::string& dataDir) { return readIntInRange(dataDir, "webrtc_port", kMinUDPPort, kMaxUDPPort, 0); }

Status SaveUDPPort(const std::string& dataDir, int port) {
  return writeState(dataDir, "webrtc_port", std::to_string(port));
}

std::string SavedPublicDir(const std::string& dataDir) {
  auto s = readState(dataDir, "public_dir");
  return s ? *s : std::string();
}

std::string SavedInboxDir(const std::string& dataDir) {
  auto data = readBounded(pathJoin(dataDir, "inbox_dir"), 1 << 16);
  return data ? std::string(trimSpace(*data)) : std::string();
}

Status SavePublicDir(const std::string& dataDir, const std::string& path) {
  return writeState(dataDir, "public_dir", path);
}

std::string SavedAddress(const std::string& dataDir) {
  auto s = readState(dataDir, "address");
  if (!s) return "";
  if (s->rfind("https://", 0) == 0 || s->rfind("http://", 0) == 0) return *s;
  return "";
}

Status SaveAddress(const std::string& dataDir, const std::string& address) {
  // Saved text without an http(s) scheme reads back as empty, so it differs from the new address
  // and is replaced.
  if (address.empty() || address == SavedAddress(dataDir)) return ok();
  return writeState(dataDir, "address", address);
}

DisplacedMarker Displaced(const std::string& dataDir) {
  DisplacedMarker m;
  auto s = readState(dataDir, "displaced");
  if (!s) return m;
  m.present = true;
  // The file's presence alone marks the node as displaced; a time that does not parse only leaves
  // `since` empty.
  if (auto t = parseRFC3339(*s)) m.since = *t;
  return m;
}

Status MarkDisplaced(const std::string& dataDir) {
  return writeState(dataDir, "displaced", formatRFC3339UTC(std::chrono::system_clock::now()));
}

Status ClearDisplaced(const std::string& dataDir) {
  std::string p = pathJoin(dataDir, "displaced");
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove", p));
  return ok();
}

void EnsureSettingsReadme(const std::string& dataDir) {
  std::string p = pathJoin(dataDir, "README.txt");
  struct stat st;
  // lstat does not follow links, so even a dangling symbolic link counts as existing and is left
  // alone.
  if (::lstat(p.c_str(), &st) == 0) return;
  (void)writeFileAtomic(p, settingsReadmeText(), 0644);
}

std::string LocalURL(std::string_view listenAddr) {
  auto hp = splitHostPort(listenAddr);
  if (!hp) return "http://" + std::string(listenAddr) + "/";
  std::string host = hp->host;
  if (isLoopbackIP(host)) host = "localhost";
  return "http://" + joinHostPort(host, hp->port) + "/";
}

std::string nodeIDFromAddress(std::string_view a) {
  // The ID as the first label of the host: ^https?://ID\.
  for (std::string_view scheme : {"https://", "http://"}) {
    if (a.substr(0, scheme.size()) == scheme) {
      std::string_view rest = a.substr(scheme.size());
      // The size test makes index 8 valid, and a dot there means the first label has exactly eight
      // characters, as in "ab12cd34.".
      if (rest.size() > 8 && rest[8] == '.' && isID(rest.substr(0, 8))) return std::string(rest.substr(0, 8));
    }
  }
  // The ID as the last path segment: /ID/?$
  std::string_view s = a;
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The slash nine characters from the end proves the last segment is exactly eight long: in
  // "/ab12cd34" it sits at index 0. A longer segment has no slash there and gives no ID.
  if (s.size() >= 9 && s[s.size() - 9] == '/' && isID(s.substr(s.size() - 8))) return std::string(s.substr(s.size() - 8));
  return "";
}

}  // namespace ambrel
