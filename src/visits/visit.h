// One visit as its data channel handlers see it, and the small interface the
// visit needs of a WebRTC peer connection.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "visits/channel.h"
#include "visits/task_group.h"
#include "visits/visit_stats.h"

namespace ambrel {

// What a data channel handler gets: the visit's context (ended on every way
// out of the visit), its logger (carrying `visit`), the visitor's address,
// the counters, the stay-open flag and values shared by the visit's channels.
class Visit {
 public:
  Visit(ContextPtr ctx, Logger log, std::function<std::string()> remoteIP, std::shared_ptr<VisitStats> stats)
      : ctx_(std::move(ctx)), log_(std::move(log)), remoteIP_(std::move(remoteIP)), stats_(std::move(stats)) {}
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

  const ContextPtr& Ctx() const { return ctx_; }
  const Logger& Log() const { return log_; }
  // The visitor's IP address: the one recorded at connection, or before
  // that the remote address of the selected candidate pair; empty when unknown.
  std::string RemoteIP() const { return remoteIP_ ? remoteIP_() : std::string(); }
  const std::function<std::string()>& remoteIPFunc() const { return remoteIP_; }
  const std::shared_ptr<VisitStats>& stats() const { return stats_; }

  // From now on the visit does not idle out (never cleared).
  void StayOpen() { stayOpen_.store(true); }
  bool stayOpen() const { return stayOpen_.load(); }

  // The value stored under name, made with make() the first time, so that
  // the visit's channels share it ("account", "chat"). Asking for one name
  // with two types is a programming error (throws std::bad_any_cast).
  template <class T>
  std::shared_ptr<T> Shared(const std::string& name, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard lock(mu_);
    auto it = state_.find(name);
    if (it == state_.end()) it = state_.emplace(name, std::any(make())).first;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Tasks of the visit's channels; joined when the visit ends.
  TaskGroup& tasks() { return tasks_; }

  // Data channels seen so far (the dispatcher's count).
  int countChannel() { return ++channels_; }

 private:
  ContextPtr ctx_;
  Logger log_;
  std::function<std::string()> remoteIP_;
  std::shared_ptr<VisitStats> stats_;
  std::atomic<bool> stayOpen_{false};
  std::atomic<int> channels_{0};
  std::mutex mu_;
  std::map<std::string, std::any> state_;
  TaskGroup tasks_;
};

using VisitPtr = std::shared_ptr<Visit>;

// A handler takes over the channel: it installs the channel's callbacks and
// closes it when done. Long work runs in tasks of visit->tasks().
using ChannelHandler = std::function<void(const VisitPtr& visit, const VisitChannelPtr& channel)>;

// Peer connection states as far as a visit cares.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };

// What the visit's peer connection is made with.
struct PeerSettings {
  std::vector<std::string> stunURLs;  // one ICE server per URL, no credentials
  std::string externalIP;             // advertised as a server-reflexive candidate when set
};

// What a visit needs of a peer connection. Callbacks come on the stack's
// threads; install them before setRemoteOffer. close() is safe from any
// thread, more than once.
class VisitPeer {
 public:
  virtual ~VisitPeer() = default;
  // Standard ICE connection state names: new, checking, connected,
  // completed, disconnected, failed, closed.
  virtual void onIceStateChange(std::function<void(const std::string& name)> cb) = 0;
  virtual void onStateChange(std::function<void(PeerState)> cb) = 0;
  virtual void onDataChannel(std::function<void(VisitChannelPtr)> cb) = 0;
  // Once, when candidate gathering has completed.
  virtual void onGatheringComplete(std::function<void()> cb) = 0;
  // Once, when the visitor's first connectivity check has arrived (at once
  // when it already has).
  virtual void onRemoteHeard(std::function<void()> cb) = 0;

  virtual Status setRemoteOffer(const std::string& sdp) = 0;
  virtual Result<std::string> createAnswer() = 0;
  virtual Status setLocalDescription(const std::string& answerSdp) = 0;
  // The local description with the candidates gathered so far.
  virtual std::optional<std::string> localDescription() const = 0;
  // IP address of the selected candidate pair's remote side; empty when none.
  virtual std::string selectedRemoteIP() const = 0;
  virtual void close() = 0;
};

using PeerFactory = std::function<Result<std::shared_ptr<VisitPeer>>(const PeerSettings&)>;

}  // namespace ambrel
