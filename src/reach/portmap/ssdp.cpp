/*
 * Builds the multicast discovery request, reads replies, and runs the loop that ties the two
 * together. ssdpSearch sends the text from encodeSsdpSearch on an unconnected UDP socket, then
 * hands the datagrams it receives to parseSsdpAnswer and pairs each location found with the
 * sender's address. A reply that does not parse is skipped and the wait goes on, while a socket
 * error or an ended context fails the whole search, including answers already gathered.
 */
#include "reach/portmap/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"

namespace ambrel::portmap {

namespace {

constexpr size_t kMaxLocation = 2048;
// Upper bound on one poll, so that an ended context is noticed within about a tenth of a second
// even when no reply arrives.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

// Strips \r at the end only, which is where cutting a CRLF line at its \n leaves it. A line
// holding just \r becomes empty, and parseSsdpAnswer needs that to see the end of the headers.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string encodeSsdpSearch(std::string_view kind, int waitSeconds) {
  // MX is clamped to 1..5: 0 goes out as 1, and 30 as 5. The empty line at the end closes the
  // header block.
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + std::string(kind) +
         "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(std::clamp(waitSeconds, 1, 5)) + "\r\n\r\n";
}

std::optional<std::string> parseSsdpAnswer(std::string_view d) {
  size_t eol = d.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view status = trimSpaces(d.substr(0, eol));
  auto words = split(std::string(status), " ");
  if (words.size() < 2 || words[0].rfind("HTTP/1.", 0) != 0 || words[1] != "200") return std::nullopt;
  std::optional<std::string> location;
  size_t at = eol + 1;
  while (at < d.size()) {
    size_t end = d.find('\n', at);
    std::string_view line = d.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Moves on before the line is judged, so the continue statements below cannot loop on the same
    // line.
    at = end == std::string_view::npos ? d.size() : end + 1;
    line = trimSpaces(line);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (toLower(std::string(trimSpaces(line.substr(0, colon)))) != "location") continue;
    std::string_view value = trimSpaces(line.substr(colon + 1));
    if (location || value.empty() || value.size() > kMaxLocation) return std::nullopt;  // two, or unusable
    location = std::string(value);
  }
  return location;
}

Result<std::vector<SsdpAnswer>> ssdpSearch(const ContextPtr& ctx, std::string_view kind,
                                           std::chrono::milliseconds wait) {
  // Non-blocking, so that a poll that reports data which is then gone ends in EAGAIN below and not
  // in a receive that hangs past the deadline.
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return fail(errnoError(errno, "socket", "ssdp"));
  int ttl = 2;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  // Responders answer within MX seconds, at a random moment: one second
  // leaves the rest of the wait for the answer to arrive.
  std::string req = encodeSsdpSearch(kind, 1);
  if (::sendto(sock.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return fail(errnoError(errno, "send", "ssdp search"));

  std::vector<SsdpAnswer> answers;
  auto deadline = Clock::now() + wait;
  char buf[1536];
  while (answers.size() < kMaxSsdpAnswers) {
    if (ctx->done()) return fail(ctx->err());
    auto now = Clock::now();
    if (now >= deadline) break;
    auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    pollfd p{sock.get(), POLLIN, 0};
    // The cast drops fractions of a millisecond. The added one keeps a remainder of 0.4 ms from
    // becoming a zero timeout and a busy loop; a full slice polls for 101 ms.
    int timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return fail(errnoError(errno, "poll", "ssdp"));
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(errnoError(errno, "receive", "ssdp"));
    }
    auto location = parseSsdpAnswer(std::string_view(buf, size_t(n)));
    if (!location) continue;
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    SsdpAnswer a{ip, *location};
    // A repeated reply would otherwise use up places under kMaxSsdpAnswers. One responder naming
    // two different locations keeps both.
    bool seen = std::any_of(answers.begin(), answers.end(), [&](const SsdpAnswer& o) {
      return o.responder == a.responder && o.location == a.location;
    });
    if (!seen) answers.push_back(std::move(a));
  }
  return answers;
}

}  // namespace ambrel::portmap
