// The message channel ("ambrel-message-v1"): a visitor's chat with the
// owner. The visitor says hello (with the token of an earlier conversation
// to continue it), fills in the form, sends messages with up to five
// attachments as binary messages of the declared sizes, and acknowledges
// the owner's replies, which arrive on the same channel while it is open.
#pragma once

#include <chrono>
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

struct MessageChannelOptions {
  // A transfer with no bytes for this long closes the channel.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(60);
};

// The handler registered under kMessageLabel. Only the first message channel
// of a visit is served; it keeps the visit open while idle.
ChannelHandler MessageChannelHandler(InboxPtr inbox, MessageChannelOptions options = {});

// Serves one channel: installs its message and close handlers, and a task in
// `tasks` that closes it when ctx ends or a transfer stalls.
void serveMessageChannel(const ContextPtr& ctx, const VisitChannelPtr& dc, InboxPtr inbox,
                         std::function<std::string()> ip, const Logger& log, TaskGroup& tasks,
                         MessageChannelOptions options = {});

}  // namespace ambrel
