// Wire messages of the account channel ("ambrel-account-v1") and the e-mail
// assertion the service signs for a visitor: a payload and an Ed25519
// signature, each base64url without padding, joined by ".".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/service_messages.h"  // AuthKeySet, AuthKeyID

namespace ambrel::protocol {

inline constexpr size_t kAccountRequestLimit = 8192;
inline constexpr size_t kAssertionLimit = 2048;
inline constexpr std::string_view kAssertionPrefix = "ambrel-email-assertion-v1\n";

// Key ID -> 32-byte Ed25519 public key.
using AuthKeyMap = std::map<std::string, std::string>;

struct AccountRequest {
  int64_t v = 0;
  std::string type;
  std::string assertion;
  std::string session;
  std::string key;
  std::string sig;
};
// At most 8192 bytes; names without regard to case; wrong types are errors.
Result<AccountRequest> decodeAccountRequest(std::string_view data);
std::string encodeAccountRequest(const AccountRequest& r);

struct Section {
  std::string id;
  std::string title;
};

std::string encodeChallenge(const std::string& nonce);
std::string encodeWelcome(const std::string& session, const std::string& email, int64_t expires,
                          const std::vector<Section>& sections);
std::string encodeBye();
// {"v":1,"type":"error","status":...,"code":...}
std::string encodeVisitorError(int status, const std::string& code);

struct EmailAssertion {
  int64_t v = 0;
  std::string node;
  std::string email;
  std::string key;
  int64_t iat = 0;
  int64_t exp = 0;
  std::string jti;
  std::string kid;
};
std::string encodeEmailAssertionPayload(const EmailAssertion& a);

// base64url (no padding) of SHA-256 of the 65-byte device key.
std::string DeviceKeyHash(std::string_view deviceKey);
// The kid of the payload, or "" when it can't be read.
std::string AssertionKeyID(std::string_view assertion);

// The two failures callers tell apart.
inline constexpr std::string_view kInvalidAssertion = "invalid email assertion";
inline constexpr std::string_view kUnknownAssertionKey = "email assertion signed by an unknown key";
Result<EmailAssertion> VerifyEmailAssertion(std::string_view assertion, const AuthKeyMap& keys);

// Signs a payload into an assertion (tests and the tools that mint them).
std::string signEmailAssertion(const EmailAssertion& a, std::string_view privateKey64);

// The text the device key signs: "ambrel-account-v1 auth\n<node>\n<nonce>\n<subject>".
std::string deviceSigningText(std::string_view node, std::string_view nonce, std::string_view subject);
// Key 65 bytes (uncompressed P-256), signature 64 bytes r||s over SHA-256 of the text.
bool verifyDeviceSig(std::string_view key, std::string_view sig, std::string_view node, std::string_view nonce,
                     std::string_view subject);

}  // namespace ambrel::protocol
