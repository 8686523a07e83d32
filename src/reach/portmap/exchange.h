// One request and its reply with the gateway's PCP/NAT-PMP port: at most
// three tries, each sending the request and waiting a second (or to the
// caller's deadline) for a reply of at least the expected length.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ambrel::portmap {

inline constexpr const char* kNoReply = "no reply from the gateway";

// The socket toward the gateway. Tests put a scripted one in its place, so
// retries and waits are checked without time passing.
class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  virtual Status send(std::string_view datagram) = 0;
  // The next datagram, or an error of kind Timeout when none came within
  // `wait`; ends early with the context's error when ctx ends.
  virtual Result<std::string> receive(const ContextPtr& ctx, Clock::duration wait) = 0;
};
using LinkFactory = std::function<Result<std::unique_ptr<GatewayLink>>(std::string_view gateway)>;

// A UDP socket connected to the gateway's port 5351, 1100-byte receive buffer.
Result<std::unique_ptr<GatewayLink>> dialGateway(std::string_view gateway);

struct ExchangeSchedule {
  int tries = 3;
  Clock::duration wait = std::chrono::seconds(1);
};

Result<std::string> exchange(const ContextPtr& ctx, GatewayLink& link, std::string_view request, size_t minReply,
                             const ExchangeSchedule& schedule = {});

// True for the errors after which PCP gives way to NAT-PMP because the
// gateway may simply not speak it: no reply at all, or a network timeout.
bool isTimeout(const Error& e);

}  // namespace ambrel::portmap
