/*
 * Checks that a node's key survives the loss of its settings folder through a copy in a key store.
 * LoadIdentity prefers the file, falls back to the backup when the file is missing, and creates a
 * new pair when neither can be used; afterwards it brings the backup in line with the file. Memory
 * stores stand in for the system's keyring, and a captured log shows whether a failed backup was
 * reported. A store failure is only a warning while loading, but an error while forgetting.
 */
#include "identity/key_backup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// The order of the members matters: they are initialised as declared, and log takes the sink made
// just before it. Both share ownership, so a test can read the sink while the logger is in use.
struct Logged {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink};
};

// A store that refuses every write, like a locked or missing keyring.
class RefusingStore : public KeyStore {
 public:
  // Reading answers NotExist, so a caller sees an absent backup; the refusal shows only when it
  // writes or removes.
  Result<std::string> read(const std::string&) override { return fail("nothing", ErrorKind::NotExist); }
  Status write(const std::string&, std::string_view) override { return fail("store refused", ErrorKind::Unavailable); }
  Status remove(const std::string&) override { return fail("store refused", ErrorKind::Unavailable); }
};

TEST(KeyBackupTarget, OnePerAbsoluteSettingsFolder) {
  TempDir t;
  std::string a = keyBackupTarget(t.sub("a"));
  // The prefix has 21 characters and the first 8 bytes of the SHA-256 digest give 16 hex digits,
  // so a target is 37 characters long.
  ASSERT_EQ(a.size(), std::string("Ambrel Node identity ").size() + 16);
  EXPECT_EQ(a.rfind("Ambrel Node identity ", 0), 0u);
  auto digest = sha256(t.sub("a"));
  EXPECT_EQ(a.substr(21), hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8)));
  EXPECT_NE(a, keyBackupTarget(t.sub("b")));
  // The path is normalised before hashing, so a trailing slash or a detour through x/.. leads to
  // the same record. Otherwise one folder could end up with two backups.
  EXPECT_EQ(a, keyBackupTarget(t.sub("a/")));
  EXPECT_EQ(a, keyBackupTarget(t.sub("x/../a")));
}

TEST(LoadIdentity, CreatesThenLoadsAndKeepsTheBackupCurrent) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  auto first = LoadIdentity(t.sub("settings"), l.log, *store);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(first->restored);

  auto blob = store->read(keyBackupTarget(t.sub("settings")));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, "{\"data_dir\":\"" + t.sub("settings") + "\",\"private_key\":\"" +
                       base64Encode(first->id.PrivateKey) + "\"}");

  // The file exists now, so this call neither creates nor restores. The log check below covers
  // both calls, as they share one sink.
  auto again = LoadIdentity(t.sub("settings"), l.log, *store);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_FALSE(again->restored);
  EXPECT_EQ(again->id.PrivateKey, first->id.PrivateKey);
  EXPECT_FALSE(l.sink->contains("could not back up"));
}

TEST(LoadIdentity, DeletedSettingsFolderComesBackFromTheBackup) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  std::string dir = t.sub("settings");
  auto first = LoadIdentity(dir, l.log, *store);
  ASSERT_TRUE(first);
  // This reaches the file only. The backup record holds just the folder and the private key, which
  // is why the ID is empty after the restore.
  ASSERT_TRUE(first->id.SetNodeID("abcd2345"));
  std::filesystem::remove_all(dir);

  auto back = LoadIdentity(dir, l.log, *store);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->restored);
  EXPECT_FALSE(back->created);
  EXPECT_EQ(back->id.PrivateKey, first->id.PrivateKey);
  EXPECT_EQ(back->id.NodeID, "");
  auto onDisk = identity::Load(dir);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->PrivateKey, first->id.PrivateKey);

  // Without the backup as well, a new key pair is made.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ForgetIdentity(dir, *store));
  auto fresh = LoadIdentity(dir, l.log, *store);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->created);
  EXPECT_NE(fresh->id.PrivateKey, first->id.PrivateKey);
}

TEST(LoadIdentity, ADamagedFileIsNeverReplacedNorRestored) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  std::string dir = t.sub("settings");
  ASSERT_TRUE(LoadIdentity(dir, l.log, *store));
  // A good backup is still in the store at this point, yet the damaged file must produce an error
  // rather than be silently replaced from it.
  t.write("settings/identity.json", "{\"public_key\":\"short\"}", 0600);
  auto r = LoadIdentity(dir, l.log, *store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir + "/identity.json: invalid public key");
  EXPECT_EQ(t.read("settings/identity.json"), "{\"public_key\":\"short\"}");
}

