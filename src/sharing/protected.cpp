/*
 * Turns a list of folders and addresses into a checked configuration, stores it as JSON and
 * answers look-ups from a copy in memory. Both ways in, loading at start and Save, pass through
 * normalize, so the list in memory is either empty or has valid unique IDs, distinct names and
 * folders that do not overlap. Save also checks each folder on disk, writes the file, and only
 * then replaces the list and moves its version, all under one mutex. Look-ups copy what they need
 * under that mutex, and Resolve tests the folder's location again when it is used.
 */
#include "sharing/protected.h"

#include <cerrno>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "protocol/visitor_email.h"
#include "site/public_folder.h"

namespace ambrel {

namespace {

Error invalid(std::string msg) { return Error(std::move(msg), ErrorKind::Invalid); }

// Code points of UTF-8 text; an invalid byte counts as one (as U+FFFD).
std::vector<uint32_t> runes(std::string_view s) {
  // A two-byte example: C3 A9 has the lead pattern for length 2, so C3 & 0x1f gives 3, and 3 << 6
  // joined with 0x29 gives E9, one code point for two bytes.
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off by the
    // end of the text is never read past it. E2 82 at the end yields two U+FFFD: E2 wants three
    // bytes, and 82 cannot start a sequence.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Only the lead byte is given up here, so decoding resumes at the very next byte and a good
    // character after a broken one is still found.
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The limit counts code points, not bytes: 80 two-byte letters pass although they take 160 bytes,
// and an 81st character fails.
Status checkFolderName(const std::string& name) {
  auto rs = runes(name);
  if (rs.size() > kMaxFolderNameChars)
    return fail(invalid("the folder name " + quote(name) + " is longer than " + std::to_string(kMaxFolderNameChars) +
                        " characters"));
  for (uint32_t r : rs) {
    // Besides the ASCII control characters this refuses DEL and the range 80 to 9F, and both kinds
    // of slash, so a name can't look like a path.
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f) || r == '/' || r == '\\')
      return fail(invalid("the folder name " + quote(name) + " contains a character that isn't allowed"));
  }
  return ok();
}

// Order of first appearance is kept. Blank entries and repeats are passed over before validation,
// so neither causes an error nor counts towards the limit.
Result<std::vector<std::string>> normalizeEmails(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    // Lower case is the form that the look-ups compare with, so the stored address has to be in it
    // too.
    std::string e = toLower(trimSpace(raw));
    if (e.empty()) continue;
    bool seen = false;
    for (const auto& o : out)
      if (o == e) seen = true;
    if (seen) continue;
    if (!ValidVisitorEmail(e)) return fail(invalid(quote(e) + " is not an email address"));
    out.push_back(std::move(e));
    // Tested after the append, so 500 different addresses are accepted and the 501st fails the
    // whole list.
    if (out.size() > static_cast<size_t>(kMaxFolderEmails))
      return fail(invalid("at most " + std::to_string(kMaxFolderEmails) + " addresses per folder"));
  }
  return out;
}

// The default name for a folder saved without one; a bare root has no last element and gives an
// empty name.
std::string lastElement(const std::string& abs) {
  std::string b = baseName(abs);
  return b == "/" ? std::string() : b;
}

// Compares exactly, so the caller must pass the address already trimmed and lower-cased.
bool containsEmail(const ProtectedFolder& f, const std::string& e) {
  for (const auto& x : f.emails)
    if (x == e) return true;
  return false;
}

}  // namespace

