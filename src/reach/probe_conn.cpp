/*
 * Compares probe datagrams with the one expected nonce and wakes whoever waits for it. Expect
 * stores the nonce with a fresh ProbeHit, filter checks the text after the prefix, and a match
 * closes the hit on which wait blocks.
 */
#include "reach/probe_conn.h"

namespace ambrel {

void ProbeHit::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ProbeHit::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ProbeHit::wait(const ContextPtr& ctx, Clock::duration d) const {
  std::unique_lock lock(mu_);
  return ctx->waitFor(cv_, lock, d, [&] { return closed_; });
}

std::shared_ptr<ProbeHit> ProbeConn::Expect(const std::string& nonce) {
  auto hit = std::make_shared<ProbeHit>();
  std::lock_guard lock(mu_);
  nonce_ = nonce;
  hit_ = hit;
  return hit;
}

bool ProbeConn::filter(std::string_view d) {
  if (d.size() < kProbePrefix.size() || d.substr(0, kProbePrefix.size()) != kProbePrefix) return false;
  std::string_view rest = d.substr(kProbePrefix.size());
  std::shared_ptr<ProbeHit> hit;
  {
    std::lock_guard lock(mu_);
    if (!nonce_.empty() && rest == nonce_) {
      // Taken out under the lock, so a repeated probe finds nothing to close.
      hit = std::move(hit_);
      hit_.reset();
      nonce_.clear();
    }
  }
  if (hit) hit->close();
  return true;
}

}  // namespace ambrel
