/*
 * Checks how a node's key pair is kept in identity.json and read back. Each test has its own
 * temporary folder, so none depends on another. A fixed key pair lets the expected file text be
 * built exactly, while the create path generates its own pair and is checked by signing. A missing
 * file and a damaged one must stay distinguishable: LoadOrCreate makes a new key for the first and
 * leaves the second untouched.
 */
#include "identity/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// A fixed key: seed 0x01..0x20, its public key from the seed.
Identity fixedIdentity(const std::string& dataDir) {
  std::string seed;
  for (int i = 1; i <= 32; ++i) seed.push_back(static_cast<char>(i));
  auto pub = ed25519PublicFromSeed(seed);
  EXPECT_TRUE(pub);
  Identity id;
  id.PublicKey = *pub;
  // The private key is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  // Nothing is written here; path only tells a later save() where to go.
  id.PrivateKey = seed + *pub;
  id.path = dataDir + "/identity.json";
  return id;
}

// Returns the permission bits without the file type. A path that stat cannot examine gives 0,
// which matches neither 0600 nor 0700, so a missing file fails the checks.
unsigned modeOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(IdentityFile, ExactFormWithAndWithoutNodeID) {
  TempDir t;
  Identity id = fixedIdentity(t.path());
  ASSERT_TRUE(id.save());
  std::string pub64 = base64Encode(id.PublicKey), priv64 = base64Encode(id.PrivateKey);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters, and 64 bytes make 22 groups, so 88.
  ASSERT_EQ(pub64.size(), 44u);
  ASSERT_EQ(priv64.size(), 88u);
  EXPECT_EQ(t.read("identity.json"),
            "{\n  \"public_key\": \"" + pub64 + "\",\n  \"private_key\": \"" + priv64 + "\"\n}");
  EXPECT_EQ(modeOf(t.sub("identity.json")), 0600u);

  // SetNodeID writes the file itself, as the new text is there without another save(). While the
  // ID is empty, the node_id member is left out.
  ASSERT_TRUE(id.SetNodeID("abcd2345"));
  EXPECT_EQ(t.read("identity.json"), "{\n  \"public_key\": \"" + pub64 + "\",\n  \"private_key\": \"" + priv64 +
                                         "\",\n  \"node_id\": \"abcd2345\"\n}");
  struct stat st;
  EXPECT_NE(::stat(t.sub("identity.json.tmp").c_str(), &st), 0);

  auto loaded = identity::Load(t.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->NodeID, "abcd2345");
  EXPECT_EQ(loaded->PrivateKey, id.PrivateKey);
  EXPECT_EQ(loaded->PublicKeyBase64(), pub64);
}

TEST(IdentityFile, SaveReplacesALeftoverTemporaryFile) {
  TempDir t;
  // The leftover has mode 0644; the 0600 expected below shows that its mode is not carried over to
  // the file with the private key.
  t.write("identity.json.tmp", "half-written", 0644);
  Identity id = fixedIdentity(t.path());
  ASSERT_TRUE(id.save());
  struct stat st;
  EXPECT_NE(::stat(t.sub("identity.json.tmp").c_str(), &st), 0);
  EXPECT_EQ(modeOf(t.sub("identity.json")), 0600u);
  EXPECT_TRUE(identity::Load(t.path()));
}

TEST(IdentityFile, SaveReplacesALeftoverTemporaryLink) {
  TempDir t;
  t.write("elsewhere", "do not touch", 0644);
  // Writing through this link would put the private key into the other file, so the link itself
  // has to be replaced.
  ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), t.sub("identity.json.tmp").c_str()), 0);
  Identity id = fixedIdentity(t.path());
  ASSERT_TRUE(id.save());
  EXPECT_EQ(t.read("elsewhere"), "do not touch");
  EXPECT_TRUE(identity::Load(t.path()));
}

TEST(IdentityFile, FailedSaveKeepsTheNodeIDInMemoryAsOnDisk) {
  TempDir t;
  // save() does not create the folder, so the write inside SetNodeID fails and the ID must return
  // to its old value, here empty.
  Identity id = fixedIdentity(t.sub("missing-folder"));
  auto st = id.SetNodeID("abcd2345");
  ASSERT_FALSE(st);
  EXPECT_EQ(id.NodeID, "");
}

