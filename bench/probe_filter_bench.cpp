// The probe filter's cost: nanoseconds per datagram for the filter alone
// (ordinary 1200-byte datagrams and probes), and datagrams per second
// through a loopback UdpMux with and without the filter in front.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "reach/probe_conn.h"
#include "reach/probe_filter.h"
#include "rtc/ice/udp_mux.h"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

struct Counter : rtc::MuxEndpoint {
  std::atomic<uint64_t> n{0};
  void receive(std::string_view, const rtc::SocketAddress&) override { n++; }
};

double nsPer(size_t iters, Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / double(iters); }

// Datagrams per second from one mux to another over loopback.
double throughput(bool filtered) {
  auto rx = rtc::UdpMux::open({});
  auto tx = rtc::UdpMux::open({});
  if (!rx || !tx) return 0;
  auto probe = std::make_shared<ProbeConn>();
  if (filtered) installProbeFilter(probe, **rx);
  auto counter = std::make_shared<Counter>();
  (*rx)->registerAddress(*rtc::SocketAddress::parse("127.0.0.1", (*tx)->port()), counter);
  auto to = *rtc::SocketAddress::parse("127.0.0.1", (*rx)->port());
  std::string d(1200, '\x17');
  const uint64_t total = 200000;
  auto start = Clock::now();
  uint64_t sent = 0;
  while (sent < total) {
    // Stay within what the socket buffer holds, so loss does not skew the figure.
    while (sent - counter->n.load() > 2000) std::this_thread::yield();
    if ((*tx)->sendTo(d, to)) sent++;
  }
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (counter->n.load() < total * 99 / 100 && Clock::now() < deadline) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = double(counter->n.load()) / secs;
  (*rx)->close();
  (*tx)->close();
  return rate;
}

}  // namespace

int main() {
  ProbeConn p;
  auto hit = p.Expect("0123456789abcdef");
  std::string ordinary(1200, '\x17');
  std::string probe = "ambrel-probe-v1 ffffffffffffffff";
  const size_t n = 20'000'000;
  size_t taken = 0;
  auto t0 = Clock::now();
  for (size_t i = 0; i < n; i++) taken += p.filter(ordinary);
  auto t1 = Clock::now();
  for (size_t i = 0; i < n / 10; i++) taken += p.filter(probe);
  auto t2 = Clock::now();
  std::printf("filter, ordinary 1200-byte datagram: %.2f ns\n", nsPer(n, t1 - t0));
  std::printf("filter, probe with another nonce:    %.2f ns (taken %zu)\n", nsPer(n / 10, t2 - t1), taken);
  for (int round = 0; round < 2; round++) {
    double without = throughput(false);
    double with = throughput(true);
    std::printf("through the shared socket: %.0f datagrams/s without the filter, %.0f with (%.1f%%)\n", without, with,
                100.0 * (with - without) / without);
  }
  return 0;
}
