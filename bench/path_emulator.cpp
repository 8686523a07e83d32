// A network path in user space, for benchmarks across network namespaces on
// a kernel without netem: it takes the packets an NFQUEUE rule hands it
// (iptables -t mangle -A PREROUTING -i <veth> -j NFQUEUE --queue-num N
// --queue-bypass, so packets arriving on a veth end, already owned by no
// sending socket) and gives each its verdict later: after a one-way delay
// with jitter, at a rate, or never (random loss, or a full queue).
//
//   path_emulator --queue N [--delay-ms D] [--jitter-ms J] [--loss-percent P]
//                 [--rate-mbit R] [--queue-ms Q] [--seed S] [--trace N]
//
// Packets keep their order (jitter moves a packet later, never ahead of the
// one before). With a rate, each packet also waits for the ones ahead of it
// to be "sent"; a packet that would wait more than Q ms (default 50) for
// that is dropped, as a router's queue would. Prints its counters as one
// line ("emulator queue=N packets=… bytes=… lost=… overflow=… max_wait_ms=…")
// when it gets SIGINT or SIGTERM, then exits. --trace N prints the first N
// packets (time, length, STUN or DTLS record kind) to standard error.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using Us = std::chrono::microseconds;

struct Config {
  int queue = -1;
  double delayMs = 0;
  double jitterMs = 0;
  double lossPercent = 0;
  double rateMbit = 0;  // 0: no limit
  double queueMs = 50;
  unsigned seed = 1;
  int trace = 0;  // print the first this many packets' times and kinds to stderr
};

struct Held {
  uint32_t id;
  Clock::time_point release;
};

struct State {
  Config cfg;
  std::mt19937_64 rng;
  std::deque<Held> held;
  Clock::time_point lastRelease{};  // of the latest packet accepted
  Clock::time_point linkFree{};     // when the emulated link has sent what it holds
  uint64_t packets = 0, bytes = 0, lost = 0, overflow = 0;
  double maxWaitMs = 0;
};

// What a UDP datagram of a data channel carries, from its first byte: STUN,
// or a DTLS record (handshake, alert, application data).
const char* kindOf(const unsigned char* ip, int got) {
  if (got < 29 || (ip[0] >> 4) != 4 || ip[9] != 17) return "other";
  const int ihl = (ip[0] & 15) * 4;
  if (got <= ihl + 8) return "udp";
  const unsigned char b = ip[ihl + 8];
  if (b < 2) return "stun";
  if (b == 20) return "dtls-ccs";
  if (b == 21) return "dtls-alert";
  if (b == 22) return "dtls-handshake";
  if (b == 23) return "dtls-data";
  if (b >= 32 && b <= 63) return "dtls13-record";  // the unified header of DTLS 1.3's encrypted records
  return "udp";
}

std::atomic<bool> stop{false};

void onSignal(int) { stop = true; }

int onPacket(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* st = static_cast<State*>(data);
  const nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const uint32_t id = ntohl(ph->packet_id);
  // Only the headers are copied to us: the length is the IP header's.
  unsigned char* payload = nullptr;
  const int got = nfq_get_payload(nfa, &payload);
  int len = 0;
  if (got >= 4 && (payload[0] >> 4) == 4) len = (payload[2] << 8) | payload[3];
  else if (got >= 6 && (payload[0] >> 4) == 6) len = 40 + ((payload[4] << 8) | payload[5]);
  const auto now = Clock::now();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (st->cfg.trace > 0 && st->packets + st->lost + st->overflow < uint64_t(st->cfg.trace)) {
    std::fprintf(stderr, "trace queue=%d t=%.1fms len=%d %s\n", st->cfg.queue,
                 std::chrono::duration<double, std::milli>(now.time_since_epoch()).count(), len, kindOf(payload, got));
  }
  if (st->cfg.lossPercent > 0 && unit(st->rng) * 100.0 < st->cfg.lossPercent) {
    ++st->lost;
    return nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
  }
  auto at = now;
  if (st->cfg.rateMbit > 0) {
    const auto start = std::max(now, st->linkFree);
    const auto wait = std::chrono::duration<double, std::milli>(start - now).count();
    if (wait > st->cfg.queueMs) {
      ++st->overflow;
      return nfq_set_verdict(qh, id, NF_DROP, 0, nullptr);
    }
    st->maxWaitMs = std::max(st->maxWaitMs, wait);
    const double sendUs = double(len) * 8.0 / st->cfg.rateMbit;  // bits / (Mbit/s) = us
    st->linkFree = start + Us(int64_t(sendUs));
    at = st->linkFree;
  }
  double delay = st->cfg.delayMs;
  if (st->cfg.jitterMs > 0) delay += (unit(st->rng) * 2.0 - 1.0) * st->cfg.jitterMs;
  at += Us(int64_t(std::max(0.0, delay) * 1000.0));
  at = std::max(at, st->lastRelease);  // no reordering
  st->lastRelease = at;
  ++st->packets;
  st->bytes += uint64_t(len);
  st->held.push_back({id, at});
  return 0;
}

