// The offline page mirror: keeps the service's copy of offline.html (at the
// top of the public folder) equal to the file, uploading it when its content
// changes and removing the copy when the file goes away. offline_hash in the
// settings folder remembers what was last mirrored across restarts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "identity/identity.h"

namespace ambrel {

inline constexpr const char* kOfflinePageName = "offline.html";
inline constexpr const char* kOfflineHashFile = "offline_hash";
inline constexpr size_t kOfflinePageCap = 65536;

struct OfflineMirrorOptions {
  std::chrono::milliseconds every{2000};
  std::chrono::milliseconds retryAfter{30000};
  std::function<SysTime()> now;  // the wall clock, for the signing time
};

// Runs until ctx ends. publicDir gives the public folder in use at each look.
void WatchOfflinePage(const ContextPtr& ctx, const std::string& server, const Identity& id,
                      const std::function<std::string()>& publicDir, const std::string& dataDir, const Logger& log,
                      const OfflineMirrorOptions& opts = {});

// One signed PUT (with the page) or DELETE of the service's copy.
Status sendOfflinePage(const ContextPtr& ctx, const std::string& server, const Identity& id, std::string_view method,
                       std::string_view page, SysTime now);

// The digest in offline_hash ("" when nothing is mirrored).
std::string LoadOfflineHash(const std::string& dataDir);

}  // namespace ambrel