bool validFolderID(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The JSON type keeps members in the order they are set, so the order of these assignments is the
// order in the file.
json::Json protectedConfigJSON(const ProtectedConfig& c) {
  json::Json j = json::Json::object();
  j["session_days"] = c.sessionDays;
  json::Json folders = json::Json::array();
  for (const auto& f : c.folders) {
    json::Json o = json::Json::object();
    o["id"] = f.id;
    o["name"] = f.name;
    o["path"] = f.path;
    o["emails"] = f.emails;
    folders.push_back(std::move(o));
  }
  j["folders"] = std::move(folders);
  return j;
}

std::string encodeProtectedConfig(const ProtectedConfig& c) {
  return json::encodeIndent(protectedConfigJSON(c)) + "\n";
}

// Checks only the JSON types and the number's range; the rules for IDs, names and paths are left
// to normalize. A single member of the wrong type fails the whole text.
Result<ProtectedConfig> decodeProtectedConfig(std::string_view text) {
  auto parsed = json::decode(text, kProtectedFileLimit);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(invalid("json: cannot unmarshal into the protected folders"));
  ProtectedConfig c;
  int64_t days = kDefaultSessionDays;
  // A missing member decodes as zero, as for any absent number.
  days = 0;
  if (auto s = json::get(*parsed, "session_days", days); !s) return fail(s.error());
  // Has to come before the narrowing to int, which could otherwise turn a huge number into one
  // that looks valid.
  if (days < INT32_MIN || days > INT32_MAX) return fail(invalid("json: session_days out of range"));
  c.sessionDays = static_cast<int>(days);
  const json::Json* folders = json::member(*parsed, "folders");
  if (folders && !folders->is_null()) {
    if (!folders->is_array()) return fail(json::typeError(*folders, "folders", "[]ProtectedFolder"));
    for (const auto& fj : *folders) {
      if (fj.is_null()) {
        // A null entry becomes an empty folder. Its empty ID then fails in normalize, so a file
        // with such an entry is not loaded.
        c.folders.emplace_back();
        continue;
      }
      if (!fj.is_object()) return fail(json::typeError(fj, "folders", "ProtectedFolder"));
      ProtectedFolder f;
      if (auto s = json::get(fj, "id", f.id); !s) return fail(s.error());
      if (auto s = json::get(fj, "name", f.name); !s) return fail(s.error());
      if (auto s = json::get(fj, "path", f.path); !s) return fail(s.error());
      const json::Json* emails = json::member(fj, "emails");
      if (emails && !emails->is_null()) {
        if (!emails->is_array()) return fail(json::typeError(*emails, "emails", "[]string"));
        for (const auto& e : *emails) {
          if (!e.is_string()) return fail(json::typeError(e, "emails", "string"));
          f.emails.push_back(e.get<std::string>());
        }
      }
      c.folders.push_back(std::move(f));
    }
  }
  return c;
}

// The file path is built from the member, not the parameter, which has been moved from by then.
// This relies on dataDir_ being declared before file_.
Protected::Protected(std::string dataDir, DirFn publicDir, DirFn inboxDir, Logger log)
    : dataDir_(std::move(dataDir)),
      file_(pathJoin(dataDir_, "protected.json")),
      publicDir_(std::move(publicDir)),
      inboxDir_(std::move(inboxDir)),
      log_(std::move(log)) {}

std::shared_ptr<Protected> Protected::OpenProtected(std::string dataDir, DirFn publicDir, DirFn inboxDir,
                                                    Logger log) {
  std::shared_ptr<Protected> p(
      new Protected(std::move(dataDir), std::move(publicDir), std::move(inboxDir), std::move(log)));
  auto data = readBounded(p->file_, kProtectedFileLimit);
  // No file yet is the normal first start, so the defaults stay and nothing is logged.
  if (!data && data.error().is(ErrorKind::NotExist)) return p;
  Result<ProtectedConfig> loaded = data ? decodeProtectedConfig(*data) : Result<ProtectedConfig>(fail(data.error()));
  // Passing false skips the checks on disk, so a folder that is missing at start, such as one on a
  // detached drive, does not cost the owner the whole list.
  if (loaded) loaded = p->normalize(loaded->sessionDays, loaded->folders, false);
  if (!loaded) {
    p->log_.warn("protected folders not loaded; sharing is off until they are saved again",
                 {{"file", p->file_}, {"error", loaded.error()}});
    return p;
  }
  p->cfg_ = std::move(*loaded);
  return p;
}

// Returns a copy, so the caller's list stays whole while another thread saves.
ProtectedConfig Protected::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

int Protected::SessionDays() const {
  std::lock_guard lock(mu_);
  return cfg_.sessionDays;
}

// The mutex is held from the ID check to the version change, so two saves can't mix. It is not
// recursive: the public and Inbox folder functions run under it here and must not call back into
// methods that lock it.
Result<ProtectedConfig> Protected::Save(int sessionDays, std::vector<ProtectedFolder> folders) {
  std::lock_guard lock(mu_);
  for (auto& f : folders) {
    if (f.id.empty()) {
      // Six random bytes make the 12 hex digits that validFolderID asks for.
      f.id = randomHex(6);
      continue;
    }
    bool known = false;
    for (const auto& c : cfg_.folders)
      if (c.id == f.id) known = true;
    // An ID is only accepted if the current list has it, so a dialog opened before another save
    // removed the folder can't bring it back.
    if (!known) return fail(invalid("a folder in the request no longer exists; reopen the dialog"));
  }
  auto norm = normalize(sessionDays, folders, true);
  if (!norm) return fail(norm.error());
  // The file is written before memory changes, so a failed write leaves the old list in force.
  // Mode 0600 keeps the addresses readable by the owner's account alone.
  if (auto s = writeFileAtomic(file_, encodeProtectedConfig(*norm), 0600); !s)
    return fail(s.error().wrap("could not save the protected folders"));
  cfg_ = *norm;
  // Moved after the list and under the same mutex, so whoever holds the mutex sees a list and
  // version that belong together.
  version_.fetch_add(1, std::memory_order_acq_rel);
  return norm;
}

// Builds a new configuration and stops at the first error, leaving the input and the current list
// untouched. Each entry is compared with those accepted before it, so the order of the folders
// decides which one an error names.
Result<ProtectedConfig> Protected::normalize(int days, const std::vector<ProtectedFolder>& folders,
                                             bool saving) const {
  // Zero stands for a period that was not given and becomes 183; a negative number still fails
  // below.
  if (days == 0) days = kDefaultSessionDays;
  if (days < 1 || days > kDefaultSessionDays)
    return fail(invalid("the sign-in period must be between 1 and " + std::to_string(kDefaultSessionDays) + " days"));
  if (folders.size() > static_cast<size_t>(kMaxProtectedFolders))
    return fail(invalid("at most " + std::to_string(kMaxProtectedFolders) + " protected folders"));
  ProtectedConfig out;
  out.sessionDays = days;
  std::vector<std::string> reals;   // real paths of the folders so far
  std::vector<std::string> givens;  // their paths as given
  for (const auto& f : folders) {
    if (!validFolderID(f.id)) return fail(invalid("invalid folder entry"));
    for (const auto& o : out.folders)
      if (o.id == f.id) return fail(invalid("invalid folder entry"));
    std::string given(trimSpace(f.path));
    if (given.empty()) return fail(invalid("every protected folder needs a path"));
    std::string abs = absPath(given);
    if (saving) {
      if (auto s = checkFolder(abs); !s) return fail(s.error());
    }
    // Overlap is judged on real paths, while the absolute path as given is what gets stored. With
    // the limit of 100 folders this loop makes at most 4950 comparisons.
    std::string real = realFolderPath(abs);
    for (size_t i = 0; i < reals.size(); ++i) {
      if (pathsOverlap(real, reals[i]))
        return fail(invalid("refusing " + abs + ": it overlaps the protected folder " + givens[i] +
                            "; give each folder its own place"));
    }
    std::string name(trimSpace(f.name));
    if (name.empty()) name = lastElement(abs);
    if (auto s = checkFolderName(name); !s) return fail(s.error());
    // Names are compared without regard to case, so "Photos" and "photos" clash.
    for (const auto& o : out.folders)
      if (equalFold(o.name, name) || toLower(o.name) == toLower(name))
        return fail(invalid("two folders are named " + quote(name) + "; visitors would not tell them apart"));
    auto emails = normalizeEmails(f.emails);
    if (!emails) return fail(emails.error().wrap(name));
    reals.push_back(real);
    givens.push_back(f.path);
    out.folders.push_back(ProtectedFolder{f.id, name, abs, std::move(*emails)});
  }
  return out;
}

// The checks that need the disk and the other folders' present places; normalize runs them only
// when saving.
Status Protected::checkFolder(const std::string& abs) const {
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    // Kept at once, because the calls that build the message may change errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return fail(invalid("refusing " + abs + ": no such folder"));
    return fail(invalid("refusing " + abs + ": " + errnoError(e, "stat", abs).message()));
  }
  if (!S_ISDIR(st.st_mode)) return fail(invalid("refusing " + abs + ": it is a file, not a folder"));
  std::string real = realFolderPath(abs);
  if (real == "/") return fail(invalid("refusing " + abs + ": it is a filesystem root; share a dedicated folder"));
  // Tests for the same folder rather than an overlap, since an overlap test would also refuse the
  // folders inside the home directory.
  if (auto home = homeDir(); home && samePath(real, realFolderPath(*home)))
    return fail(invalid("refusing " + abs + ": it is your home directory; share a dedicated folder"));
  if (pathsOverlap(real, realFolderPath(dataDir_)))
    return fail(invalid("refusing " + abs + ": it overlaps the settings folder " + dataDir_ +
                        ", which holds the node's private key"));
  // An empty path means there is no public folder now, and the test is skipped; the Inbox below is
  // treated alike.
  if (std::string pub = publicDirNow(); !pub.empty() && pathsOverlap(real, realFolderPath(pub)))
    return fail(invalid("refusing " + abs + ": it overlaps your public folder " + pub +
                        ", where everything is public; pick a folder outside it"));
  if (std::string inbox = inboxDirNow(); !inbox.empty() && pathsOverlap(real, realFolderPath(inbox)))
    return fail(invalid("refusing " + abs + ": it overlaps your Inbox folder " + inbox +
                        ", which holds visitors' messages"));
  return ok();
}