bool parse(int argc, char** argv, Config& c) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--queue") c.queue = std::atoi(v);
    else if (a == "--delay-ms") c.delayMs = std::atof(v);
    else if (a == "--jitter-ms") c.jitterMs = std::atof(v);
    else if (a == "--loss-percent") c.lossPercent = std::atof(v);
    else if (a == "--rate-mbit") c.rateMbit = std::atof(v);
    else if (a == "--queue-ms") c.queueMs = std::atof(v);
    else if (a == "--seed") c.seed = unsigned(std::strtoul(v, nullptr, 10));
    else if (a == "--trace") c.trace = std::atoi(v);
    else return false;
  }
  return c.queue >= 0 && c.queue <= 65535 && c.delayMs >= 0 && c.jitterMs >= 0 && c.lossPercent >= 0 &&
         c.lossPercent <= 100 && c.rateMbit >= 0 && c.queueMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  State st;
  if (!parse(argc, argv, st.cfg)) {
    std::fprintf(stderr,
                 "usage: path_emulator --queue N [--delay-ms D] [--jitter-ms J] [--loss-percent P] "
                 "[--rate-mbit R] [--queue-ms Q] [--seed S]\n");
    return 2;
  }
  st.rng.seed(st.cfg.seed);
  // The machine's load must not show up as jitter of our own.
  sched_param sp{};
  sp.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::fprintf(stderr, "path_emulator: no real-time priority\n");
  mlockall(MCL_CURRENT | MCL_FUTURE);

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("path_emulator: nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, uint16_t(st.cfg.queue), &onPacket, &st);
  if (!qh) {
    std::perror("path_emulator: nfq_create_queue");
    nfq_close(h);
    return 1;
  }
  nfq_set_mode(qh, NFQNL_COPY_PACKET, 64);  // headers only
  nfq_set_queue_maxlen(qh, 100000);
  const int fd = nfq_fd(h);
  int rcv = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::printf("emulator ready queue=%d\n", st.cfg.queue);
  std::fflush(stdout);

  alignas(8) char buf[65536 + 4096];
  while (!stop) {
    int timeoutMs = 100;
    if (!st.held.empty()) {
      const auto d = std::chrono::duration_cast<Us>(st.held.front().release - Clock::now()).count();
      timeoutMs = d <= 0 ? 0 : int((d + 999) / 1000);
    }
    // Sub-millisecond waits: poll's granularity is a millisecond, so spin
    // briefly instead when the next release is that close.
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, timeoutMs > 1 ? timeoutMs - 1 : 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (p.revents & POLLIN)) {
      for (;;) {
        const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
        nfq_handle_packet(h, buf, int(got));
      }
    }
    const auto now = Clock::now();
    while (!st.held.empty() && st.held.front().release <= now) {
      nfq_set_verdict(qh, st.held.front().id, NF_ACCEPT, 0, nullptr);
      st.held.pop_front();
    }
  }
  // Whatever is still held goes on its way.
  for (const auto& x : st.held) nfq_set_verdict(qh, x.id, NF_ACCEPT, 0, nullptr);
  std::printf("emulator queue=%d packets=%llu bytes=%llu lost=%llu overflow=%llu max_wait_ms=%.1f\n", st.cfg.queue,
              (unsigned long long)st.packets, (unsigned long long)st.bytes, (unsigned long long)st.lost,
              (unsigned long long)st.overflow, st.maxWaitMs);
  std::fflush(stdout);
  nfq_destroy_queue(qh);
  nfq_close(h);
  return 0;
}
