// Shared pieces of the service tests: a fresh identity in a temporary
// settings folder, a log that the tests can read, and one service double
// per test suite.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/json.h"
#include "identity/identity.h"
#include "service/double_process.h"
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

// A suite whose tests share one service double, reset before each test.
class ServiceDoubleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { double_ = new ServiceDoubleProcess(); }
  static void TearDownTestSuite() {
    delete double_;
    double_ = nullptr;
  }
  void SetUp() override { double_->post("/test/reset", json::Json::object()); }

  static inline ServiceDoubleProcess* double_ = nullptr;
};

}  // namespace ambrel::testing
