// SCTP layer figures, in memory without DTLS or UDP:
//  - throughput of one data channel between two of our transports, 16 KiB
//    messages, pausing above 1 MiB buffered and resuming below 256 KiB;
//  - time from createDataChannel to the open event;
//  - memory per connected idle association with one channel, and many
//    simultaneous associations; the CPU they take while idle.
// Usage: rtc_sctp_bench [megabytes=512] [associations=200]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/sctp/sctp_runtime.h"
#include "rtc/sctp/sctp_transport.h"
#include "harness_util.h"
#include "sctp_test_pipe.h"

using namespace ambrel::rtc;
using ambrel::rtc::testing::rssKiB;
using Clock = std::chrono::steady_clock;

namespace {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Connected {
  std::unique_ptr<testing::Pair> pair = std::make_unique<testing::Pair>();
  std::shared_ptr<DataChannel> ours, theirs;
  std::mutex mu;

  bool connect(const char* label) {
    pair->b->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      std::lock_guard l(mu);
      theirs = ch;
    });
    pair->start();
    auto ch = pair->a->createDataChannel(label);
    if (!ch) return false;
    ours = *ch;
    return waitUntil(
        [&] {
          std::lock_guard l(mu);
          return theirs && ours->state() == DataChannelState::Open;
        },
        std::chrono::seconds(10));
  }
};

void throughput(size_t megabytes) {
  Connected c;
  if (!c.connect("bulk")) {
    std::printf("throughput: could not connect\n");
    return;
  }
  std::atomic<size_t> received{0};
  c.theirs->onMessage([&](std::string data, bool) { received += data.size(); });
  std::mutex mu;
  std::condition_variable cv;
  bool low = false;
  c.ours->setBufferedAmountLowThreshold(256 * 1024);
  c.ours->onBufferedAmountLow([&] {
    std::lock_guard l(mu);
    low = true;
    cv.notify_all();
  });
  const size_t chunk = 16384;
  const size_t total = megabytes << 20;
  std::string payload(chunk, 'x');
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += chunk) {
    while (c.ours->bufferedAmount() > (1u << 20)) {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::milliseconds(500), [&] { return low; });
      low = false;
    }
    (void)c.ours->sendBinary(payload);
  }
  waitUntil([&] { return received.load() >= total; }, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("sctp in memory, one channel, 16 KiB messages: %zu MiB in %.2f s = %.1f MB/s (%zu packets a->b)\n",
              megabytes, secs, received.load() / secs / 1e6, c.pair->ab.packets());
}

void openTime() {
  Connected c;
  if (!c.connect("first")) return;
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    auto ch = c.pair->a->createDataChannel("t" + std::to_string(i));
    if (!ch) break;
    waitUntil([&] { return (*ch)->state() == DataChannelState::Open; }, std::chrono::seconds(5));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    (*ch)->close();
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf("sctp in memory, createDataChannel to open: median %.3f ms, max %.3f ms over %zu\n",
                ms[ms.size() / 2], ms.back(), ms.size());
  }
  // Association set-up from start() to both sides connected.
  auto t0 = Clock::now();
  testing::Pair p;
  p.start();
  waitUntil(
      [&] {
        return p.a->state() == SctpTransport::State::Connected && p.b->state() == SctpTransport::State::Connected;
      },
      std::chrono::seconds(5));
  std::printf("sctp in memory, start() to association up: %.3f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
}

void memory(int n) {
  long before = rssKiB();
  std::vector<std::unique_ptr<Connected>> all;
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<Connected>();
    if (c->connect("idle")) {
      ++ok;
    } else {
      std::printf("association %d did not come up: %s/%s, channel %s\n", i, sctpStateName(c->pair->a->state()),
                  sctpStateName(c->pair->b->state()),
                  c->ours ? dataChannelStateName(c->ours->state()) : "none");
    }
    all.push_back(std::move(c));
  }
  // Every association still works.
  std::atomic<int> echoed{0};
  for (auto& c : all) {
    if (!c->theirs) continue;
    c->theirs->onMessage([&](std::string, bool) { ++echoed; });
    (void)c->ours->sendText("ping");
  }
  waitUntil([&] { return echoed.load() >= ok; }, std::chrono::seconds(20));
  long after = rssKiB();
  // Each Connected holds two transports, two link threads and two channels;
  // the link threads' stacks are the harness's, not the transport's.
  std::printf("sctp in memory, %d associations connected (%d ok, %d answered): RSS +%ld KiB, %.1f KiB per transport "
              "(harness threads included)\n",
              n, ok, echoed.load(), after - before, double(after - before) / (2 * n));
  // What the same associations cost while nobody sends: a visitor resting on
  // a page keeps its association, and the owner's machine pays for it.
  const auto cpu = [] {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  constexpr int kIdleSeconds = 5;
  auto& runtime = ambrel::rtc::detail::Runtime::get();
  const double cpu0 = cpu();
  const uint64_t ticks0 = runtime.ticks();
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  std::printf("sctp in memory, the same %d associations idle for %d s: CPU %.1f ms per second, "
              "SCTP timer thread %.1f ticks per second\n",
              2 * n, kIdleSeconds, (cpu() - cpu0) * 1000 / kIdleSeconds,
              double(runtime.ticks() - ticks0) / kIdleSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int n = argc > 2 ? std::atoi(argv[2]) : 200;
  throughput(mb);
  openTime();
  memory(n);
  return 0;
}
