// The message channel ("ambrel-message-v1"): a visitor's chat with the
// owner. The visitor says hello (with the token of an earlier conversation
// to continue it), fills in the form, sends messages with up to five
// attachments as binary messages of the declared sizes, and acknowledges
// the owner's replies, which arrive on the same channel while it is open.
//
// Threads: the WebRTC stack's thread only queues what arrives (a bounded
// queue per channel); one serving task per channel decodes the frames and
// does every check, disk write and Inbox call, one event at a time in
// arrival order. Owner replies are sent from the settings page's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "inbox/inbox.h"
#include "visits/channel.h"
#include "visits/task_group.h"
#include "visits/visit.h"

namespace ambrel {

// Bytes a channel may hold queued for its serving task (each message counts
// its length plus kQueueEntryCost); more closes the channel as flooded.
inline constexpr size_t kMessageQueueBytes = 8u << 20;
inline constexpr size_t kQueueEntryCost = 64;
// Text frames: a burst of this many, then one per kFrameEvery. Frames over
// that are not acted on (a message or form is refused); this many of them
// in a row close the channel.
inline constexpr int kFrameBurst = 256;
inline constexpr std::chrono::milliseconds kFrameEvery{250};
inline constexpr int kFrameOverrun = 64;

struct MessageChannelOptions {
  using Clock = std::chrono::steady_clock;
  // A transfer with no bytes for this long closes the channel.
  Clock::duration stall = std::chrono::seconds(60);
  // A session holding a chat slot with no frame and nothing in flight for
  // this long gives the slot back.
  Clock::duration idle = kChatIdle;
  // The time of the stall and idle timers and of the frame rate; the
  // machine's steady clock when empty.
  std::function<Clock::time_point()> now;
  // The longest the serving task sleeps before reading `now` again (a clock
  // that tests step does not wake it).
  Clock::duration recheck = std::chrono::hours(24);
  size_t queueBytes = kMessageQueueBytes;
};

// What the caller keeps of a served channel.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  // Nothing is queued or being handled right now.
  virtual bool settled() const = 0;
  // The session has ended (its slot, reservation and registration given back).
  virtual bool ended() const = 0;
};

// The handler registered under kMessageLabel. Only the first message channel
// of a visit is served; it keeps the visit open while idle.
ChannelHandler MessageChannelHandler(InboxPtr inbox, MessageChannelOptions options = {});

// Serves one channel: installs its message and close handlers (which only
// queue) and its serving task in `tasks`, which also closes the channel when
// ctx ends or a transfer stalls.
std::shared_ptr<MessageChannel> serveMessageChannel(const ContextPtr& ctx, const VisitChannelPtr& dc, InboxPtr inbox,
                                                    std::function<std::string()> ip, const Logger& log,
                                                    TaskGroup& tasks, MessageChannelOptions options = {});

}  // namespace ambrel