TEST(IdentityLoad, MissingFileIsRecognisable) {
  TempDir t;
  auto r = identity::Load(t.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotExist));
}

TEST(IdentityLoad, DamagedFilesGiveTheirReason) {
  TempDir t;
  Identity id = fixedIdentity(t.path());
  std::string pub64 = base64Encode(id.PublicKey), priv64 = base64Encode(id.PrivateKey);
  const std::string path = t.sub("identity.json");
  struct Case {
    std::string content;
    std::string prefix;
  };
  // AAAA decodes to 3 bytes instead of 32, and the public key in the private key's place to 32
  // instead of 64. A node_id of the wrong type fails the whole parse instead of counting as
  // absent.
  for (const auto& c : std::vector<Case>{
           {"{not json", "parse " + path + ": "},
           {"[1,2]", "parse " + path + ": "},
           {"{\"public_key\":\"AAAA\",\"private_key\":\"" + priv64 + "\"}", path + ": invalid public key"},
           {"{\"public_key\":\"" + pub64 + "\",\"private_key\":\"" + pub64 + "\"}", path + ": invalid private key"},
           {"{\"public_key\":\"" + pub64 + "\",\"private_key\":\"!!\"}", path + ": invalid private key"},
           {"{\"private_key\":\"" + priv64 + "\"}", path + ": invalid public key"},
           {"{\"public_key\":\"" + pub64 + "\",\"private_key\":\"" + priv64 + "\",\"node_id\":5}", "parse " + path},
       }) {
    t.write("identity.json", c.content, 0600);
    auto r = identity::Load(t.path());
    ASSERT_FALSE(r) << c.content;
    EXPECT_FALSE(r.error().is(ErrorKind::NotExist));
    // Starting at 0, rfind can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

TEST(IdentityLoad, ExtraMembersAreIgnored) {
  TempDir t;
  Identity id = fixedIdentity(t.path());
  t.write("identity.json",
          "{\"comment\":\"x\",\"public_key\":\"" + base64Encode(id.PublicKey) + "\",\"private_key\":\"" +
              base64Encode(id.PrivateKey) + "\"}",
          0600);
  auto r = identity::Load(t.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->NodeID, "");
  EXPECT_EQ(r->path, t.sub("identity.json"));
}

TEST(IdentityLoadOrCreate, CreatesOnceWithPrivateFolderAndFile) {
  TempDir t;
  std::string dir = t.sub("a/settings");
  auto first = identity::LoadOrCreate(dir);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->id.PublicKey.size(), 32u);
  EXPECT_EQ(first->id.PrivateKey.size(), 64u);
  EXPECT_EQ(first->id.PrivateKey.substr(32), first->id.PublicKey);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/identity.json"), 0600u);

  auto second = identity::LoadOrCreate(dir);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->id.PrivateKey, first->id.PrivateKey);

  auto sig = second->id.Sign("hello");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(ed25519Verify(first->id.PublicKey, "hello", *sig));
  EXPECT_FALSE(ed25519Verify(first->id.PublicKey, "hellO", *sig));
}

TEST(IdentityLoadOrCreate, NeverReplacesADamagedFile) {
  TempDir t;
  t.write("identity.json", "{broken", 0600);
  auto r = identity::LoadOrCreate(t.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(t.read("identity.json"), "{broken");
}

TEST(IdentityRestore, FromThePrivateKeyAlone) {
  TempDir t;
  Identity src = fixedIdentity(t.path());
  std::string dir = t.sub("restored");
  auto r = identity::Restore(dir, src.PrivateKey);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PublicKey, src.PublicKey);
  // The node ID is not part of the private key, so a restore cannot bring it back.
  EXPECT_EQ(r->NodeID, "");
  EXPECT_EQ(modeOf(dir), 0700u);
  auto loaded = identity::Load(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PrivateKey, src.PrivateKey);

  auto bad = identity::Restore(dir, "short");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid private key");
}

}  // namespace
}  // namespace ambrel