TEST(LoadIdentity, ABackupWithAnotherKeyIsOverwrittenFromTheFile) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  std::string dir = t.sub("settings");
  auto mine = identity::LoadOrCreate(dir);
  ASSERT_TRUE(mine);
  // 64 bytes is the right length for a private key, so the record is well formed and only a
  // comparison with the file shows that it is out of date.
  ASSERT_TRUE(writeKeyBackup(*store, dir, std::string(64, 'k')));
  auto r = LoadIdentity(dir, l.log, *store);
  ASSERT_TRUE(r);
  auto key = readKeyBackup(*store, dir);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, mine->id.PrivateKey);
}

TEST(LoadIdentity, UnusableBackupsCountAsNone) {
  TempDir t;
  Logged l;
  std::string dir = t.sub("settings");
  // In turn: empty, not JSON, a key of 3 bytes, no key, and an array instead of an object. Each
  // round needs a new store and a deleted folder, or the identity file of the round before would
  // be loaded and created would be false.
  for (const std::string& blob : {std::string(""), std::string("not json"), std::string("{\"private_key\":\"AAAA\"}"),
                                  std::string("{\"data_dir\":\"x\"}"), std::string("[]")}) {
    auto store = memoryKeyStore();
    ASSERT_TRUE(store->write(keyBackupTarget(dir), blob));
    std::filesystem::remove_all(dir);
    auto r = LoadIdentity(dir, l.log, *store);
    ASSERT_TRUE(r) << blob << ": " << r.error().message();
    EXPECT_TRUE(r->created) << blob;
    // ...and the unusable record is replaced by a good one.
    auto key = readKeyBackup(*store, dir);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, r->id.PrivateKey);
  }
}

TEST(LoadIdentity, WithoutAStoreItWarnsAndRuns) {
  TempDir t;
  Logged l;
  auto none = nullKeyStore();
  auto r = LoadIdentity(t.sub("settings"), l.log, *none);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_TRUE(l.sink->contains("level=WARN msg=\"could not back up the node's key outside the settings folder\" error="))
      << l.sink->text();

  // The folder already has its identity file, so this run loads it and still tries the backup. A
  // second log keeps the warning from the first run out of the check.
  RefusingStore refusing;
  Logged l2;
  ASSERT_TRUE(LoadIdentity(t.sub("settings"), l2.log, refusing));
  EXPECT_TRUE(l2.sink->contains("error=\"store refused\"")) << l2.sink->text();
}

TEST(LoadIdentity, SeparateFoldersHaveSeparateIdentitiesAndBackups) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  auto a = LoadIdentity(t.sub("a"), l.log, *store);
  auto b = LoadIdentity(t.sub("b"), l.log, *store);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id.PrivateKey, b->id.PrivateKey);
  EXPECT_EQ(*readKeyBackup(*store, t.sub("a")), a->id.PrivateKey);
  EXPECT_EQ(*readKeyBackup(*store, t.sub("b")), b->id.PrivateKey);
}

TEST(KeyBackup, SizeLimit) {
  TempDir t;
  auto store = memoryKeyStore();
  // A settings path long enough to push the record over 2560 bytes.
  std::string longDir = "/" + std::string(2500, 'd');
  // The folder takes 2501 bytes, the key 88 in Base64 and the JSON around them 32: 2621 in all,
  // over the limit of 2560. The same key with a short folder passes.
  auto st = writeKeyBackup(*store, longDir, std::string(64, 'k'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key backup has an invalid size");
  EXPECT_TRUE(writeKeyBackup(*store, t.sub("s"), std::string(64, 'k')));
}

TEST(ForgetIdentity, RemovesFileAndBackupAndToleratesNeither) {
  TempDir t;
  auto store = memoryKeyStore();
  Logged l;
  std::string dir = t.sub("settings");
  ASSERT_TRUE(LoadIdentity(dir, l.log, *store));
  ASSERT_TRUE(ForgetIdentity(dir, *store));
  EXPECT_FALSE(identity::Load(dir));
  EXPECT_FALSE(readKeyBackup(*store, dir));
  // Forgetting is repeatable: an absent file, backup or folder counts as done.
  EXPECT_TRUE(ForgetIdentity(dir, *store));
  EXPECT_TRUE(ForgetIdentity(t.sub("never"), *store));

  RefusingStore refusing;
  // The file is long gone, but a store that cannot confirm the removal may still hold the key, so
  // its error is passed on.
  auto st = ForgetIdentity(dir, refusing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "store refused");
}

}  // namespace
}  // namespace ambrel
