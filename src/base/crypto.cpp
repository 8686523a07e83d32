/*
 * Wraps OpenSSL for keys, signatures, digests, keyed hashes and random bytes, and adds its own
 * base64 codec. Byte strings come in as views, and the lengths of raw keys and signatures are
 * checked before fixed-size reads. Signing and base64 decoding report problems as an Error, while
 * the verify functions return false for malformed input and for a wrong signature alike. Generated
 * keys, hex strings and random numbers draw on one randomBytes, which ends the process rather than
 * return without random data.
 */
#include "base/crypto.h"

#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/strings.h"

namespace ambrel {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> ed25519PublicFromSeed(std::string_view seed) {
  if (seed.size() != 32) return fail("ed25519: bad seed length", ErrorKind::Invalid);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), 32));
  if (!key) return fail("ed25519: bad seed");
  std::string pub(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 || len != 32)
    return fail("ed25519: cannot derive public key");
  return pub;
}

Result<Ed25519KeyPair> ed25519Generate() {
  std::string seed = randomBytes(32);
  auto pub = ed25519PublicFromSeed(seed);
  if (!pub) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return fail(pub.error());
  }
  Ed25519KeyPair kp;
  kp.publicKey = *pub;
  kp.privateKey = seed + *pub;
  // The seed is wiped before its string is freed, since freeing alone can leave the bytes in
  // memory; kp.privateKey keeps the copy the caller needs.
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<std::string> ed25519Sign(std::string_view priv, std::string_view msg) {
  if (priv.size() != 64) return fail("ed25519: bad private key length", ErrorKind::Invalid);
  // The first 32 bytes are the seed, which is what OpenSSL takes as the raw private key. The
  // public half is not read, as OpenSSL derives it again.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(priv), 32));
  if (!key) return fail("ed25519: bad private key");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; the message then goes in
  // whole through the one-shot EVP_DigestSign, with no update calls.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail("ed25519: sign init failed");
  std::string sig(64, '\0');
  size_t len = 64;
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, u8(msg), msg.size()) != 1 ||
      len != 64)
    return fail("ed25519: sign failed");
  return sig;
}

bool ed25519Verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(pub), 32));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 for a valid signature and 0 or a negative value otherwise, so a plain truth
  // test would take some errors for success.
  return EVP_DigestVerify(ctx.get(), u8(sig), 64, u8(msg), msg.size()) == 1;
}

// Builds an OpenSSL key from either accepted form, rewrites the raw r||s signature as DER, which
// EVP_PKEY_verify expects, and checks it against the digest as given, without hashing again.
bool ecdsaP256VerifyDigest(std::string_view publicKey, const Sha256Digest& digest, std::string_view raw) {
  if (raw.size() != 64) return false;
  PkeyPtr key;
  // An uncompressed point is a 0x04 byte followed by X and Y of 32 bytes each, 65 in all. Anything
  // else is tried as DER.
  if (publicKey.size() == 65 && static_cast<unsigned char>(publicKey[0]) == 0x04) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return false;
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    OSSL_PARAM_BLD_free(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pk = nullptr;
    if (pctx && params && EVP_PKEY_fromdata_init(pctx) == 1)
      EVP_PKEY_fromdata(pctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    key.reset(pk);
  } else {
    const unsigned char* p = u8(publicKey);
    key.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKey.size())));
  }
  // DER can carry another kind of key, such as RSA, so the algorithm is checked. A key that failed
  // to build or parse above is null and stops here too.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return false;
  BIGNUM* r = BN_bin2bn(u8(raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(u8(raw) + 32, 32, nullptr);
  // On success sig owns r and s, and ECDSA_SIG_free releases them; on failure they still belong to
  // this function, so they are freed here.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (derLen <= 0) return false;
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool good = vctx && EVP_PKEY_verify_init(vctx) == 1 &&
              EVP_PKEY_verify(vctx, der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(vctx);
  OPENSSL_free(der);
  return good;
}

Sha256Digest sha256(std::string_view data) {
  Sha256Digest d;
  SHA256(u8(data), data.size(), d.data());
  return d;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {
std::string hmac(const char* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()), u8(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}
}  // namespace

std::string hmacSha1(std::string_view key, std::string_view data) { return hmac("SHA1", key, data); }
std::string hmacSha256(std::string_view key, std::string_view data) { return hmac("SHA256", key, data); }

void randomBytes(void* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    std::abort();
  }
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  randomBytes(s.data(), n);
  return s;
}

std::string randomHex(size_t nBytes) { return hexEncode(randomBytes(nBytes)); }

uint64_t randomUint64(uint64_t n) {
  if (n <= 1) return 0;
  // Dropping values at or above limit, a multiple of n, keeps the remainders equally likely. For n
  // = 10, UINT64_MAX % 10 is 5, so the top six values, ending in 610 to 615, are drawn again;
  // without that, 0 to 5 would come up slightly more often.
  uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
  for (;;) {
    uint64_t v;
    randomBytes(&v, sizeof v);
    if (v < limit) return v % n;
  }
}

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = data.size() - i;
  // A lone byte fills two characters, the second completed with zero bits: "M" (0x4D) gives 19 and
  // 16, hence "TQ", or "TQ==" with padding.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Strict decoding: every group complete (with padding when `padded`), no
// stray characters, unused bits zero.
Result<std::string> decode(std::string_view text, const char* alpha, bool padded) {
  int8_t table[256];
  std::fill(std::begin(table), std::end(table), -1);
  for (int k = 0; k < 64; ++k) table[static_cast<unsigned char>(alpha[k])] = static_cast<int8_t>(k);
  auto bad = [&](size_t pos) {
    return fail("illegal base64 data at input byte " + std::to_string(pos), ErrorKind::Invalid);
  };
  std::string_view body = text;
  size_t padCount = 0;
  if (padded) {
    if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
    while (!body.empty() && body.back() == '=' && padCount < 2) {
      body.remove_suffix(1);
      ++padCount;
    }
  } else {
    while (!body.empty() && body.back() == '=' && padCount < 2) {
      body.remove_suffix(1);
      ++padCount;
    }
    // Padding may be absent here, but when present it must complete the group: "TQ" and "TQ=="
    // pass, "TQ=" does not.
    if (padCount > 0 && text.size() % 4 != 0) return bad(body.size());
  }
  // One leftover character carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return bad(body.size());
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < body.size(); ++k) {
    int8_t v = table[static_cast<unsigned char>(body[k])];
    if (v < 0) return bad(k);
    // Six bits enter per character and a byte leaves once eight are waiting. For "TQ", 19 then 16
    // make 1232 in 12 bits; shifting right by 4 gives 77, "M". Bits pushed off the top of acc have
    // already been written out.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero so that different last characters cannot give the same bytes: "TR"
  // would also yield "M" but leaves 0001, and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body.size() - 1);
  return out;
}

}  // namespace

std::string base64Encode(std::string_view d) { return encode(d, kStd, true); }
std::string base64UrlEncode(std::string_view d) { return encode(d, kUrl, false); }
std::string base64UrlEncodePadded(std::string_view d) { return encode(d, kUrl, true); }
Result<std::string> base64Decode(std::string_view t) { return decode(t, kStd, true); }
Result<std::string> base64UrlDecode(std::string_view t) { return decode(t, kUrl, false); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes the same time wherever the contents differ. It reads one length from both
  // sides, hence the size test first.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ambrel
