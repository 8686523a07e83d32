// The protected folders: folders of this computer shared with chosen e-mail
// addresses. Holds protected.json, validates the owner's list when it is
// saved, answers the look-ups made while serving visitors, and keeps the
// protected folders, the public folder, the Inbox and the settings folder
// apart. Safe for use from any thread; lock order: Sessions, then
// Protected, then Inbox (the Inbox-folder function is called under the lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/log.h"

namespace ambrel {

inline constexpr int kDefaultSessionDays = 183;
inline constexpr int kMaxProtectedFolders = 100;
inline constexpr int kMaxFolderEmails = 500;
inline constexpr size_t kMaxFolderNameChars = 80;
inline constexpr size_t kProtectedFileLimit = 4194304;

struct ProtectedFolder {
  std::string id;    // 12 lower-case hex digits
  std::string name;  // what visitors see
  std::string path;  // absolute
  std::vector<std::string> emails;  // lower case, no repeats
  bool operator==(const ProtectedFolder&) const = default;
};

struct ProtectedConfig {
  int sessionDays = kDefaultSessionDays;
  std::vector<ProtectedFolder> folders;
};

// Encoding and decoding of protected.json (two-space indentation, final line feed).
std::string encodeProtectedConfig(const ProtectedConfig& c);
// The same object as a JSON value (the settings page gets it as it is stored).
nlohmann::ordered_json protectedConfigJSON(const ProtectedConfig& c);
Result<ProtectedConfig> decodeProtectedConfig(std::string_view text);

// A valid folder ID: exactly 12 characters of lower-case hex.
bool validFolderID(std::string_view id);

class Protected {
 public:
  using DirFn = std::function<std::string()>;

  // Never fails: a file that can't be loaded leaves sharing off until the next save.
  // inboxDir may be empty (no Inbox).
  static std::shared_ptr<Protected> OpenProtected(std::string dataDir, DirFn publicDir, DirFn inboxDir, Logger log);

  ProtectedConfig Config() const;
  // Validates and writes the list; nothing changes on an error.
  Result<ProtectedConfig> Save(int sessionDays, std::vector<ProtectedFolder> folders);

  // Folders listing the address (trimmed, lower-cased), without their address lists.
  std::vector<ProtectedFolder> FoldersFor(std::string_view email) const;
  bool Granted(std::string_view email) const;
  // The folder with this ID when it lists the address and does not overlap
  // the settings, public or Inbox folder now.
  std::optional<ProtectedFolder> Resolve(std::string_view email, std::string_view folderID) const;
  int SessionDays() const;

  // The list's version, which changes at every save (lock-free), and the
  // folders' paths with the version they belong to; for the check that keeps
  // the folders' files off the public site.
  uint64_t ListVersion() const { return version_.load(std::memory_order_acquire); }
  std::vector<std::string> FolderPaths(uint64_t& version) const;

  // Vetoes on the other folders: an error when the candidate overlaps a protected folder.
  Status CheckInboxCandidate(const std::string& dir) const;
  Status CheckPublicCandidate(const std::string& dir) const;

  const std::string& filePath() const { return file_; }

 private:
  Protected(std::string dataDir, DirFn publicDir, DirFn inboxDir, Logger log);
  Result<ProtectedConfig> normalize(int days, const std::vector<ProtectedFolder>& folders, bool saving) const;
  Status checkFolder(const std::string& abs) const;
  Status checkCandidate(const std::string& dir, const char* what) const;
  std::string publicDirNow() const { return publicDir_ ? publicDir_() : std::string(); }
  std::string inboxDirNow() const { return inboxDir_ ? inboxDir_() : std::string(); }

  std::string dataDir_;
  std::string file_;
  DirFn publicDir_;
  DirFn inboxDir_;
  Logger log_;
  mutable std::mutex mu_;
  ProtectedConfig cfg_;
  std::atomic<uint64_t> version_{1};  // moved under mu_ with cfg_
};

}  // namespace ambrel
