// The shared socket's server-reflexive addresses, kept for every connection
// on it. All connections send from the one UDP socket, so a STUN server sees
// them all at the same public address: asking it once serves every answer,
// and a connection takes the address from here at once instead of waiting a
// round trip to the server (and a name look-up) before it can answer.
//
// The cache asks its STUN servers from the shared socket itself (their
// answers come back by transaction ID) when made, then every refresh
// interval; sooner after a round nobody answered (the retry interval); at
// once when the machine's interface addresses change (checked every interface
// check interval) or when a connection's remote reports us at an address the
// cache does not hold (hint(), at most once per hint hold-off). A round's
// answers replace what is held; a round without answers keeps what was held
// until it is older than the maximum age. While nothing has been learnt yet,
// or after the interfaces changed, it is unsettled: connections then wait for
// the round under way (whenSettled), as they would have waited for their own
// queries.
//
// Server names and the interface addresses are looked up on one thread of
// the cache's own, once per round (never on the socket's thread, never on a
// thread per connection). Every time is on the mux's clock.
//
// Threads: create(), servers() and the destructor from any thread;
// everything else on the mux's loop thread, where every callback runs (never
// under a lock).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "rtc/ice/socket_address.h"
#include "rtc/ice/udp_mux.h"
#include "rtc/stun/stun.h"

namespace ambrel::rtc {

struct ReflexiveCacheOptions {
  // As IceOptions::stunServers.
  std::vector<std::string> stunServers;
  // Addresses to count as the machine's interfaces instead of its own
  // (tests); they tell which families have a route to ask servers over.
  std::vector<std::string> hostAddresses;
  // Lists the machine's interface addresses (tests stand in for a network
  // change); none: the interfaces' usable addresses. Runs on the cache's
  // own thread.
  std::function<std::vector<SocketAddress>()> interfaces;
  // A STUN mapping is asked again within the shortest UDP binding timeout
  // of common NATs (Linux's conntrack forgets a UDP flow that has seen one
  // answer after 30 s), so each round keeps the binding it names alive and
  // the address held stays the one visitors can reach.
  std::chrono::milliseconds refreshInterval{25000};
  std::chrono::milliseconds retryInterval{10000};
  std::chrono::milliseconds maxAge{300000};
  std::chrono::milliseconds interfaceCheck{5000};
  std::chrono::milliseconds hintHoldoff{10000};
  std::chrono::milliseconds stunTimeout{5000};
  Logger log = Logger::discard();
};

class ReflexiveAddressCache : public MuxEndpoint, public std::enable_shared_from_this<ReflexiveAddressCache> {
 public:
  // Starts the first round at once.
  static std::shared_ptr<ReflexiveAddressCache> create(std::shared_ptr<UdpMux> mux, ReflexiveCacheOptions options);
  ~ReflexiveAddressCache() override;
  ReflexiveAddressCache(const ReflexiveAddressCache&) = delete;
  ReflexiveAddressCache& operator=(const ReflexiveAddressCache&) = delete;

  // The servers it asks (any thread): a connection configured with other
  // servers asks them itself.
  const std::vector<std::string>& servers() const { return opt_.stunServers; }

  // Loop thread from here on.
  // What the servers see of the socket, one address per server family that
  // answered (none when no server answered); nullopt while unsettled.
  std::optional<std::vector<SocketAddress>> current() const;
  // Runs fn (on the loop thread) once settled: at once when it is.
  void whenSettled(std::function<void()> fn);
  // A remote saw the socket at `seen`: unless that is an address held, ask
  // the servers again now (at most once per hold-off).
  void hint(const SocketAddress& seen);
  // Rounds started so far (tests and diagnostics).
  uint64_t rounds() const { return rounds_; }

  // STUN answers the mux routed here (loop thread).
  void receive(std::string_view data, const SocketAddress& from) override;

 private:
  struct Resolver;
  struct Looked {
    bool named = false;                  // server names were looked up
    std::vector<SocketAddress> servers;  // with named
    std::vector<SocketAddress> interfaces;
  };
  struct Query {
    SocketAddress server;
    stun::TransactionId tid{};
    MuxClock::time_point nextSend{};
    std::chrono::milliseconds rto{250};
    bool done = false;
  };

  ReflexiveAddressCache(std::shared_ptr<UdpMux> mux, ReflexiveCacheOptions options);
  void startRound(const char* why);
  void looked(Looked result);
  void interfacesSeen(std::vector<SocketAddress> interfaces);
  void tick();
  void finishRound();
  void scheduleRefresh(MuxClock::time_point at);
  void scheduleInterfaceCheck();

  std::shared_ptr<UdpMux> mux_;
  ReflexiveCacheOptions opt_;
  Logger log_;
  std::shared_ptr<Resolver> resolver_;

  // Loop thread only.
  std::optional<std::vector<SocketAddress>> known_;
  MuxClock::time_point knownAt_{};
  std::optional<std::vector<SocketAddress>> interfaces_;  // as last looked up
  bool inRound_ = false;
  bool again_ = false;  // another round once this one ends
  MuxClock::time_point roundStart_{}, roundDeadline_{};
  std::vector<Query> queries_;
  std::vector<SocketAddress> answers_;
  std::vector<std::function<void()>> waiters_;
  uint64_t rounds_ = 0;
  UdpMux::TimerId refreshTimer_ = 0, tickTimer_ = 0, interfaceTimer_ = 0;
};

}  // namespace ambrel::rtc
