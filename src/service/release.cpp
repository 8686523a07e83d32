/*
 * Asks the service for the latest version, filters the answer and tells the owner once when it is
 * newer than the running one. checkReleaseWith fetches and decodes the reply, Compare decides
 * which parts of it are kept, and UpdateWatcher::Run repeats both about once a day. The kept
 * result lives in info_ under mu_, so Info can be called from other threads while Run is working.
 */
#include "service/release.h"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "protocol/service_messages.h"
#include "service/backoff.h"
#include "service/http_client.h"

#ifndef AMBREL_RELEASE_HOSTING
#define AMBREL_RELEASE_HOSTING "https://releases.ambrel.net/"
#endif
#ifndef AMBREL_SERVICE_SITE
#define AMBREL_SERVICE_SITE "https://ambrel.net/"
#endif

namespace ambrel {

namespace {
constexpr size_t kReleaseBodyLimit = 4096;
constexpr auto kCheckTimeout = std::chrono::seconds(15);

struct Version {
  long long major = 0, minor = 0, patch = 0;
};

// Cuts the text at the first dash, then reads one to three numbers after the "v"; absent ones
// count as 0. "v1.14-rc2" becomes 1, 14, 0, the same as "v1.14.0". An empty part as in "v1..2" is
// refused, and the digit test also refuses signs.
std::optional<Version> parseVersion(std::string_view v) {
  if (size_t dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  auto parts = split(v.substr(1), ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  long long nums[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (!parseInt64(p, nums[i])) return std::nullopt;
  }
  return Version{nums[0], nums[1], nums[2]};
}

constexpr size_t kMaxVersionText = 64;
constexpr size_t kMaxURLText = 2048;

// Printable ASCII without spaces: what a download address may hold before it
// is shown on a terminal or written to the log.
bool plainURLText(std::string_view url) {
  if (url.size() > kMaxURLText) return false;
  for (char c : url) {
    // Bytes from 0x80 up are negative where char is signed and fall under the first test; where it
    // is unsigned the second one catches them.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}
}  // namespace

bool IsVersionText(std::string_view v) {
  // parseVersion ignores everything after the first dash, so the loop below must look at the whole
  // text: "v1.2-a b" parses but fails on the space.
  if (v.size() > kMaxVersionText || !parseVersion(v)) return false;
  for (char c : v) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

const std::string& releaseHostingPrefix() {
  static const std::string p = AMBREL_RELEASE_HOSTING;
  return p;
}
const std::string& serviceSitePrefix() {
  static const std::string p = AMBREL_SERVICE_SITE;
  return p;
}

std::string encodeUpdateInfo(const UpdateInfo& info) {
  json::Json j = json::Json::object();
  j["current"] = info.current;
  json::putNonEmpty(j, "latest", info.latest);
  json::putNonEmpty(j, "url", info.url);
  j["available"] = info.available;
  return json::encode(j);
}

// Compares numbers, not text: from "v1.9" to "v1.10" is newer because 10 > 9. "v1.14-rc1" and
// "v1.14" are equal here, so neither is newer than the other.
bool NewerVersion(std::string_view current, std::string_view latest) {
  auto c = parseVersion(current);
  auto l = parseVersion(latest);
  if (!c || !l) return false;
  if (l->major != c->major) return l->major > c->major;
  if (l->minor != c->minor) return l->minor > c->minor;
  return l->patch > c->patch;
}

UpdateInfo Compare(const std::string& current, const std::string& latest, const std::string& url) {
  UpdateInfo info;
  info.current = current;
  // Whatever the service names is shown to the owner: only a version and a
  // plain trusted address are kept.
  if (IsVersionText(latest)) info.latest = latest;
  // Every URL begins with the empty string, so an empty prefix is made to match none.
  auto trusted = [&](const std::string& prefix) { return !prefix.empty() && url.rfind(prefix, 0) == 0; };
  if ((trusted(releaseHostingPrefix()) || trusted(serviceSitePrefix())) && plainURLText(url)) info.url = url;
  // Uses the filtered fields, so a newer version whose URL was left out is not announced as
  // available.
  info.available = !info.url.empty() && !info.latest.empty() && NewerVersion(current, info.latest);
  return info;
}

Result<ReleaseCheckResult> checkReleaseWith(const HttpClient& client, const ContextPtr& ctx,
                                            const std::string& server, const std::string& edition) {
  ClientRequest req;
  req.url = trimOneSlash(server) + "/v1/release";
  if (!edition.empty()) req.url += "?edition=" + escapeQuery(edition);
  req.maxBody = kReleaseBodyLimit;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(fmt::format("server replied {}", res->statusLine));
  protocol::ReleaseInfo partial;
  auto info = protocol::DecodeReleaseInfo(res->body, kReleaseBodyLimit, &partial);
  if (!info) return fail(info.error());
  if (!IsVersionText(info->latest)) return fail("the release reply names no version", ErrorKind::Invalid);
  return ReleaseCheckResult{info->latest, info->url};
}

Result<ReleaseCheckResult> CheckRelease(const ContextPtr& ctx, const std::string& server,
                                        const std::string& edition) {
  return checkReleaseWith(HttpClient::shared(), ctx, server, edition);
}

UpdateWatcher::UpdateWatcher(std::string current) : UpdateWatcher(std::move(current), Hooks{}) {}

UpdateWatcher::UpdateWatcher(std::string current, Hooks hooks) : hooks_(std::move(hooks)) {
  info_.current = std::move(current);
  // Each hook is filled in separately, so a caller may replace one and keep the default for the
  // other.
  if (!hooks_.check) {
    hooks_.check = [](const ContextPtr& ctx, const std::string& server) { return CheckRelease(ctx, server); };
  }
  if (!hooks_.waitDay) {
    hooks_.waitDay = [](const ContextPtr& ctx) {
      Pacing pacing;
      return pacing.wait(ctx, pacing.jittered(std::chrono::hours(24)));
    };
  }
}

UpdateInfo UpdateWatcher::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

void UpdateWatcher::Run(const ContextPtr& ctx, const std::string& server, const Logger& log, const Notify& notify) {
  // Only the last announced version is remembered, and only for this run: the same version on
  // later days stays quiet, and a new call to Run announces it again.
  std::string lastNotified;
  while (!ctx->done()) {
    // The time limit covers the check alone; the long wait below runs on ctx itself.
    auto [checkCtx, cancel] = Context::withTimeout(ctx, kCheckTimeout);
    auto rel = hooks_.check(checkCtx, server);
    cancel();
    // CheckRelease has tested this already, but a replaced hook may not have.
    if (rel && !IsVersionText(rel->latest)) rel = fail("the release reply names no version", ErrorKind::Invalid);
    if (rel) {
      UpdateInfo now;
      {
        // The result is copied out under the lock and used after it is released, so notify can
        // call Info without blocking on mu_.
        std::lock_guard lock(mu_);
        info_ = Compare(info_.current, rel->latest, rel->url);
        now = info_;
      }
      if (now.available && now.latest != lastNotified) {
        lastNotified = now.latest;
        if (notify) notify(now.current, now.latest, now.url, now.available);
      }
    } else if (!ctx->done()) {
      log.debug("release check failed", {{"error", rel.error()}});
    }
    if (!hooks_.waitDay(ctx)) return;
  }
}

std::string updateBannerLine(const std::string& current, const std::string& latest, const std::string& url) {
  return fmt::format("Update:         {} is available (this is {}): {}", latest, current, url);
}

}  // namespace ambrel
