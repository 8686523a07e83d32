// The release check: the service names the latest version and where to get
// it; the node only tells its owner, it never downloads anything. A download
// URL is passed on only when it begins with one of the two trusted prefixes
// (build settings).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ambrel {

class HttpClient;

struct UpdateInfo {
  std::string current;    // the running version, "v1.14"
  std::string latest;     // left out when empty
  std::string url;        // left out when empty; only a trusted URL
  bool available = false;
  bool operator==(const UpdateInfo&) const = default;
};

// The JSON object {"current":…, "latest":…, "url":…, "available":…} with
// the empty members left out.
std::string encodeUpdateInfo(const UpdateInfo& info);

// The two trusted download prefixes (https, ending in "/").
const std::string& releaseHostingPrefix();
const std::string& serviceSitePrefix();

struct ReleaseCheckResult {
  std::string latest;
  std::string url;
};

// GET <server>/v1/release (with "?edition=" when the edition is not empty).
// A transport error, another status ("server replied 503 Service
// Unavailable"), a body that does not decode or a "latest" that is not
// version text is an error.
Result<ReleaseCheckResult> CheckRelease(const ContextPtr& ctx, const std::string& server,
                                        const std::string& edition = "");
// The same through another client (tests).
Result<ReleaseCheckResult> checkReleaseWith(const HttpClient& client, const ContextPtr& ctx,
                                            const std::string& server, const std::string& edition);

// Whether latest names a newer version than current ("v" and one to three
// dot-separated numbers, an optional "-suffix" ignored); no when either is
// invalid.
bool NewerVersion(std::string_view current, std::string_view latest);
// Whether the text has the version form and holds nothing else: at most 64
// characters, only letters, digits, ".", "-" and "+" (so a suffix can't carry
// control characters to the terminal or the log).
bool IsVersionText(std::string_view v);
// The latest version kept only when it is version text, the URL only when it
// is trusted and plain printable text; available when both are kept and
// latest is newer.
UpdateInfo Compare(const std::string& current, const std::string& latest, const std::string& url);

class UpdateWatcher {
 public:
  using Notify = std::function<void(const std::string& current, const std::string& latest,
                                    const std::string& url, bool available)>;
  // How the watcher checks and waits; tests replace both.
  struct Hooks {
    std::function<Result<ReleaseCheckResult>(const ContextPtr&, const std::string& server)> check;
    // Waits about a day (24 to 36 hours); false when ctx ended first.
    std::function<bool(const ContextPtr&)> waitDay;
  };

  explicit UpdateWatcher(std::string current);
  UpdateWatcher(std::string current, Hooks hooks);

  // A copy of the kept information.
  UpdateInfo Info() const;
  // Checks now and about once a day until ctx ends. notify (may be empty) is
  // called, outside the lock, the first time each newer version is seen.
  void Run(const ContextPtr& ctx, const std::string& server, const Logger& log, const Notify& notify);

 private:
  mutable std::mutex mu_;
  UpdateInfo info_;
  Hooks hooks_;
};

// The line the run command prints for a notice (without the line feed):
// "Update:         v1.15 is available (this is v1.14): https://…".
std::string updateBannerLine(const std::string& current, const std::string& latest, const std::string& url);

}  // namespace ambrel
