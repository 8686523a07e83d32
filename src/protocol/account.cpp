/*
 * Builds and reads the JSON messages of the account channel and checks two kinds of signature:
 * Ed25519 on an e-mail assertion and ECDSA by a device key. Verifying an assertion takes a fixed
 * path: the key id is read from the unverified payload, the public key is looked up, the signature
 * is checked over the payload bytes, and only then are the fields handed out. Signing and
 * verifying share kAssertionPrefix and deviceSigningText, so a change to either makes existing
 * signatures fail.
 */
#include "protocol/account.h"

#include "base/crypto.h"
#include "base/json.h"

namespace ambrel::protocol {

namespace {

// Stands for every assertion failure except an unknown key, so the result does not tell which
// check refused it.
Error invalidAssertion() { return Error(std::string(kInvalidAssertion), ErrorKind::Invalid); }

// Strict base64url without padding.
Result<std::string> b64urlNoPad(std::string_view s) {
  // Padding and the '+' and '/' of plain base64 are refused here, whatever base64UrlDecode itself
  // would accept.
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return fail("illegal base64 data", ErrorKind::Invalid);
  // One character left over after groups of four carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return fail("illegal base64 data", ErrorKind::Invalid);
  auto d = base64UrlDecode(s);
  // Without the round trip that follows, "QR" could decode to "A" just as "QQ" does, and one
  // assertion would have several spellings.
  if (!d) return d;
  // Reject non-canonical trailing bits.
  if (base64UrlEncode(*d) != s) return fail("illegal base64 data", ErrorKind::Invalid);
  return d;
}

}  // namespace

// Stops at the first member json::get refuses. A top-level null is an error here, unlike in the
// service messages.
Result<AccountRequest> decodeAccountRequest(std::string_view data) {
  auto parsed = json::decode(data, kAccountRequestLimit);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into an account request", ErrorKind::Invalid);
  AccountRequest r;
  for (auto [name, out] : {std::pair<const char*, std::string*>{"type", &r.type},
                           {"assertion", &r.assertion},
                           {"session", &r.session},
                           {"key", &r.key},
                           {"sig", &r.sig}}) {
    if (auto s = json::get(*parsed, name, *out); !s) return fail(s.error());
  }
  // Read outside the loop because v is an integer and the pairs above hold string pointers.
  if (auto s = json::get(*parsed, "v", r.v); !s) return fail(s.error());
  return r;
}

std::string encodeAccountRequest(const AccountRequest& r) {
  json::Json j = json::Json::object();
  j["v"] = r.v;
  j["type"] = r.type;
  json::putNonEmpty(j, "assertion", r.assertion);
  json::putNonEmpty(j, "session", r.session);
  json::putNonEmpty(j, "key", r.key);
  json::putNonEmpty(j, "sig", r.sig);
  return json::encode(j);
}

std::string encodeChallenge(const std::string& nonce) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["type"] = "challenge";
  j["nonce"] = nonce;
  return json::encode(j);
}

std::string encodeWelcome(const std::string& session, const std::string& email, int64_t expires,
                          const std::vector<Section>& sections) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["type"] = "welcome";
  j["session"] = session;
  j["email"] = email;
  j["expires"] = expires;
  // The array is made even when there are no sections, so the member is then [] and not missing.
  json::Json arr = json::Json::array();
  for (const auto& s : sections) {
    json::Json o = json::Json::object();
    o["id"] = s.id;
    o["title"] = s.title;
    arr.push_back(std::move(o));
  }
  j["sections"] = std::move(arr);
  return json::encode(j);
}

std::string encodeBye() { return R"({"v":1,"type":"bye"})"; }

std::string encodeVisitorError(int status, const std::string& code) {
  json::Json j = json::Json::object();
  j["v"] = 1;
  j["type"] = "error";
  j["status"] = status;
  j["code"] = code;
  return json::encode(j);
}

// signEmailAssertion signs exactly this text. The verifier works on the bytes it receives and
// never encodes again, so member order does not matter to it.
std::string encodeEmailAssertionPayload(const EmailAssertion& a) {
  json::Json j = json::Json::object();
  j["v"] = a.v;
  j["node"] = a.node;
  j["email"] = a.email;
  j["key"] = a.key;
  j["iat"] = a.iat;
  j["exp"] = a.exp;
  j["jti"] = a.jti;
  j["kid"] = a.kid;
  return json::encode(j);
}

