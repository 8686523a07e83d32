/*
 * Learns the machine's public IPv4 address by asking STUN servers one at a time. stunPublicIP goes
 * through its list and calls stunQuery, which checks the name with normalizeStunServer, resolves
 * it, sends a Binding request on a connected UDP socket and polls for the matching reply. The
 * request is sent once and not repeated, so a lost datagram ends that server's turn with a
 * timeout. The calls block the calling thread.
 */
#include "reach/stun_query.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "rtc/ice/socket_address.h"
#include "rtc/stun/stun.h"

namespace ambrel {

namespace {

constexpr auto kQueryLimit = std::chrono::seconds(5);

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<std::string> normalizeStunServer(const std::string& server) {
  std::string s = server;
  if (s.rfind("stun:", 0) == 0) s = s.substr(5);
  // The default port is added only when there is no colon at all, so an IPv6 literal must bring
  // its own: "[::1]" is refused and "[::1]:3478" passes.
  if (s.find(':') == std::string::npos) s += ":3478";
  std::string_view host, port;
  std::string_view v(s);
  if (!v.empty() && v[0] == '[') {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':')
      return fail("unusable STUN server " + quote(server), ErrorKind::Invalid);
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    size_t colon = v.rfind(':');
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
    // A colon left in front of the last one means an IPv6 literal without brackets: "::1" splits
    // into ":" and "1" and is refused.
    if (host.find(':') != std::string_view::npos) return fail("unusable STUN server " + quote(server), ErrorKind::Invalid);
  }
  long long p;
  bool badHost = host.empty() || host.find_first_of("/?#@ \t") != std::string_view::npos;
  // allDigits rules out a sign, and the length test bounds the number before it is parsed: 99999
  // gets that far and then fails the range test.
  if (badHost || !allDigits(port) || port.size() > 5 || !parseInt64(port, p) || p > 65535)
    return fail("unusable STUN server " + quote(server), ErrorKind::Invalid);
  return s;
}

Result<std::string> stunQuery(const ContextPtr& parent, const std::string& server) {
  auto norm = normalizeStunServer(server);
  if (!norm) return fail(norm.error());
  auto [ctx, cancel] = Context::withTimeout(parent, kQueryLimit);
  // Cancels the derived context on whichever return path is taken.
  struct Cancel {
    CancelFn f;
    ~Cancel() { f(); }
  } guard{cancel};

  std::string host, port;
  // normalizeStunServer has accepted this text, so the bracket and colon looked for here exist;
  // close + 2 steps over "]:".
  if ((*norm)[0] == '[') {
    size_t close = norm->find(']');
    host = norm->substr(1, close - 1);
    port = norm->substr(close + 2);
  } else {
    size_t colon = norm->rfind(':');
    host = norm->substr(0, colon);
    port = norm->substr(colon + 1);
  }
  addrinfo hints{};
  // IPv4 only, so a bracketed IPv6 literal passes normalizeStunServer but fails in the lookup.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int r = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); r != 0 || !res) {
    return fail("lookup " + host + ": " + (r == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(r))),
                ErrorKind::NotFound);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return fail(errnoError(errno, "socket"));
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other addresses
  // are not delivered here.
  int cr = ::connect(fd, res->ai_addr, res->ai_addrlen);
  // Saved first, because freeaddrinfo may change errno.
  int ce = errno;
  freeaddrinfo(res);
  if (cr != 0) return fail(errnoError(ce, "dial udp " + *norm));

  auto tid = rtc::stun::newTransactionId();
  std::string req = rtc::stun::Builder(rtc::stun::kBindingRequest, tid).finish({}, false);
  if (::send(fd, req.data(), req.size(), 0) < 0) return fail(errnoError(errno, "write udp " + *norm));

  char buf[1500];
  for (;;) {
    if (ctx->done()) {
      // The derived context ends with its parent as well, so the parent's own error is reported
      // when it is the cause, and a timeout only when this query's limit ran out.
      if (parent->done()) return fail(parent->err());
      return fail("read udp " + *norm + ": i/o timeout", ErrorKind::Timeout);
    }
    auto left = ctx->remaining().value_or(kQueryLimit);
    // Rounded up and kept within 1..50 ms: 0.3 ms left polls for 1 ms and does not spin, while 3 s
    // left polls for 50 ms, so a cancelled parent is noticed soon.
    int ms = int(std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1, 50));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "poll"));
    }
    if (r == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errnoError(errno, "read udp " + *norm));
    }
    auto msg = rtc::stun::parse(std::string_view(buf, size_t(n)));
    if (!msg) return fail(msg.error());
    if (msg->transactionId() != tid) continue;  // not the answer to this request
    auto mapped = msg->mappedAddress();
    if (!mapped || !mapped->valid()) return fail("STUN response without XOR-MAPPED-ADDRESS", ErrorKind::Invalid);
    std::string ip = mapped->ip();
    if (ip.empty()) return fail("unusable address from STUN", ErrorKind::Invalid);
    return ip;
  }
}

Result<std::string> stunPublicIP(const ContextPtr& ctx, const std::vector<std::string>& servers) {
  if (servers.empty()) return fail("no STUN servers configured", ErrorKind::NotFound);
  std::vector<std::string> errors;
  for (const auto& s : servers) {
    auto ip = stunQuery(ctx, s);
    if (ip) return ip;
    errors.push_back(s + ": " + ip.error().message());
    // With the context over, the remaining servers would fail too; the error then lists just those
    // tried.
    if (ctx->done()) break;
  }
  return fail(join(errors, "\n"), ErrorKind::Unavailable);
}

}  // namespace ambrel
