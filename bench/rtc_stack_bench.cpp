// Figures of our WebRTC stack over loopback:
//  - time from receiving an offer to having the complete answer (peer
//    connection made, offer applied, answer created, gathering complete),
//    with no STUN server, with a local STUN server (coturn on loopback,
//    started here when `turnserver` is installed), and with a STUN server
//    150 ms away, asked per answer or through the socket's cache;
//  - our stack to our stack: time from the offer to the channel's open event,
//    and the throughput of one data channel with 16 KiB messages under the
//    fetch channel's flow control (pause above 1 MiB buffered, resume below
//    256 KiB).
// Usage: rtc_stack_bench [answers=200] [megabytes=256]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness_util.h"
#include "rtc/peer_connection.h"
#include "rtc/ice/reflexive_address_cache.h"
#include "tiny_stun_server.h"

using namespace ambrel::rtc;
using ambrel::rtc::testing::Coturn;
using ambrel::rtc::testing::rssKiB;
using ambrel::rtc::testing::TinyStunServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

extern char** environ;

namespace {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printTimes(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %.3f ms  p95 %.3f ms  max %.3f ms  (n=%zu)\n", what, v[v.size() / 2],
              v[v.size() * 95 / 100], v.back(), v.size());
}

std::shared_ptr<UdpMux> mux() {
  auto m = UdpMux::open({});
  if (!m) {
    std::fprintf(stderr, "open udp: %s\n", m.error().message().c_str());
    std::exit(1);
  }
  return *m;
}

Configuration loopback() {
  Configuration c;
  c.hostAddresses = {"127.0.0.1"};
  return c;
}

// Offer to complete answer, n times; the offer has no candidates, so no
// check leaves the machine.
std::vector<double> answerTimes(const std::shared_ptr<UdpMux>& node, const std::string& offer,
                                const std::vector<std::string>& stun, int n,
                                std::shared_ptr<ReflexiveAddressCache> cache = nullptr) {
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    Configuration c;  // the interfaces' host candidates, as the node runs
    c.stunServers = stun;
    c.reflexive = cache;
    auto start = Clock::now();
    auto pc = PeerConnection::create(node, c);
    if (!pc || !(*pc)->setRemoteDescription(offer) || !(*pc)->createAnswer()) {
      std::fprintf(stderr, "answer failed\n");
      std::exit(1);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    (*pc)->onGatheringComplete([&] {
      std::lock_guard l(mu);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 15s, [&] { return done; });
    }
    std::string answer = (*pc)->localDescription();
    out.push_back(ms(Clock::now() - start));
    if (answer.empty()) std::exit(1);
    (*pc)->close();
  }
  return out;
}

struct Pair {
  std::shared_ptr<UdpMux> visitorMux = mux();
  std::shared_ptr<PeerConnection> visitor, node;
  std::shared_ptr<DataChannel> visitorCh;  // made by the visitor (offerer)
  std::shared_ptr<DataChannel> nodeCh;     // the same channel on the node
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  Clock::time_point start, opened;

