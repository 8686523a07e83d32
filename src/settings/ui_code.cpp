/*
 * Mints, checks and uses up short-lived page codes held in one list under a mutex. Each operation
 * goes through findLocked(), which needs the lock held and clears out expired codes before it
 * searches.
 */
#include "settings/ui_code.h"

#include "base/crypto.h"

namespace ambrel {

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

PageCodes::PageCodes(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::string PageCodes::Mint() {
  Code c{randomHex(16), now_() + kPageCodeLife};
  std::lock_guard lock(mu_);
  // Called only to drop expired codes, so they don't push out a live one below.
  findLocked({});
  if (codes_.size() >= kMaxPageCodes) codes_.erase(codes_.begin());
  codes_.push_back(c);
  return c.text;
}

int PageCodes::findLocked(std::string_view code) {
  auto now = now_();
  std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  int found = -1;
  // The loop goes on after a match, so its length doesn't tell the position.
  for (size_t i = 0; i < codes_.size(); ++i)
    if (sameSecret(codes_[i].text, code) && found < 0) found = static_cast<int>(i);
  return code.empty() ? -1 : found;
}

bool PageCodes::Live(std::string_view code) {
  std::lock_guard lock(mu_);
  return findLocked(code) >= 0;
}

bool PageCodes::Take(std::string_view code) {
  std::lock_guard lock(mu_);
  int i = findLocked(code);
  if (i < 0) return false;
  codes_.erase(codes_.begin() + i);
  return true;
}

}  // namespace ambrel
