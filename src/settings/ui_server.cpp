/*
 * Runs the settings page's web server. StartUI checks that the address is loopback, gets the key,
 * starts the listener and passes its requests to a UIServer, whose ServeHTTP checks the Host
 * header and then the key or code before it looks up and runs a route. Routes are kept under
 * routesMu_, while the objects they work on are set and fetched under mu_, so these can be set or
 * replaced while requests are served. Background tasks have a lock of their own and are joined by
 * the destructor.
 */
#include "settings/ui_server.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "system/system.h"
#include "net/address.h"
#include "net/local_host.h"
#include "net/url.h"
#include "service/presence.h"
#include "settings/ui_handlers.h"

namespace ambrel {

namespace ui {

HttpResponse text(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.setHeader("Cache-Control", "no-store");
  r.setText(std::string(message) + "\n");
  return r;
}

// The text must already be encoded JSON; it is sent as it is, with a newline added.
HttpResponse jsonText(int status, std::string encoded) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "application/json");
  r.setHeader("Cache-Control", "no-store");
  encoded.push_back('\n');
  r.setText(std::move(encoded));
  return r;
}

HttpResponse empty(int status) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Cache-Control", "no-store");
  return r;
}



}  // namespace ui

// The name is compared exactly, with no lookup: another host name is refused even if it resolves
// to a loopback address.
bool loopbackUIHost(std::string_view host) { return host == "localhost" || isLoopbackIP(host); }

// Core routes go in first and the caller's installers after them, so an installer can replace a
// core route by handling the same method and path. The installers are moved out of opts_, run once
// and dropped.
UIServer::UIServer(std::string key, std::string host, std::string altHost, Config cfg, Logger log, UIOptions opts)
    : key_(std::move(key)),
      host_(std::move(host)),
      altHost_(std::move(altHost)),
      cfg_(std::move(cfg)),
      log_(std::move(log)),
      opts_(std::move(opts)),
      started_(std::chrono::system_clock::now()),
      codes_(opts_.codeClock) {
  if (!opts_.presenceFailing) opts_.presenceFailing = [] { return PresenceFailing(); };
  installCoreRoutes();
  auto extra = std::move(opts_.routes);
  opts_.routes.clear();
  for (auto& install : extra) install(*this);
}

UIServer::~UIServer() {
  // The tasks are taken out under the lock but joined without it. A task that calls runDetached
  // while it ends would otherwise wait for a lock held by the thread that waits for it.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    stopping_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void UIServer::runDetached(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  // Once the destructor has begun, new work is dropped without a word, so no thread starts that
  // nobody would join.
  if (stopping_) return;
  // Finished tasks are joined as new ones start, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is set as the thread's last act, so this join waits for hardly more than the
    // thread's exit, although tasksMu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          // An exception that left the thread would end the whole program, so a
                          // failing task is dropped and still marked done.
                          try {
                            fn();
                          } catch (...) {
                          }
                          done->store(true);
                        }),
                        done});
}

// A route is identified by its path and method; adding the same pair again replaces the earlier
// handler. HEAD is stored as GET, and ServeHTTP answers HEAD from the GET route.
void UIServer::Handle(UIRoute route) {
  if (route.method == "HEAD") route.method = "GET";
  if (route.key == KeyRule::Header) {
    // The route checks the header again itself: the query never counts here.
    auto inner = std::move(route.handler);
    // ServeHTTP accepts the key in a GET's query, so without this wrapper a GET route marked
    // Header would accept it too.
    route.handler = [this, inner = std::move(inner)](const HttpRequest& req) {
      if (!headerKeyOK(req)) return ui::text(401, "missing or wrong key");
      return inner(req);
    };
  }
  std::unique_lock lock(routesMu_);
  auto& list = routes_[route.path];
  for (auto& r : list) {
    if (r.method == route.method) {
      r = std::move(route);
      return;
    }
  }
  list.push_back(std::move(route));
}

bool UIServer::keyMatches(std::string_view offered) const { return sameSecret(offered, key_); }

// Each call mints a new code. The address carries that code in place of the key, unlike the one
// StartUI returns.
std::string UIServer::CodeURL() { return "http://" + host_ + "/?code=" + codes_.Mint(); }

// Used by the listener to sort connections into those that count as trusted and the rest. It opens
// no route by itself: ServeHTTP makes its own checks on the request.
bool UIServer::trustedRequest(const HttpRequest& req) {
  if (!localHostHeaderOK(req.header("Host"), altHost_)) return false;
  if (headerKeyOK(req)) return true;
  if (req.method != "GET") return false;
  std::string key = queryValue(req.rawQuery, "key");
  if (!key.empty() && keyMatches(key)) return true;
  return req.path == "/" && codes_.Live(queryValue(req.rawQuery, "code"));
}

