// Shared pieces of the service tests: a fresh identity in a temporary
// settings folder, and a log that the tests can read.
#pragma once

#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/log.h"
#include "identity/identity.h"
#include "support/test_support.h"

namespace ambrel::testing {

inline Identity makeIdentity(const TempDir& dir) {
  auto kp = ed25519Generate();
  Identity id;
  id.PublicKey = kp->publicKey;
  id.PrivateKey = kp->privateKey;
  id.path = dir.sub("identity.json");
  return id;
}

struct LogCapture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink, Level::Debug};
  std::string text() const { return sink->text(); }
  bool contains(std::string_view s) const { return sink->contains(s); }
  size_t count(std::string_view s) const {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }
};

}  // namespace ambrel::testing
