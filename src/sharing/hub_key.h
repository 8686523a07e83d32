// The service's sign-in keys, fetched from <service>/auth/key and cached:
// fresh for 10 minutes, refetched on a forced call once 30 seconds have
// passed, and kept for 10 minutes when a fetch fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "protocol/account.h"

namespace ambrel {

class HttpClient;

inline constexpr size_t kAuthKeySetLimit = 16384;

using HubKeySource = std::function<Result<protocol::AuthKeyMap>(const ContextPtr& ctx, bool force)>;

// The fetch: GET url; status 200 only; body at most 16 KiB; v 1 and 1 to 8
// keys; keys whose ID does not match or whose key is not 32 bytes are skipped.
Result<protocol::AuthKeyMap> fetchHubKeys(const ContextPtr& ctx, const HttpClient& client, const std::string& url);
// Checks a decoded body as fetchHubKeys does.
Result<protocol::AuthKeyMap> usableHubKeys(std::string_view body);

// The cached source over fetchHubKeys with a client limited to 10 seconds.
// now: the system clock when empty. The lock is held across the fetch.
HubKeySource hubKeyFetcher(std::string url, std::function<SysTime()> now = {});

}  // namespace ambrel