bool UIServer::headerKeyOK(const HttpRequest& req) const {
  std::string k = req.header(kUIKeyHeader);
  return !k.empty() && keyMatches(k);
}

// Asked through the listener's limits. A path or method without a route gets 0.
int64_t UIServer::bodyLimit(const HttpRequest& req) const {
  std::shared_lock lock(routesMu_);
  auto it = routes_.find(req.path);
  if (it == routes_.end()) return 0;
  for (const auto& r : it->second)
    if (r.method == req.method) return r.bodyLimit;
  return 0;
}

HttpResponse UIServer::ServeHTTP(const HttpRequest& req) {
  // 1. The server's own names only, for every path.
  if (!localHostHeaderOK(req.header("Host"), altHost_)) return ui::text(403, "forbidden");
  // 2. The free assets.
  bool free = req.method == "GET" && (req.path == "/app.js" || req.path == "/favicon.ico" || req.path == "/inter.woff2");
  // The page trades a one-time code for the key there (it has no key yet).
  if (req.method == "POST" && req.path == "/api/code/redeem") free = true;
  if (!free) {
    // 3. The key: the header, or for a GET without it the query.
    std::string offered = req.header(kUIKeyHeader);
    // A header that is present decides alone: if it is wrong, a correct key in the query is not
    // looked at.
    if (offered.empty() && req.method == "GET") offered = queryValue(req.rawQuery, "key");
    // 4. Compared in constant time. The page itself also opens with a live
    //    one-time code in place of the key (it is not used up here).
    bool pageByCode = offered.empty() && req.method == "GET" && req.path == "/" &&
                      codes_.Live(queryValue(req.rawQuery, "code"));
    if (!pageByCode && (offered.empty() || !keyMatches(offered))) return ui::text(401, "missing or wrong key");
  }
  // 5. The route table.
  std::function<HttpResponse(const HttpRequest&)> handler;
  // Collects every method of the path for a 405. A DELETE to /api/protected, which has a GET and a
  // POST route, gets "GET, HEAD, POST".
  std::string allow;
  bool head = false;
  {
    std::shared_lock lock(routesMu_);
    auto it = routes_.find(req.path);
    if (it == routes_.end()) return ui::text(404, "404 page not found");
    for (const auto& r : it->second) {
      if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
        // The handler is copied so that it can run after the lock is released. A slow one, such as
        // a folder dialog, then does not hold up Handle, and replacing the route meanwhile does
        // not harm the running call.
        handler = r.handler;
        head = req.method == "HEAD";
      }
      if (!allow.empty()) allow += ", ";
      allow += r.method == "GET" ? "GET, HEAD" : r.method;
    }
  }
  if (!handler) {
    auto res = ui::text(405, "method not allowed");
    res.setHeader("Allow", allow);
    return res;
  }
  HttpResponse res = handler(req);
  if (head) res.headOnly = true;
  return res;
}

void UIServer::SetAddress(const std::string& address) {
  std::lock_guard lock(mu_);
  address_ = address;
}
void UIServer::SetWebRTC(std::shared_ptr<UIEngine> engine) {
  std::lock_guard lock(mu_);
  rtc_ = std::move(engine);
}
void UIServer::SetFolder(std::shared_ptr<Folder> folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}
void UIServer::SetOnShow(std::function<void()> onShow) {
  std::lock_guard lock(mu_);
  onShow_ = std::move(onShow);
}
void UIServer::SetUpdates(std::shared_ptr<UpdateWatcher> updates) {
  std::lock_guard lock(mu_);
  updates_ = std::move(updates);
}
void UIServer::SetInbox(std::shared_ptr<Inbox> inbox) {
  std::lock_guard lock(mu_);
  inbox_ = std::move(inbox);
}
void UIServer::SetProtected(std::shared_ptr<Protected> protectedFolders, std::shared_ptr<Sessions> sessions) {
  std::lock_guard lock(mu_);
  protected_ = std::move(protectedFolders);
  sessions_ = std::move(sessions);
}
void UIServer::SetInboxSummary(std::function<UIInboxSummary()> summary) {
  std::lock_guard lock(mu_);
  inboxSummary_ = std::move(summary);
}