std::vector<ProtectedFolder> Protected::FoldersFor(std::string_view email) const {
  std::string e = toLower(trimSpace(email));
  std::vector<ProtectedFolder> out;
  if (e.empty()) return out;
  std::lock_guard lock(mu_);
  // The address list is left empty in the result, so one visitor's look-up does not carry the
  // other visitors' addresses.
  for (const auto& f : cfg_.folders)
    if (containsEmail(f, e)) out.push_back(ProtectedFolder{f.id, f.name, f.path, {}});
  return out;
}

std::vector<std::string> Protected::FolderPaths(uint64_t& version) const {
  std::lock_guard lock(mu_);
  // Read under the mutex, so the paths returned are exactly those of this version. A caller can
  // keep both and ask again once ListVersion differs.
  version = version_.load(std::memory_order_acquire);
  std::vector<std::string> out;
  out.reserve(cfg_.folders.size());
  for (const auto& f : cfg_.folders) out.push_back(f.path);
  return out;
}

// Says only that a folder lists the address. Resolve may still refuse that folder because of where
// it lies.
bool Protected::Granted(std::string_view email) const { return !FoldersFor(email).empty(); }

std::optional<ProtectedFolder> Protected::Resolve(std::string_view email, std::string_view folderID) const {
  std::string e = toLower(trimSpace(email));
  if (e.empty() || folderID.empty()) return std::nullopt;
  std::optional<ProtectedFolder> found;
  {
    // The lock covers just the copy and ends before the path checks, so slow disk access or the
    // folder functions don't hold up other threads.
    std::lock_guard lock(mu_);
    for (const auto& f : cfg_.folders) {
      if (f.id == folderID && containsEmail(f, e)) {
        found = ProtectedFolder{f.id, f.name, f.path, {}};
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  // Repeated at each use because the public folder, the Inbox or a link in the path may have
  // changed since the list was saved. A folder that now overlaps is reported like an unknown one.
  std::string real = realFolderPath(found->path);
  if (pathsOverlap(real, realFolderPath(dataDir_))) return std::nullopt;
  if (std::string pub = publicDirNow(); !pub.empty() && pathsOverlap(real, realFolderPath(pub))) return std::nullopt;
  if (std::string inbox = inboxDirNow(); !inbox.empty() && pathsOverlap(real, realFolderPath(inbox)))
    return std::nullopt;
  return found;
}

// The text supplies the message after "refusing " and must have its placeholders in the order
// candidate, name, path.
Status Protected::checkCandidate(const std::string& dir, const char* what) const {
  std::string real = realFolderPath(dir);
  std::lock_guard lock(mu_);
  for (const auto& f : cfg_.folders) {
    if (pathsOverlap(real, realFolderPath(f.path))) {
      std::string text = what;
      // Fill the three placeholders: candidate, folder name (quoted), folder path.
      std::string out;
      int n = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'q')) {
          // The position picks the value; the letter after the percent sign is not looked at.
          // Inserted values are not scanned again, so a percent sign in a folder name stays as it
          // is.
          out += n == 0 ? real : n == 1 ? quote(f.name) : f.path;
          ++n;
          ++i;
        } else {
          out += text[i];
        }
      }
      return fail(Error("refusing " + out, ErrorKind::Invalid));
    }
  }
  return ok();
}

Status Protected::CheckInboxCandidate(const std::string& dir) const {
  return checkCandidate(dir,
                        "%s as the Inbox folder: it overlaps your protected folder %q (%s), so visitors' messages "
                        "could be shared");
}

// Together with the prefix, the message reads "refusing to serve", then the candidate's real path
// and the reason.
Status Protected::CheckPublicCandidate(const std::string& dir) const {
  return checkCandidate(dir,
                        "to serve %s: it overlaps your protected folder %q (%s), whose files are shared only with "
                        "the people you chose");
}

}  // namespace ambrel
