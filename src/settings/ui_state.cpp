// The state document the page polls: GET /api/state.
#include <sys/stat.h>

#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/state.h"
#include "service/offline.h"
#include "service/release.h"
#include "settings/ui_handlers.h"
#include "settings/ui_server.h"
#include "site/folder.h"
#include "site/public_folder.h"
#include "site/site.h"
#include "visits/request_log.h"

namespace ambrel {

namespace {

using json::Json;

constexpr auto kShowWindow = std::chrono::seconds(15);
constexpr size_t kVisitsShown = 20;
// offline.html is read for its digest only up to this size; a larger file is
// never mirrored anyway.
constexpr int64_t kOfflineDigestLimit = 16 << 20;

// The node ID as identity.json holds it now; "" when it cannot be read.
std::string storedNodeID(const std::string& dataDir) {
  // Read afresh for each state document, so a node ID written while the node runs shows at the
  // next poll. An unreadable file, text that is not a JSON object and a missing member all end in
  // the same "".
  auto text = readBounded(pathJoin(dataDir, "identity.json"), 65536);
  if (!text) return "";
  auto j = json::decode(*text, 65536);
  if (!j || !j->is_object()) return "";
  std::string id;
  if (!json::get(*j, "node_id", id)) return "";
  return id;
}

// True once per request of the view, within 15 s of it.
bool takeShow(std::atomic<int64_t>& at) {
  // The exchange reads and clears the mark in one step, so two polls at once cannot both see it. A
  // mark that has grown too old is used up too. With a mark set at 100 s, a poll at 114 s gets
  // true and one at 115 s gets false.
  int64_t was = at.exchange(0);
  if (was == 0) return false;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return now.count() - was < std::chrono::duration_cast<std::chrono::nanoseconds>(kShowWindow).count();
}

Json offlineState(const std::string& publicDir, const std::string& dataDir) {
  Json o = Json::object();
  o["present"] = false;
  o["size"] = 0;
  o["cap"] = kOfflinePageCap;
  o["mirrored"] = false;
  std::string path = pathJoin(publicDir, kOfflinePageName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return o;
  o["present"] = true;
  o["size"] = static_cast<int64_t>(st.st_size);
  // The size comes from stat and the read is bounded again, since the file may grow in between.
  // Without content "mirrored" stays false. It turns true only if a digest is recorded and equals
  // that of the file as it is now, so an edited page shows as not mirrored.
  if (st.st_size <= kOfflineDigestLimit) {
    if (auto content = readBounded(path, static_cast<size_t>(kOfflineDigestLimit))) {
      std::string recorded = LoadOfflineHash(dataDir);
      o["mirrored"] = !recorded.empty() && sha256Hex(*content) == recorded;
    }
  }
  return o;
}

}  // namespace

std::string UIServer::stateJSON() {
  std::string address;
  std::shared_ptr<UIEngine> rtc;
  std::shared_ptr<UpdateWatcher> updates;
  std::function<UIInboxSummary()> inboxSummary;
  {
    // Only copies are taken under the lock. The engine, the watcher and the summary callback are
    // called after it is released, and publicDir() below goes through folder(), which takes this
    // non-recursive mutex itself: holding it on would deadlock.
    std::lock_guard lock(mu_);
    address = address_;
    rtc = rtc_;
    updates = updates_;
    inboxSummary = inboxSummary_;
  }
  const std::string& dataDir = cfg_.DataDir;

  Json s = Json::object();
  s["id"] = storedNodeID(dataDir);
  s["address"] = address;
  s["published"] = LoadPublished(dataDir);
  s["keep_awake"] = LoadKeepAwake(dataDir);
  s["server_connected"] = rtc ? rtc->Connected() : false;
  s["server"] = cfg_.Server;
  s["visits_served"] = rtc ? rtc->VisitsServed() : 0;
  s["visits_active"] = rtc ? rtc->ActiveVisits() : 0;
  int maxVisits = LoadMaxVisits(dataDir);
  s["max_visits"] = maxVisits;
  // 40 percent in integer arithmetic, but at least 1: a maximum of 10 gives 4, while 2 gives 80 /
  // 100 = 0 and is raised to 1.
  s["max_visits_address"] = std::max(1, maxVisits * 40 / 100);
  s["server_failing"] = rtc ? opts_.presenceFailing() : false;
  s["udp_port"] = rtc ? rtc->Port() : 0;
  s["preview_addr"] = cfg_.PreviewAddr;
  s["preview_url"] = LocalURL(cfg_.PreviewAddr);
  s["public_dir"] = publicDir();
  s["data_dir"] = dataDir;
  s["started_at"] = formatRFC3339Local(started_);
  s["visits_total"] = CountRequestLog(dataDir);
  s["offline"] = offlineState(publicDir(), dataDir);

  // Both stay null when the folder cannot be opened; an open folder with nothing to list gives
  // empty arrays, so the page can tell the two apart.
  Json files = nullptr, hidden = nullptr;
  if (auto site = Site::open(publicDir())) {
    Listing l = (*site)->List();
    (*site)->Close();
    files = Json::array();
    hidden = Json::array();
    for (const auto& e : l.entries) {
      Json f = Json::object();
      f["Path"] = e.Path;
      f["Size"] = e.Size;
      files.push_back(std::move(f));
    }
    for (const auto& k : l.skipped) {
      Json h = Json::object();
      h["Path"] = k.Path;
      h["Reason"] = k.Reason;
      hidden.push_back(std::move(h));
    }
  }
  s["files"] = std::move(files);
  s["hidden"] = std::move(hidden);

  Json visits = nullptr;
  if (auto tail = TailRequestLog(dataDir, kVisitsShown); tail && !tail->empty()) {
    visits = Json::array();
    for (const auto& e : *tail) {
      // Each entry goes through its log encoding and back, so the page gets the same members as a
      // log line holds. An entry that does not decode is left out and the rest still show.
      if (auto j = json::decode(encodeVisitEntry(e), kRequestLogMaxLine)) visits.push_back(std::move(*j));
    }
  }
  s["visits"] = std::move(visits);
  s["placeholder"] = IsPlaceholderHomepage(publicDir());

  UpdateInfo info;
  if (updates) info = updates->Info();
  Json u = Json::object();
  u["current"] = info.current;
  json::putNonEmpty(u, "latest", info.latest);
  json::putNonEmpty(u, "url", info.url);
  u["available"] = info.available;
  s["update"] = std::move(u);
  s["can_pick_folder"] = true;
  // Building the document uses up the request, so a second call straight after lacks the member.
  // It is added only when true.
  if (takeShow(aboutAt_)) s["show_about"] = true;
  if (takeShow(inboxAt_)) s["show_inbox"] = true;

  UIInboxSummary summary;
  if (inboxSummary) summary = inboxSummary();
  Json inbox = Json::object();
  inbox["available"] = summary.available;
  inbox["unread"] = summary.unread;
  json::putNonEmpty(inbox, "problem", summary.problem);
  Json recent = nullptr;
  // Decoded so that it nests as an array instead of a quoted string. Text that does not decode
  // within 1 MiB leaves null, and the rest of the document is unaffected.
  if (!summary.recentJson.empty()) {
    if (auto r = json::decode(summary.recentJson, 1 << 20)) recent = std::move(*r);
  }
  inbox["recent"] = std::move(recent);
  // Trailing slashes go first, so that a configured "S//" gives "S/chat.js" without a doubled
  // slash.
  std::string server = cfg_.Server;
  while (!server.empty() && server.back() == '/') server.pop_back();
  inbox["chat_script"] = server + "/chat.js";
  s["inbox"] = std::move(inbox);

  if (auto d = Displaced(dataDir); d.present)
    s["displaced_since"] = formatRFC3339Local(d.since.value_or(std::chrono::system_clock::now()));
  return json::encode(s);
}

std::string UIServer::publicDir() const {
  auto f = folder();
  return f ? f->Dir() : cfg_.PublicDir;
}

}  // namespace ambrel
