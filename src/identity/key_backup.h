// The backup of the node's private key outside the settings folder, in the
// platform's credential store (the Secret Service on desktop Linux), and the
// choice between loading, restoring and creating the identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "identity/identity.h"

namespace ambrel {

// A credential store holding one secret blob per target name.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The blob; ErrorKind::NotExist when there is none.
  virtual Result<std::string> read(const std::string& target) = 0;
  // Replaces any credential of the same target.
  virtual Status write(const std::string& target, std::string_view blob) = 0;
  // A missing credential counts as success.
  virtual Status remove(const std::string& target) = 0;
};

// The store of this system: the Secret Service when a session bus is there and
// the build has it, otherwise a store that holds nothing and refuses writes.
// Never blocks for long: every call has a short time limit.
std::shared_ptr<KeyStore> systemKeyStore();
// A store that holds nothing (read: NotExist, write: Unavailable, remove: ok).
std::shared_ptr<KeyStore> nullKeyStore();
// An in-memory store, for tests.
std::shared_ptr<KeyStore> memoryKeyStore();

// "Ambrel Node identity " + 16 hex digits of SHA-256 of the absolute path.
std::string keyBackupTarget(const std::string& dataDir);
inline constexpr size_t kMaxKeyBackupSize = 2560;

struct LoadedIdentity {
  Identity id;
  bool created = false;
  bool restored = false;
};

// Loads the identity, restores it from the key backup when identity.json is
// missing, or creates a new one; makes sure the backup holds the key.
Result<LoadedIdentity> LoadIdentity(const std::string& dataDir, const Logger& log);
Result<LoadedIdentity> LoadIdentity(const std::string& dataDir, const Logger& log, KeyStore& store);

// Removes identity.json and the key backup.
Status ForgetIdentity(const std::string& dataDir);
Status ForgetIdentity(const std::string& dataDir, KeyStore& store);

// The 64-byte key of a usable backup of this folder; an error when there is none.
Result<std::string> readKeyBackup(KeyStore& store, const std::string& dataDir);
Status writeKeyBackup(KeyStore& store, const std::string& dataDir, std::string_view privateKey);

}  // namespace ambrel
