// The time the transports' timers run on. The node uses the machine's
// steady clock; a clock that moves only when told to (tests) stands in for
// it through the same interface. A UdpMux is given its clock when opened,
// and everything that keeps time on that mux (its timers, ICE, DTLS) reads
// it there, so a connection has one notion of "now".
//
// now() and sleepLimit() may be called from any thread. A clock that moves
// by steps wakes its watchers from the thread that steps it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace ambrel::rtc {

// Told when a clock's time moves other than by passing (see MuxClock::watch).
class MuxClockWatcher {
 public:
  virtual ~MuxClockWatcher() = default;
  // Called on the thread that moved the clock, under no lock of the clock.
  virtual void clockMoved() = 0;
};

class MuxClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MuxClock() = default;
  virtual time_point now() const = 0;
  // How long, in real time, a thread waiting for this clock to be `ahead`
  // further on may sleep before it looks again; nullopt: until a watcher
  // is told the clock moved.
  virtual std::optional<duration> sleepLimit(duration ahead) const = 0;
  // Has the watcher's clockMoved() called whenever the time jumps. The
  // clock holds it weakly; a watcher gone is forgotten.
  virtual void watch(std::weak_ptr<MuxClockWatcher> watcher) = 0;
};

// The machine's monotonic clock: time passes by itself, nobody is woken.
class SteadyMuxClock final : public MuxClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::optional<duration> sleepLimit(duration ahead) const override { return ahead; }
  void watch(std::weak_ptr<MuxClockWatcher>) override {}
};

}  // namespace ambrel::rtc
