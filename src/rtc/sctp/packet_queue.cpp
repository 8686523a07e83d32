/*
 * Queues packets and hands over the remainder at the end, under one lock.
 */
#include "rtc/sctp/packet_queue.h"

namespace ambrel::rtc::detail {

void PacketQueue::push(std::string packet) {
  std::lock_guard l(mu_);
  out_.push_back(std::move(packet));
}

bool PacketQueue::empty() const {
  std::lock_guard l(mu_);
  return out_.empty();
}

std::vector<std::string> PacketQueue::takeRest() {
  std::vector<std::string> rest;
  std::unique_lock l(mu_);
  // Waiting here would deadlock: flushing_ is cleared by this same thread, further up its stack.
  if (flushing_ && flusher_ == std::this_thread::get_id()) return rest;
  idle_.wait(l, [&] { return !flushing_; });
  rest.swap(out_);
  return rest;
}

}  // namespace ambrel::rtc::detail
