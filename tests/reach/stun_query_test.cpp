// The public address by STUN: server texts, one query against a small STUN
// responder on loopback (which first answers another transaction), and the
// joined errors when every server fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "reach/stun_query.h"
#include "rtc/stun/stun.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// Covers the path from a configured server text to a public address: normalizeStunServer() checks
// the text, stunQuery() asks one server, and stunPublicIP() goes through a list. The queries run
// against real UDP sockets on loopback. Responder answers from its own thread, and the last test
// uses a bound socket that stays silent until the context is canceled.
TEST(StunQuery, ServerTexts) {
  // A missing port becomes 3478 and a leading stun: is dropped. A port must be a number within
  // range, so 99999 fails. An IPv6 address needs brackets, because its own colons cannot be told
  // from the one before a port.
  struct Case {
    std::string in, want;  // want empty: unusable
  } cases[] = {
      {"stun.example.org", "stun.example.org:3478"},
      {"stun:stun.example.org", "stun.example.org:3478"},
      {"stun.example.org:3478", "stun.example.org:3478"},
      {"stun:stun.example.org:19302", "stun.example.org:19302"},
      {"198.51.100.1", "198.51.100.1:3478"},
      {"[2001:db8::1]:3478", "[2001:db8::1]:3478"},
      {"stun:host:port", ""},
      {"host:", ""},
      {"host:99999", ""},
      {":3478", ""},
      {"stun:", ""},
      {"a/b:3478", ""},
      {"2001:db8::1", ""},
  };
  for (const auto& c : cases) {
    auto r = normalizeStunServer(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      // The error quotes the text as it was given, before any prefix is removed.
      EXPECT_EQ(r.error().message(), "unusable STUN server \"" + c.in + "\"");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Answers each Binding request twice: first for another transaction, then
// for the right one, with the mapped address it is told.
class Responder {
 public:
  explicit Responder(std::string mappedIP) : mapped_(std::move(mappedIP)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so bind picks a free one. getsockname then writes the real port back
    // into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because loop() uses the socket at once.
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the thread must have left loop() before the descriptor is closed, or it
  // could poll a number already reused elsewhere.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void loop() {
    char buf[1500];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to stop_ when no datagram comes; a blocking read
      // would hold up the destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto req = rtc::stun::parse(std::string_view(buf, size_t(n)));
      if (!req) continue;
      requests_++;
      auto addr = *rtc::SocketAddress::parse(mapped_, 40000);
      // A well-formed success answer that differs in its transaction id and address. A client that
      // took the first answer would report 192.0.2.66.
      std::string other = rtc::stun::Builder(rtc::stun::kBindingSuccess, rtc::stun::newTransactionId())
                              .addXorMappedAddress(*rtc::SocketAddress::parse("192.0.2.66", 1))
                              .finish();
      // Repeating the request's transaction id is what marks this answer as the one to accept.
      std::string right =
          rtc::stun::Builder(rtc::stun::kBindingSuccess, req->transactionId()).addXorMappedAddress(addr).finish();
      ::sendto(fd_, other.data(), other.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ::sendto(fd_, right.data(), right.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::string mapped_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(StunQuery, AnswerToAnotherTransactionIsIgnored) {
  Responder r("198.51.100.44");
  auto ip = stunQuery(Context::background(), "stun:127.0.0.1:" + std::to_string(r.port()));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "198.51.100.44");
}

TEST(StunQuery, ServersInOrderAndJoinedErrors) {
  Responder r("198.51.100.45");
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30s);
  // The first text is unusable, so the result shows that a failing server does not end the search.
  auto first = stunPublicIP(ctx, {"bad:name:x", "127.0.0.1:" + std::to_string(r.port())});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "198.51.100.45");

  auto none = stunPublicIP(ctx, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no STUN servers configured");

  auto all = stunPublicIP(ctx, {"bad:name:x", "stun:"});
  ASSERT_FALSE(all);
  // One line per server, each led by the text as configured. The server "stun:" followed by the
  // separator therefore reads "stun::".
  EXPECT_EQ(all.error().message(),
            "bad:name:x: unusable STUN server \"bad:name:x\"\nstun:: unusable STUN server \"stun:\"");
  cancel();
}

TEST(StunQuery, CanceledContextEndsTheWait) {
  // A bound socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([&, c = cancel] {
    char b[64];
    ::recv(fd, b, sizeof b, 0);  // the request went out: now give up
    c();
  });
  auto ip = stunQuery(ctx, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // Joined before the assertions, since a failed ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  t.join();
  ::close(fd);
  ASSERT_FALSE(ip);
  // The kind must be Canceled, which tells giving up on request from a time-out.
  EXPECT_TRUE(ip.error().is(ErrorKind::Canceled)) << ip.error().message();
}

}  // namespace
}  // namespace ambrel
