/*
 * Checks signing, hashing, base64 and random helpers against fixed vectors and by round trips.
 * Keys, signatures and digests are raw byte strings, turned into hex only for comparison.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/strings.h"

using namespace ambrel;

namespace {
// Turns each pair of hex digits into one byte. A last unpaired digit is dropped, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
}  // namespace

// RFC 8032, test 2.
TEST(Ed25519, Rfc8032Vector) {
  std::string seed = unhex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto pub = ed25519PublicFromSeed(seed);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hexEncode(*pub), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The private key is the 32-byte seed followed by the 32-byte public key, 64 bytes in all.
  auto sig = ed25519Sign(seed + *pub, unhex("72"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(hexEncode(*sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(*pub, unhex("72"), *sig));
  EXPECT_FALSE(ed25519Verify(*pub, unhex("73"), *sig));
  // A signature one byte short must be refused, not only one that fails the mathematics.
  EXPECT_FALSE(ed25519Verify(*pub, unhex("72"), sig->substr(0, 63)));
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto kp = ed25519Generate();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->publicKey.size(), 32u);
  ASSERT_EQ(kp->privateKey.size(), 64u);
  EXPECT_EQ(kp->privateKey.substr(32), kp->publicKey);
  auto sig = ed25519Sign(kp->privateKey, "hello");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ed25519Verify(kp->publicKey, "hello", *sig));
  EXPECT_FALSE(ed25519Sign("short", "x"));
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, StandardAndUrlSafe) {
  struct Case { std::string raw, std, url; };
  // The last case separates the two alphabets: bytes fb ff split into the six-bit values 62, 63
  // and 60, which give +/8 in the standard form and -_8 in the URL form.
  const Case cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
                        {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64UrlEncode(c.raw), c.url);
    auto d = base64Decode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(*d, c.raw);
    auto u = base64UrlDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, c.raw);
  }
  // The standard decoder insists on exact padding and its own alphabet. Zh== has the right shape,
  // but the four bits left over after its single byte are not zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_8=", "Zh=="}) EXPECT_FALSE(base64Decode(bad)) << bad;
  // The URL decoder is looser here: it accepts padding although the encoder writes none.
  EXPECT_TRUE(base64UrlDecode("Zg=="));
}

TEST(Random, HexLengthAndRange) {
  EXPECT_EQ(randomHex(16).size(), 32u);
  EXPECT_NE(randomHex(16), randomHex(16));
  // The argument is an exclusive upper bound, so results run from 0 to 6.
  for (int i = 0; i < 100; ++i) EXPECT_LT(randomUint64(7), 7u);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}