  Pair(const std::shared_ptr<UdpMux>& nodeMux) {
    start = Clock::now();
    visitor = *PeerConnection::create(visitorMux, loopback());
    node = *PeerConnection::create(nodeMux, loopback());
    node->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      std::lock_guard l(mu);
      nodeCh = ch;
      cv.notify_all();
    });
    auto offer = visitor->createOffer();
    (void)node->setRemoteDescription(*offer);
    (void)node->createAnswer();
    std::atomic<bool> gathered{false};
    node->onGatheringComplete([&] { gathered = true; });
    waitUntil([&] { return gathered.load(); }, 10s);
    (void)visitor->setRemoteDescription(node->localDescription());
    visitorCh = *visitor->createDataChannel(DataChannelInit{.label = "ambrel-fetch-v1", .protocol = ""});
    visitorCh->onOpen([this] {
      std::lock_guard l(mu);
      open = true;
      opened = Clock::now();
      cv.notify_all();
    });
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 15s, [&] { return open && nodeCh; })) {
      std::fprintf(stderr, "channel did not open\n");
      std::exit(1);
    }
  }
  ~Pair() {
    node->close();
    visitor->close();
    visitorMux->close();
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int answers = argc > 1 ? std::atoi(argv[1]) : 200;
  long megabytes = argc > 2 ? std::atol(argv[2]) : 256;
  auto nodeMux = mux();

  // An offer as a browser would make it (without candidates).
  std::string offer;
  {
    auto m = mux();
    auto o = *PeerConnection::create(m, loopback());
    offer = *o->createOffer();
    auto pos = offer.find("a=candidate:");
    if (pos != std::string::npos) offer.erase(pos, offer.find("a=end-of-candidates") - pos);
    o->close();
    m->close();
  }

  answerTimes(nodeMux, offer, {}, 5);  // warm up (certificate, first allocations)
  printTimes("offer to answer, no STUN server", answerTimes(nodeMux, offer, {}, answers));

  {  // coturn runs for these figures only
    Coturn coturn(uint16_t(20000 + getpid() % 20000));
    if (coturn.running()) {
      std::string url = coturn.url();
      // Wait until it answers (gathering then takes a round trip, not the timeout).
      bool up = false;
      for (int i = 0; i < 50 && !up; i++) {
        auto t = answerTimes(nodeMux, offer, {url}, 1);
        up = t[0] < 1000;
        if (!up) std::this_thread::sleep_for(100ms);
      }
      if (up) {
        printTimes("offer to answer, local STUN server (coturn)", answerTimes(nodeMux, offer, {url}, answers));
      } else {
        std::printf("coturn did not answer; no STUN figure\n");
      }
    } else {
      std::printf("turnserver not installed; no STUN figure\n");
    }
  }

  {  // a STUN server a round trip away: each answer asks it, or the socket's cache does
    TinyStunServer distant(true, "203.0.113.77:41000");
    distant.setDelay(150ms);
    std::vector<std::string> servers{distant.url()};
    printTimes("offer to answer, STUN server 150 ms away, asked per answer",
               answerTimes(nodeMux, offer, servers, std::min(answers, 20)));
    ReflexiveCacheOptions ro;
    ro.stunServers = servers;
    auto cache = ReflexiveAddressCache::create(nodeMux, ro);
    answerTimes(nodeMux, offer, servers, 1, cache);  // the first waits for the cache's first answer
    printTimes("offer to answer, STUN server 150 ms away, socket's cache",
               answerTimes(nodeMux, offer, servers, answers, cache));
  }

  std::vector<double> opens;
  for (int i = 0; i < 20; i++) {
    Pair p(nodeMux);
    opens.push_back(ms(p.opened - p.start));
  }
  printTimes("offer to channel open (our stack both ends)", opens);

  // Throughput: the node sends to the visitor, as it serves files.
  {
    Pair p(nodeMux);
    std::atomic<size_t> received{0};
    p.visitorCh->onMessage([&](std::string data, bool) { received += data.size(); });
    const size_t total = size_t(megabytes) << 20;
    const size_t chunk = 16384;
    std::string block(chunk, 'x');
    std::mutex mu;
    std::condition_variable cv;
    p.nodeCh->setBufferedAmountLowThreshold(256 * 1024);
    p.nodeCh->onBufferedAmountLow([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    auto start = Clock::now();
    size_t sent = 0;
    while (sent < total) {
      if (p.nodeCh->bufferedAmount() > 1024 * 1024) {
        std::unique_lock l(mu);
        cv.wait_for(l, 500ms, [&] { return p.nodeCh->bufferedAmount() <= 256 * 1024; });
        continue;
      }
      if (!p.nodeCh->sendBinary(block)) {
        std::fprintf(stderr, "send failed\n");
        return 1;
      }
      sent += chunk;
    }
    if (!waitUntil([&] { return received.load() >= total; }, 120s)) {
      std::fprintf(stderr, "only %zu of %zu bytes arrived\n", received.load(), total);
      return 1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-44s %.1f MB/s  (%ld MiB in %.2f s)\n", "one channel, 16 KiB messages, node to visitor",
                double(total) / 1e6 / secs, megabytes, secs);
  }
  // Memory: connected idle pairs (both ends live in this process, each
  // visitor with a socket and loop thread of its own).
  {
    constexpr int kPairs = 50;
    long before = rssKiB();
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kPairs; i++) pairs.push_back(std::make_unique<Pair>(nodeMux));
    std::this_thread::sleep_for(1s);
    long after = rssKiB();
    std::printf("%-44s %.0f KiB per connected idle pair, both ends (%d pairs)\n", "memory", double(after - before) / kPairs,
                kPairs);
  }
  nodeMux->close();
  return 0;
}
