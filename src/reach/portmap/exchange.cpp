/*
 * Carries one request and its reply over UDP to the gateway. dialGateway() makes a connected
 * socket wrapped in a link, and exchange() sends on that link and waits, repeating the request
 * when a reply is lost or too short. Both layers check the context, so cancelling it ends the
 * exchange early.
 */
#include "reach/portmap/exchange.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "reach/portmap/gateway.h"
#include "reach/portmap/mapping.h"

namespace ambrel::portmap {

namespace {

// Owns the descriptor and closes it on destruction.
class UdpGatewayLink : public GatewayLink {
 public:
  explicit UdpGatewayLink(int fd) : fd_(fd) {}
  ~UdpGatewayLink() override { ::close(fd_); }

  Status send(std::string_view d) override {
    if (::send(fd_, d.data(), d.size(), 0) < 0) return fail(errnoError(errno, "write udp"));
    return ok();
  }

  Result<std::string> receive(const ContextPtr& ctx, Clock::duration wait) override {
    // Fixed once, so interrupted calls and empty slices do not extend the wait.
    auto end = Clock::now() + wait;
    char buf[1100];
    for (;;) {
      if (ctx->done()) return fail(ctx->err());
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) return fail("read udp: i/o timeout", ErrorKind::Timeout);
      // Short slices, so a canceled attempt gives up promptly.
      auto slice = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
      pollfd p{fd_, POLLIN, 0};
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would give 0 and make the loop
      // spin.
      int ms = int(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      int r = ::poll(&p, 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errnoError(errno, "poll"));
      }
      if (r == 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errnoError(errno, "read udp"));
      }
      // A datagram longer than the buffer arrives cut to 1100 bytes, as recv drops the rest.
      return std::string(buf, size_t(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

// Takes the address as raw network-order bytes, 4 for IPv4 or 16 for IPv6, not as text.
Result<std::unique_ptr<GatewayLink>> dialGateway(std::string_view gateway) {
  sockaddr_storage ss{};
  socklen_t len;
  if (gateway.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(kGatewayPort);
    std::memcpy(&sa->sin_addr, gateway.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (gateway.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(kGatewayPort);
    std::memcpy(&sa->sin6_addr, gateway.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return fail("unusable gateway address", ErrorKind::Invalid);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errnoError(errno, "socket"));
  // Connecting a UDP socket sends nothing; it fixes the peer, so the kernel delivers only
  // datagrams from that address and port.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "dial udp " + ipText(gateway)));
  }
  return std::unique_ptr<GatewayLink>(new UdpGatewayLink(fd));
}

Result<std::string> exchange(const ContextPtr& ctx, GatewayLink& link, std::string_view request, size_t minReply,
                             const ExchangeSchedule& schedule) {
  for (int i = 0; i < schedule.tries; i++) {
    if (ctx->done()) return fail(ctx->err());
    if (auto st = link.send(request); !st) return fail(st.error());
    Clock::duration wait = schedule.wait;
    // With 300 ms left to the deadline the wait is 300 ms instead of the scheduled second; a
    // deadline already past gives zero, not a negative wait.
    if (auto left = ctx->remaining(); left && *left < wait) wait = std::max(*left, Clock::duration::zero());
    auto reply = link.receive(ctx, wait);
    if (!reply) {
      // Only a timeout leads to another try; other errors end the exchange at once.
      if (reply.error().is(ErrorKind::Timeout)) continue;
      return fail(reply.error());
    }
    // A shorter reply is dropped and uses up this try, so callers can read minReply bytes of what
    // they get without checking again.
    if (reply->size() >= minReply) return reply;
  }
  return fail(kNoReply, ErrorKind::Timeout);
}

bool isTimeout(const Error& e) { return e.is(ErrorKind::Timeout) || e.is(ErrorKind::DeadlineExceeded); }

}  // namespace ambrel::portmap
