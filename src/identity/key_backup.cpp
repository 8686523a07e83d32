/*
 * Settles which key the node runs with and keeps a copy of it in a KeyStore. LoadIdentity takes
 * the key from identity.json, from the copy when that file is missing, and from a new pair when
 * the copy is unusable too. The copy is a JSON record stored under a name derived from the
 * settings folder; writeKeyBackup builds it and readKeyBackup checks it on the way back.
 * ForgetIdentity removes the file first and then the copy.
 */
#include "identity/key_backup.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace ambrel {

namespace {

// The failed write costs LoadIdentity no more than a logged warning, and the successful remove
// lets ForgetIdentity finish on a system without a store.
class NullKeyStore final : public KeyStore {
 public:
  Result<std::string> read(const std::string&) override {
    return fail("no credential store on this system", ErrorKind::NotExist);
  }
  Status write(const std::string&, std::string_view) override {
    return fail("no credential store on this system", ErrorKind::Unavailable);
  }
  Status remove(const std::string&) override { return ok(); }
};

class MemoryKeyStore final : public KeyStore {
 public:
  Result<std::string> read(const std::string& target) override {
    std::lock_guard lk(mu_);
    auto it = items_.find(target);
    if (it == items_.end()) return fail("credential not found", ErrorKind::NotExist);
    return it->second;
  }
  Status write(const std::string& target, std::string_view blob) override {
    std::lock_guard lk(mu_);
    items_[target] = std::string(blob);
    return ok();
  }
  Status remove(const std::string& target) override {
    std::lock_guard lk(mu_);
    items_.erase(target);
    return ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// Reads before writing, so a copy that already matches is left alone. A missing, damaged or
// different copy is overwritten with the key in use. A failed write is logged and does not stop
// the node from starting.
void ensureKeyBackup(KeyStore& store, const std::string& dataDir, const Identity& id, const Logger& log) {
  if (auto key = readKeyBackup(store, dataDir); key && constantTimeEqual(*key, id.PrivateKey)) return;
  if (auto st = writeKeyBackup(store, dataDir, id.PrivateKey); !st)
    log.warn("could not back up the node's key outside the settings folder", {{"error", st.error()}});
}

}  // namespace

#ifndef AMBREL_HAVE_LIBSECRET
std::shared_ptr<KeyStore> systemKeyStore() { return nullKeyStore(); }
#endif

std::shared_ptr<KeyStore> nullKeyStore() { return std::make_shared<NullKeyStore>(); }
std::shared_ptr<KeyStore> memoryKeyStore() { return std::make_shared<MemoryKeyStore>(); }

// The name depends on the path, so a folder that was moved no longer finds the copy made under its
// old path. Eight digest bytes give the 16 hex digits.
std::string keyBackupTarget(const std::string& dataDir) {
  std::string abs = dataDir.empty() ? dataDir : absPath(dataDir);
  auto digest = sha256(abs);
  return "Ambrel Node identity " + hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

Result<std::string> readKeyBackup(KeyStore& store, const std::string& dataDir) {
  auto blob = store.read(keyBackupTarget(dataDir));
  if (!blob) return fail(blob.error());
  if (blob->empty()) return fail("empty credential", ErrorKind::Invalid);
  auto doc = json::decode(*blob, kMaxKeyBackupSize);
  if (!doc || !doc->is_object()) return fail("credential is not a key backup", ErrorKind::Invalid);
  std::string dir, key64;
  if (!json::get(*doc, "data_dir", dir) || !json::get(*doc, "private_key", key64))
    return fail("credential is not a key backup", ErrorKind::Invalid);
  auto key = base64Decode(key64);
  if (!key || key->size() != 64) return fail("invalid key in backup", ErrorKind::Invalid);
  return std::move(*key);
}

Status writeKeyBackup(KeyStore& store, const std::string& dataDir, std::string_view privateKey) {
  json::Json rec = json::Json::object();
  rec["data_dir"] = dataDir;
  rec["private_key"] = base64Encode(privateKey);
  std::string blob = json::encode(rec);
  // The same limit applies when readKeyBackup decodes, so a record too long to be read back, for
  // example because of a very long path, is never stored.
  if (blob.empty() || blob.size() > kMaxKeyBackupSize) return fail("key backup has an invalid size", ErrorKind::Invalid);
  return store.write(keyBackupTarget(dataDir), blob);
}

Result<LoadedIdentity> LoadIdentity(const std::string& dataDir, const Logger& log, KeyStore& store) {
  auto loaded = identity::Load(dataDir);
  if (loaded) {
    ensureKeyBackup(store, dataDir, *loaded, log);
    return LoadedIdentity{std::move(*loaded), false, false};
  }
  // A damaged file is never replaced on our own, and never by the backup.
  if (!loaded.error().is(ErrorKind::NotExist)) return fail(loaded.error());
  // This comes before creating a key because ensureKeyBackup would then replace the old copy with
  // the new key. A failed Restore returns for the same reason and leaves the copy in place.
  if (auto key = readKeyBackup(store, dataDir)) {
    auto restored = identity::Restore(dataDir, *key);
    if (!restored) return fail(restored.error().wrap("restore identity from backup"));
    return LoadedIdentity{std::move(*restored), false, true};
  }
  // LoadOrCreate looks for the file again, so its own flag is passed on: it is false if the file
  // has appeared since the first Load.
  auto created = identity::LoadOrCreate(dataDir);
  if (!created) return fail(created.error());
  ensureKeyBackup(store, dataDir, created->id, log);
  return LoadedIdentity{std::move(created->id), created->created, false};
}

Result<LoadedIdentity> LoadIdentity(const std::string& dataDir, const Logger& log) {
  auto store = systemKeyStore();
  return LoadIdentity(dataDir, log, *store);
}

Status ForgetIdentity(const std::string& dataDir, KeyStore& store) {
  std::string path = pathJoin(dataDir, kIdentityFileName);
  // A file that is already gone counts as removed, so the call can be repeated after the store
  // failed. Until the copy is gone too, LoadIdentity could restore the key from it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove", path));
  return store.remove(keyBackupTarget(dataDir));
}

Status ForgetIdentity(const std::string& dataDir) {
  auto store = systemKeyStore();
  return ForgetIdentity(dataDir, *store);
}

}  // namespace ambrel
