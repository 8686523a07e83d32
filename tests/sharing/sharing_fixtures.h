// Helpers of the sharing tests: a visitor's P-256 device key, a service
// sign-in key that mints e-mail assertions, and a manual clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/timefmt.h"
#include "protocol/account.h"

namespace ambrel::testing {

// Owns one generated key pair and frees it when destroyed. Copying is deleted because two copies
// would free the same key.
class DeviceKey {
 public:
  DeviceKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    // An uncompressed P-256 point: one format byte, then x and y of 32 bytes each.
    unsigned char buf[65];
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n);
    pub_.assign(reinterpret_cast<char*>(buf), n);
  }
  ~DeviceKey() { EVP_PKEY_free(key_); }
  DeviceKey(const DeviceKey&) = delete;
  DeviceKey& operator=(const DeviceKey&) = delete;

  const std::string& publicKey() const { return pub_; }
  // Raw r||s over SHA-256 of text.
  std::string sign(const std::string& text) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    size_t n = 0;
    // The first call has no buffer and only reports the largest possible size. The second one
    // signs and sets n to the real length, which can be shorter, so the parsing below uses n and
    // not der.size().
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::string der(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &n,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MD_CTX_free(md);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(n));
    unsigned char raw[64] = {};
    // DER drops leading zero bytes, so r or s may need fewer than 32 bytes. Padding on the left
    // keeps s at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw + 32, 32);
    ECDSA_SIG_free(sig);
    return std::string(reinterpret_cast<char*>(raw), 64);
  }
  std::string signB64(const std::string& node, const std::string& nonce, const std::string& subject) const {
    return base64Encode(sign(protocol::deviceSigningText(node, nonce, subject)));
  }

 private:
  EVP_PKEY* key_;
  std::string pub_;
};

class ServiceKey {
 public:
  ServiceKey() : pair_(*ed25519Generate()) {}
  std::string id() const { return protocol::AuthKeyID(pair_.publicKey); }
  const std::string& publicKey() const { return pair_.publicKey; }
  protocol::AuthKeyMap map() const { return {{id(), pair_.publicKey}}; }
  std::string mint(protocol::EmailAssertion a) const {
    // A key ID set by the test is left alone, so an assertion can name one key and be signed by
    // another. The parameter is a copy, so the caller's assertion stays unchanged.
    if (a.kid.empty()) a.kid = id();
    return protocol::signEmailAssertion(a, pair_.privateKey);
  }

 private:
  Ed25519KeyPair pair_;
};

// Time stands still until advance() is called, and a negative step moves it back. The lock lets
// other threads read the time meanwhile.
class ManualClock {
 public:
  explicit ManualClock(SysTime start = std::chrono::system_clock::from_time_t(1900000000)) : t_(start) {}
  SysTime now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  int64_t unix() const { return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count(); }
  std::function<SysTime()> fn() {
    // Holds a pointer to this clock, so the clock must outlive whatever keeps the function.
    return [this] { return now(); };
  }

 private:
  mutable std::mutex mu_;
  SysTime t_;
};

}  // namespace ambrel::testing
