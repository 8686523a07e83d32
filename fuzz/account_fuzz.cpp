// Account channel frames as a visitor sends them: the request decoder, the
// e-mail assertion inside it (key ID, signature, payload) and the device
// signature check. Nothing may crash, and no assertion may verify unless it
// was signed with the service key below.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "protocol/account.h"

namespace {

const ambrel::protocol::AuthKeyMap& keys() {
  static const ambrel::protocol::AuthKeyMap m = [] {
    std::string seed(32, '\x11');
    auto pub = *ambrel::ed25519PublicFromSeed(seed);
    return ambrel::protocol::AuthKeyMap{{ambrel::protocol::AuthKeyID(pub), pub}, {"short", "x"}};
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = ambrel::protocol::decodeAccountRequest(in);
  std::string assertion = r ? r->assertion : std::string(in);
  (void)ambrel::protocol::AssertionKeyID(assertion);
  auto a = ambrel::protocol::VerifyEmailAssertion(assertion, keys());
  if (a && (a->v != 1 || a->email.empty() || a->jti.empty())) __builtin_trap();
  if (r) {
    auto key = ambrel::base64Decode(r->key);
    auto sig = ambrel::base64Decode(r->sig);
    if (key && sig) (void)ambrel::protocol::verifyDeviceSig(*key, *sig, "abcd2345", "nonce", r->session);
  }
  (void)ambrel::protocol::DecodeAuthKeySet(in, 16384);
  return 0;
}
