// One-time codes for the settings page. Wherever the page's address must
// leave the node's process (a browser started with it on its command line,
// where every local user can read it; a line on standard output), it carries
// a code instead of the settings key: 32 random hex digits, good once and for
// about a minute. The page trades the code for the key (POST
// /api/code/redeem) and keeps the key in memory; the key itself never leaves
// the settings folder, the node and the page.
//
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ambrel {

inline constexpr std::chrono::seconds kPageCodeLife{60};
// Live codes kept at once; minting beyond drops the oldest.
inline constexpr size_t kMaxPageCodes = 16;

class PageCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // now: the clock the codes age by (tests step it); unset: steady_clock.
  explicit PageCodes(Clock now = {});

  // A new code, live for kPageCodeLife.
  std::string Mint();
  // Whether code is live (not used, not expired); it stays live.
  bool Live(std::string_view code);
  // Uses code up: true when it was live.
  bool Take(std::string_view code);

 private:
  struct Code {
    std::string text;
    std::chrono::steady_clock::time_point expires;
  };
  // The index of a live code equal to `code`, compared in constant time
  // with every live one; -1 when none. Drops expired codes first.
  int findLocked(std::string_view code);

  Clock now_;
  std::mutex mu_;
  std::vector<Code> codes_;  // oldest first
};

// Whether a and b are equal, in a time that does not depend on where they
// first differ (lengths are compared first).
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace ambrel