// The 32-byte digest becomes 43 characters. The length of the key is not checked here.
std::string DeviceKeyHash(std::string_view deviceKey) {
  auto d = sha256(deviceKey);
  return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

namespace {

// Nothing is verified yet. Without a dot the whole text is taken as the payload;
// VerifyEmailAssertion refuses that case itself.
Result<json::Json> payloadJson(std::string_view assertion) {
  size_t dot = assertion.find('.');
  std::string_view part = assertion.substr(0, dot);
  auto raw = b64urlNoPad(part);
  if (!raw) return fail(invalidAssertion());
  auto j = json::decode(*raw, kAssertionLimit);
  if (!j || !j->is_object()) return fail(invalidAssertion());
  return j;
}

}  // namespace

// The id comes from an unverified payload, so it is fit only for choosing which key to verify
// with.
std::string AssertionKeyID(std::string_view assertion) {
  auto j = payloadJson(assertion);
  if (!j) return {};
  std::string kid;
  if (!json::get(*j, "kid", kid)) return {};
  return kid;
}

// Success means that the signature fits and the fields are filled. iat and exp are not compared
// with a clock, nor node, email and key with expected values; the caller has them in the result
// for that.
Result<EmailAssertion> VerifyEmailAssertion(std::string_view assertion, const AuthKeyMap& keys) {
  if (assertion.size() > kAssertionLimit) return fail(invalidAssertion());
  std::string kid = AssertionKeyID(assertion);
  if (kid.empty()) return fail(invalidAssertion());
  auto it = keys.find(kid);
  // Returned before the signature is looked at, so it says nothing about the rest of the
  // assertion.
  if (it == keys.end()) return fail(std::string(kUnknownAssertionKey), ErrorKind::NotFound);
  if (it->second.size() != 32) return fail(invalidAssertion());
  size_t dot = assertion.find('.');
  if (dot == std::string_view::npos) return fail(invalidAssertion());
  auto payload = b64urlNoPad(assertion.substr(0, dot));
  // A second dot would land in this part and be refused by the alphabet check.
  auto sig = b64urlNoPad(assertion.substr(dot + 1));
  if (!payload || !sig || sig->size() != 64) return fail(invalidAssertion());
  // The prefix ties the signature to this use: one made by the same key over other text does not
  // verify here.
  std::string signedText = std::string(kAssertionPrefix) + *payload;
  if (!ed25519Verify(it->second, signedText, *sig)) return fail(invalidAssertion());
  auto j = json::decode(*payload, kAssertionLimit);
  if (!j || !j->is_object()) return fail(invalidAssertion());
  EmailAssertion a;
  bool good = json::get(*j, "v", a.v) && json::get(*j, "node", a.node) && json::get(*j, "email", a.email) &&
              json::get(*j, "key", a.key) && json::get(*j, "iat", a.iat) && json::get(*j, "exp", a.exp) &&
              json::get(*j, "jti", a.jti) && json::get(*j, "kid", a.kid);
  if (!good || a.v != 1 || a.email.empty() || a.node.empty() || a.key.empty() || a.jti.empty() || a.kid != kid)
    return fail(invalidAssertion());
  return a;
}

// When signing fails the text ends in a bare dot, which VerifyEmailAssertion refuses because the
// signature is not 64 bytes long.
std::string signEmailAssertion(const EmailAssertion& a, std::string_view privateKey64) {
  std::string payload = encodeEmailAssertionPayload(a);
  auto sig = ed25519Sign(privateKey64, std::string(kAssertionPrefix) + payload);
  return base64UrlEncode(payload) + "." + base64UrlEncode(sig ? *sig : std::string());
}

// No newline follows the subject; adding one would change the digest and fail every device
// signature.
std::string deviceSigningText(std::string_view node, std::string_view nonce, std::string_view subject) {
  std::string s = "ambrel-account-v1 auth\n";
  s.append(node).append("\n").append(nonce).append("\n").append(subject);
  return s;
}

bool verifyDeviceSig(std::string_view key, std::string_view sig, std::string_view node, std::string_view nonce,
                     std::string_view subject) {
  // An uncompressed point is the byte 4, then x and y of 32 bytes each: 1 + 32 + 32 = 65.
  if (key.size() != 65 || static_cast<unsigned char>(key[0]) != 4 || sig.size() != 64) return false;
  return ecdsaP256VerifyDigest(key, sha256(deviceSigningText(node, nonce, subject)), sig);
}

}  // namespace ambrel::protocol
