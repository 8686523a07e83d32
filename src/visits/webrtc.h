// The WebRTC engine: the one object through which visitors reach the node.
// It admits visits within the visitor limits (total and per address),
// answers offers with a signed answer, runs each visit in a task of its own
// and dispatches the visit's data channels by label.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/state.h"  // kDefaultMaxVisits
#include "protocol/service_messages.h"
#include "service/visit_handler.h"
#include "visits/chan_server.h"
#include "visits/fetch.h"
#include "visits/request_log.h"
#include "visits/task_group.h"
#include "visits/visit.h"

namespace ambrel {

inline constexpr size_t kMaxOfferBytes = 15360;
inline constexpr int kMaxChannelsPerVisit = 8;
inline constexpr const char* kFetchLabel = "ambrel-fetch-v1";

// Sends one signalling message to the service.
using SignalSendFn = SignalSender;
// Signs bytes with the node's key (64-byte Ed25519 signature).
using SignFn = std::function<Result<std::string>(std::string_view)>;

// Address key of a visitor address: IPv4 (also in IPv6-mapped form) as
// plain IPv4 text, other IPv6 as its /64 network ("2001:db8:1:2::/64"),
// empty for an empty or unparsable address.
std::string addressKey(std::string_view addr);

// 16 characters, each a digit or a lower-case letter a to f.
bool validVisitID(std::string_view id);

// The admission counters. A visit taken here is waiting (not yet
// connected) until connected() is called for it; waiting visits of one
// address count against a share much smaller than the per-address limit,
// so offers that never connect cannot hold the site's slots.
class VisitSlots {
 public:
  explicit VisitSlots(int max = kDefaultMaxVisits) : max_(max) {}
  // Empty when admitted; "full" or "address" when refused.
  std::string take(const std::string& key);
  // A visit of this key connected: it no longer counts as waiting.
  void connected(const std::string& key);
  // A visit ends; wasConnected: connected() was called for it.
  void release(const std::string& key, bool wasConnected = false);
  void setMax(int max);
  int max() const;
  int open() const;
  // 40 percent of max, rounded down, at least 1.
  static int perAddressLimit(int max);
  // Visits of one address not yet connected: the per-address limit, at
  // most 4. An honest visitor's visit waits a second or two; a household
  // rarely opens more than a few at the same moment.
  static int waitingPerAddressLimit(int max);

 private:
  mutable std::mutex mu_;
  int max_;
  int open_ = 0;
  std::map<std::string, int> byAddr_;
  std::map<std::string, int> waitingByAddr_;
};

// Waiting times of a visit. Tests shorten them; the node uses the defaults.
struct VisitTimings {
  std::chrono::steady_clock::duration gatherWait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(45);
  // A visit whose visitor sent no connectivity check this long after the
  // answer ends (its slot freed). An honest browser checks within a second
  // or two of getting the answer; ten seconds leaves room for a lossy path,
  // where checks are resent with growing gaps.
  std::chrono::steady_clock::duration checkWait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration idleCheck = std::chrono::seconds(15);  // an eighth of idleTimeout
};

namespace rtc {
class UdpMux;
}

// The WebRTC stack as the engine uses it: a way to make peer connections on
// the shared UDP port, the port, and closing the port.
struct WebRTCStack {
  PeerFactory newPeer;
  std::function<int()> port;
  std::function<void()> close;
  std::shared_ptr<rtc::UdpMux> mux;  // the shared socket, when it is ours (for the probe filter)
};

struct WebRTCOptions {
  VisitTimings visit;
  ChanTimings channel;
  const MimeTable* mime = nullptr;  // the system table when null
  // Host candidates on these addresses instead of the interfaces' (tests on loopback).
  std::vector<std::string> hostAddresses;
};

class WebRTC : public VisitHandler, public AuthChecker, public SenderSetter {
 public:
  // opener: the public folder; sign: the identity's signing (none: answers go
  // unsigned); stun: the configured STUN URLs.
  WebRTC(std::shared_ptr<FetchOpener> opener, SignFn sign, std::vector<std::string> stun, WebRTCStack stack,
         Logger log, WebRTCOptions options = {});
  // Closes and waits for running visits to finish.
  ~WebRTC() override;
  WebRTC(const WebRTC&) = delete;
  WebRTC& operator=(const WebRTC&) = delete;

  // The local UDP port actually bound.
  int Port() const;
  // Ends all WebRTC traffic: running visits end as "node shutting down" and
  // the UDP port is released. Waits for the visits' tasks. Idempotent.
  void Close();

  void SetSender(SignalSendFn send) override;
  bool Connected() const;
  // Through the current sender; "not connected to the server" without one.
  Status SendSignal(const protocol::SignalMessage& m) const;

  // Advertise this external address (or none for "") to later visits.
  void SetExternalIP(const std::string& ip);
  void SetMaxVisits(int max);
  int64_t VisitsServed() const { return served_.load(); }
  int64_t ActiveVisits() const { return active_.load(); }

  // Whether this e-mail address may sign in here; no when no check is set.
  bool AuthCheck(const std::string& email) override;
  void SetAuthCheck(std::function<bool(const std::string&)> check);
  // The request log (may stay unset: then nothing is logged to a file).
  void SetRequestLog(std::shared_ptr<RequestLog> log);
  // Registers the handler of a data channel label. Only during start-up,
  // before visits are served.
  void RegisterChannelHandler(const std::string& label, ChannelHandler handler);

  // Validates and admits an offer; returns at once. The visit runs in its
  // own task with ctx (its end means the node is shutting down) and answers
  // through reply.
  void HandleVisitOffer(const ContextPtr& ctx, const std::string& visitID, const std::string& offerSdp,
                        const std::string& from, SignalSendFn reply) override;

  // For tests and the settings page.
  const VisitSlots& slots() const { return slots_; }
  // The shared UDP socket (null when the stack is not ours), where the
  // mapping check installs its probe filter.
  const std::shared_ptr<rtc::UdpMux>& mux() const { return stack_.mux; }

 private:
  struct Services;
  // connected is set once the visit connected (and its slot counted so).
  void runVisit(const ContextPtr& parent, const std::string& visitID, const std::string& offer,
                const SignalSendFn& reply, const std::string& key, bool& connected);
  PeerSettings currentSettings() const;

  std::shared_ptr<FetchOpener> opener_;
  SignFn sign_;
  WebRTCStack stack_;
  Logger log_;
  WebRTCOptions options_;
  VisitSlots slots_;

  std::atomic<int64_t> served_{0};
  std::atomic<int64_t> active_{0};

  mutable std::shared_mutex apiMu_;
  PeerSettings settings_;

  mutable std::mutex sendMu_;
  SignalSendFn send_;

  mutable std::mutex mu_;  // reqlog_, authCheck_
  std::shared_ptr<RequestLog> reqlog_;
  std::function<bool(const std::string&)> authCheck_;
  std::map<std::string, ChannelHandler> handlers_;  // written only before visits are served

  ContextPtr closing_;  // ends at Close
  CancelFn closeAll_;
  std::once_flag closeOnce_;
  TaskGroup visits_;
};

}  // namespace ambrel
