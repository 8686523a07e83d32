// A minimal STUN server on loopback for the ICE tests: answers Binding
// requests with the sender's address or a given one, or stays silent; what it
// answers may change while it runs.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/ice/socket_address.h"
#include "rtc/stun/stun.h"

namespace ambrel::rtc::testing {

class TinyStunServer {
 public:
  // mapped: "a.b.c.d:port" to report; empty: the sender's own address.
  explicit TinyStunServer(bool answer, std::string mapped = "") : answer_(answer), mapped_(std::move(mapped)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t l = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
    port_ = ntohs(sa.sin_port);
    timeval tv{0, 2000};  // also how often held-back answers go out
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      struct Due {
        std::chrono::steady_clock::time_point at;
        std::string resp;
        sockaddr_storage to;
        socklen_t len;
      };
      std::vector<Due> due;  // answers held back by the delay
      char buf[1500];
      while (!stop_) {
        auto now = std::chrono::steady_clock::now();
        for (auto it = due.begin(); it != due.end();) {
          if (it->at > now) {
            ++it;
            continue;
          }
          ::sendto(fd_, it->resp.data(), it->resp.size(), 0, reinterpret_cast<sockaddr*>(&it->to), it->len);
          it = due.erase(it);
        }
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        requests_++;
        auto m = stun::parse(std::string_view(buf, size_t(n)));
        if (!m || !answer_) continue;
        std::string mapped = this->mapped();
        auto addr = mapped.empty() ? SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&from), fl)
                                   : SocketAddress::parseHostPort(mapped);
        auto resp = stun::Builder(stun::kBindingSuccess, m->transactionId()).addXorMappedAddress(*addr).finish();
        if (int d = delayMs_.load()) {  // a distant server
          due.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(d), resp, from, fl});
          continue;
        }
        ::sendto(fd_, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~TinyStunServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TinyStunServer(const TinyStunServer&) = delete;
  TinyStunServer& operator=(const TinyStunServer&) = delete;

  std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }
  void setAnswering(bool answer) { answer_ = answer; }
  // Answers this long after each request, as a server a round trip away
  // would.
  void setDelay(std::chrono::milliseconds d) { delayMs_ = int(d.count()); }
  void setMapped(std::string mapped) {
    std::lock_guard l(mu_);
    mapped_ = std::move(mapped);
  }

 private:
  std::string mapped() {
    std::lock_guard l(mu_);
    return mapped_;
  }

  std::atomic<bool> answer_;
  std::atomic<int> delayMs_{0};
  std::mutex mu_;
  std::string mapped_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace ambrel::rtc::testing
