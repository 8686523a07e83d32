// The SSDP search for a router service (UPnP discovery): one multicast
// search request, and the answers that arrive in the time given, each with
// the address it came from. The codec is bytes in, bytes out; the search
// runs on the caller's thread and ends with the caller's context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel::portmap {

// The M-SEARCH request for one service kind.
std::string encodeSsdpSearch(std::string_view kind, int waitSeconds);

// The LOCATION of a "HTTP/1.1 200" search answer; nullopt for anything else.
std::optional<std::string> parseSsdpAnswer(std::string_view datagram);

struct SsdpAnswer {
  std::string responder;  // the address the answer came from, as text
  std::string location;   // its LOCATION, unchecked
};

// At most this many answers are kept from one search.
inline constexpr size_t kMaxSsdpAnswers = 16;

// Sends the search for `kind` to 239.255.255.250:1900 and gathers answers
// for `wait` (less when the context ends sooner).
Result<std::vector<SsdpAnswer>> ssdpSearch(const ContextPtr& ctx, std::string_view kind,
                                           std::chrono::milliseconds wait);

}  // namespace ambrel::portmap