namespace {
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void UIServer::RequestAbout() { aboutAt_.store(nowNanos()); }
void UIServer::RequestInbox() { inboxAt_.store(nowNanos()); }

std::string UIServer::address() const {
  std::lock_guard lock(mu_);
  return address_;
}
std::shared_ptr<Folder> UIServer::folder() const {
  std::lock_guard lock(mu_);
  return folder_;
}
// Returns a shared pointer by value, so the caller's Inbox lives until the request is done even if
// SetInbox puts another in its place. It is null until one is set, which the routes answer with
// 503. The other getters of shared objects work the same way.
std::shared_ptr<Inbox> UIServer::inbox() const {
  std::lock_guard lock(mu_);
  return inbox_;
}
std::shared_ptr<Protected> UIServer::protectedFolders() const {
  std::lock_guard lock(mu_);
  return protected_;
}
std::shared_ptr<Sessions> UIServer::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

HttpResponse UIServer::pickFolderAnswer(const std::string& start) {
  // Sets the flag and learns its former value in one step, so of two requests at once just one
  // opens a dialog. The guard comes after this line, because a refused request must not clear the
  // flag of the one that holds it.
  if (picking_.exchange(true)) return ui::text(409, "a folder dialog is already open");
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{picking_};
  if (!opts_.system) return ui::text(500, "not available on this system");
  auto chosen = opts_.system->pickFolder(start);
  if (!chosen) {
    // Closing the dialog without a choice is no failure: the page gets 204 and no path.
    if (chosen.error().is(ErrorKind::NoFolderChosen)) return ui::empty(204);
    return ui::text(500, chosen.error().message());
  }
  json::Json j = json::Json::object();
  j["path"] = *chosen;
  return ui::jsonText(200, json::encode(j));
}

Result<StartedUI> StartUI(const Logger& log, const Config& cfg, UIOptions opts) {
  auto hp = splitHostPort(cfg.UIAddr);
  if (!hp) return fail(fmt::format("invalid UI address {}: {}", quote(cfg.UIAddr), hp.error().message()));
  // Refused before the key is loaded or created, so a bad address leaves no key file behind.
  if (hp->host.empty() || !loopbackUIHost(hp->host))
    return fail("the settings page only ever listens on loopback");
  auto key = LoadOrCreateUIKey(cfg.DataDir);
  if (!key) return fail(key.error().wrap("ui key"));

  HttpLimits limits = opts.limits.value_or(HttpLimits{});
  if (!opts.limits) {
    // Short limits while a request arrives and between requests; a handler
    // itself (a folder dialog the owner looks at) has none. The answer may
    // take long: an Inbox picture to a slow page.
    limits.readHeader = std::chrono::seconds(10);
    limits.readRequest = std::chrono::seconds(30);
    limits.write = std::chrono::minutes(10);
    limits.idle = std::chrono::seconds(60);
  }
  // Set after the caller's limits are taken, so these values hold even when opts brings its own;
  // just the timeouts can be chosen from outside.
  limits.maxBody = kUIMaxBody;
  limits.answerOversize = false;
  // Connections that have not shown the key (or a live code) share a small
  // part of the server, so another local program cannot fill it.
  limits.maxConnections = kUIMaxConnections;
  limits.maxUntrusted = kUIMaxUntrusted;

  // The server needs its own address before it can guard; requests reach it
  // through a holder filled right after listening (none is served before).
  struct Holder {
    std::atomic<UIServer*> server{nullptr};
    // The listener's callbacks share the holder, so through this pointer they keep the UIServer
    // alive for as long as they exist themselves.
    std::shared_ptr<UIServer> keep;
  };
  auto holder = std::make_shared<Holder>();
  limits.bodyLimit = [holder](const HttpRequest& req) -> int64_t {
    UIServer* s = holder->server.load();
    // Until the server is stored, a request gets no body, is not trusted and is answered 503.
    return s ? s->bodyLimit(req) : 0;
  };
  limits.trusted = [holder](const HttpRequest& req) {
    UIServer* s = holder->server.load();
    return s && s->trustedRequest(req);
  };
  HttpServerEvents events;
  events.onServeError = [log](const Error& e) { log.error("settings page server stopped", {{"error", e}}); };
  events.onConnectionRefused = [log](const Error& e) {
    log.warn("settings page refused a connection", {{"error", e}});
  };
  events.startThread = opts.startThread;
  auto http = HttpServer::listen(
      cfg.UIAddr,
      [holder](const HttpRequest& req) {
        UIServer* s = holder->server.load();
        if (!s) return ui::text(503, "starting");
        return s->ServeHTTP(req);
      },
      limits, std::move(events));
  if (!http) return fail(http.error());
  std::shared_ptr<HttpServer> httpServer(std::move(*http));
  std::string altHost = httpServer->addr();
  auto ahp = splitHostPort(altHost);
  std::string host = "localhost:" + (ahp ? ahp->port : std::string());
  // opts is moved away here, so its limits and startThread had to be read before this line.
  auto server = std::make_shared<UIServer>(*key, host, altHost, cfg, log, std::move(opts));
  holder->keep = server;
  // Stored after keep is filled: from this moment requests on other threads may use the pointer.
  holder->server.store(server.get());
  StartedUI out;
  out.server = server;
  // This address contains the key itself, so treat it as a secret.
  out.url = "http://" + host + "/?key=" + *key;
  out.http = httpServer;
  return out;
}

}  // namespace ambrel
