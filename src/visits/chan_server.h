// The per-channel request machinery shared by the fetch, account and files
// channels: a queue with room for one waiting request (a third request while
// one is served and one waits closes the channel as flooded), one serving
// task, flow control on the channel's buffered amount, and body sending in
// 16 KiB binary messages through one reusable buffer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "visits/channel.h"
#include "visits/task_group.h"
#include "visits/visit_stats.h"

namespace ambrel {

inline constexpr size_t kBodyChunk = 16384;             // largest binary body message
inline constexpr size_t kBufferedLowThreshold = 262144;  // low-water mark of the buffered amount
inline constexpr size_t kMaxBuffered = 1048576;          // sending waits above this

// Waiting times of flow control. Tests shorten them; the node uses the defaults.
struct ChanTimings {
  std::chrono::steady_clock::duration recheck = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration stall = std::chrono::seconds(30);
};

// One queued request: the message bytes and whether it came as binary.
struct ChannelRequest {
  bool binary = false;
  std::string data;
};

// A source of body bytes; read gives 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> read(void* buf, size_t n) = 0;
};

class ChanServer : public std::enable_shared_from_this<ChanServer> {
 public:
  // Serves one request; false closes the channel.
  using ServeFn = std::function<bool(ChanServer& server, const ChannelRequest& request)>;

  // name ("fetch", "account", "files") goes into the log texts; the logger
  // gets `channel` set to the channel's label. Sets the channel's low
  // threshold to 256 KiB.
  static std::shared_ptr<ChanServer> create(const ContextPtr& visitCtx, VisitChannelPtr dc,
                                            std::shared_ptr<VisitStats> stats, const Logger& log, std::string name,
                                            ChanTimings timings = {});
  ~ChanServer();

  // Installs the channel's message, close and low callbacks and starts the
  // serving task in `tasks`. Call once.
  void start(ServeFn serve, TaskGroup& tasks);

  // Sends one text message; false when encoding or sending failed.
  bool sendText(std::string_view text);
  bool sendEncoded(const Result<std::string>& encoded);
  template <class M>
  bool send(const M& message) {
    return sendEncoded(message.Encode());
  }

  // Sends the reader's bytes as binary messages of at most 16 KiB under flow
  // control, then `done` (the done message, already encoded). False when the
  // channel must close.
  bool body(BodyReader& reader, std::string_view done);

  // Flow control: true once the buffered amount is at most 1 MiB; false when
  // the channel's context ends or the amount made no progress for the stall time.
  bool waitForRoom();

  // The message callback: queue the request, or close the channel as flooded.
  void enqueue(std::string_view data, bool binary);
  // Ends the channel's context (the serving task then closes the channel).
  void stop();

  const ContextPtr& ctx() const { return ctx_; }
  const Logger& log() const { return log_; }
  VisitStats& stats() { return *stats_; }
  const std::string& name() const { return name_; }
  FetchDataChannel& channel() { return *dc_; }

 private:
  ChanServer(ContextPtr ctx, CancelFn cancel, VisitChannelPtr dc, std::shared_ptr<VisitStats> stats, Logger log,
             std::string name, ChanTimings timings);
  void serveLoop(const ServeFn& serve);
  void postLow();

  ContextPtr ctx_;
  CancelFn cancel_;
  VisitChannelPtr dc_;
  std::shared_ptr<VisitStats> stats_;
  Logger log_;
  std::string name_;
  ChanTimings timings_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<ChannelRequest> pending_;  // the one waiting request
  bool lowSignal_ = false;
  std::vector<char> buf_;  // the reusable body buffer
};

// The channel server of the account and files channels.
inline std::shared_ptr<ChanServer> newChanServer(const ContextPtr& visitCtx, VisitChannelPtr dc,
                                                 std::shared_ptr<VisitStats> stats, const Logger& log,
                                                 std::string name, ChanTimings timings = {}) {
  return ChanServer::create(visitCtx, std::move(dc), std::move(stats), log, std::move(name), timings);
}

}  // namespace ambrel
