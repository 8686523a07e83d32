#include "net/local_host.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(LocalHostHeader, OnlyTheNamesABrowserHereUses) {
  struct Case {
    std::string host, listen;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"localhost:7465", "127.0.0.1:7465", true},
      {"127.0.0.1:7465", "127.0.0.1:7465", true},
      {"[::1]:7465", "127.0.0.1:7465", true},
      {"127.0.0.5:7465", "127.0.0.5:7465", true},  // the listener's own address
      {"[::1]:7465", "[::1]:7465", true},
      {"localhost:7465", "[::1]:7465", true},
      {"localhost", "127.0.0.1:80", true},  // browsers leave out the default port
      {"127.0.0.1", "127.0.0.1:80", true},
      {"localhost", "127.0.0.1:7465", false},
      {"localhost:7466", "127.0.0.1:7465", false},
      {"127.0.0.5:7465", "127.0.0.1:7465", false},
      {"attacker.example:7465", "127.0.0.1:7465", false},
      {"localhost.attacker.example:7465", "127.0.0.1:7465", false},
      {"localhost:7465.attacker.example", "127.0.0.1:7465", false},
      {"localhost:74650", "127.0.0.1:7465", false},
      {"localhost:", "127.0.0.1:7465", false},
      {"Localhost:7465", "127.0.0.1:7465", false},
      {"::1:7465", "127.0.0.1:7465", false},
      {"", "127.0.0.1:7465", false},
      {"", "", false},
      {"localhost:7465", "garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(localHostHeaderOK(c.host, c.listen), c.ok) << c.host << " on " << c.listen;
}

}  // namespace
}  // namespace ambrel
