// The visit engine as the presence connection sees it: offers go in through
// HandleVisitOffer, answers and refusals go out through a SignalSender.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "protocol/service_messages.h"

namespace ambrel {

// Sends one signalling message to the service over the presence connection it
// belongs to; fails once that connection has ended. Empty means "none".
using SignalSender = std::function<Status(const protocol::SignalMessage&)>;

// The receiver of visit offers. It validates the offer and returns at once
// (the visit runs on its own); ctx is the presence loop's context, which ends
// when the node goes offline or stops.
class VisitHandler {
 public:
  virtual ~VisitHandler() = default;
  virtual void HandleVisitOffer(const ContextPtr& ctx, const std::string& visitID, const std::string& offerSDP,
                                const std::string& from, SignalSender sender) = 0;
};

// Offered by a handler that answers the service's sign-in checks: may this
// e-mail address sign in to anything on this node?
class AuthChecker {
 public:
  virtual ~AuthChecker() = default;
  virtual bool AuthCheck(const std::string& email) = 0;
};

// Offered by a handler that sends outside of an offer (the mapping check's
// probes): the connection gives it its sender while connected and an empty
// one on every way out.
class SenderSetter {
 public:
  virtual ~SenderSetter() = default;
  virtual void SetSender(SignalSender sender) = 0;
};

}  // namespace ambrel
