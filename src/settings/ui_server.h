// The settings page server: a small HTTP server on a loopback address that
// serves the embedded settings application and the JSON API through which it
// reads the node's state and changes its settings.
//
// Two guards stand before every route: the Host header must name the server
// by one of its own two names (so a page on another name that resolves to the
// loopback address, as in DNS rebinding, gets nothing), and every request but
// the three free static assets must carry the settings key, in the header
// X-Ambrelnode-Key or, where the route allows, in the query of a GET.
//
// The route table is open to other files: the Inbox, protected-folder and
// snippet routes register themselves with Handle() and reach the objects they
// need through the getters below. Request threads of the HTTP server call
// ServeHTTP and the handlers concurrently; the setters may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "net/http_server.h"
#include "settings/ui_code.h"

namespace ambrel {

class Folder;
class System;
class UpdateWatcher;
class Inbox;
class Protected;
class Sessions;

inline constexpr const char* kUIKeyFile = "ui_key";
inline constexpr const char* kUIKeyHeader = "X-Ambrelnode-Key";
// The answer to a one-time code that is unknown, used or expired.
inline constexpr const char* kCodeRefused =
    "this link has expired or was already used; open the settings page again from the tray or with `ambrelnode ui`";

// Reads the settings key of the data folder, or makes one (32 lower-case hex
// digits from 16 random bytes) and writes it with a line feed, mode 0600,
// when the file is missing or holds fewer than 32 characters after trimming.
Result<std::string> LoadOrCreateUIKey(const std::string& dataDir);

// The WebRTC engine as the settings page sees it. The engine satisfies it
// through engineView(); tests give a fake.
class UIEngine {
 public:
  virtual ~UIEngine() = default;
  virtual int64_t VisitsServed() const = 0;
  virtual int64_t ActiveVisits() const = 0;
  // A signalling sender is held: the presence connection is open.
  virtual bool Connected() const = 0;
  // The local port of the shared UDP socket.
  virtual int Port() const = 0;
  virtual void SetMaxVisits(int max) = 0;
};

// Any engine type with those five operations (the WebRTC engine has them).
template <class E>
std::shared_ptr<UIEngine> engineView(std::shared_ptr<E> engine) {
  struct View : UIEngine {
    std::shared_ptr<E> e;
    explicit View(std::shared_ptr<E> x) : e(std::move(x)) {}
    int64_t VisitsServed() const override { return e->VisitsServed(); }
    int64_t ActiveVisits() const override { return e->ActiveVisits(); }
    bool Connected() const override { return e->Connected(); }
    int Port() const override { return e->Port(); }
    void SetMaxVisits(int max) override { e->SetMaxVisits(max); }
  };
  if (!engine) return nullptr;
  return std::make_shared<View>(std::move(engine));
}

// What the state document shows of the Inbox (its `inbox` member, apart from
// chat_script). Filled by the Inbox's own settings file through
// SetInboxSummary; without it the Inbox shows as not available.
struct UIInboxSummary {
  bool available = false;
  int64_t unread = 0;
  std::string problem;     // left out when empty
  std::string recentJson;  // a JSON array of conversation summaries; "" gives null
};

// How a route takes the settings key.
enum class KeyRule {
  None,           // free (only the three static assets)
  HeaderOrQuery,  // the header, or for a GET without it the query parameter "key"
  Header,         // the header only; checked again by the route itself
};

// Per-request facts the handlers of other files may use.
struct UIRoute {
  std::string method;  // "GET" also answers HEAD
  std::string path;    // matched exactly
  KeyRule key = KeyRule::Header;
  int64_t bodyLimit = 0;  // the largest body read for this route
  std::function<HttpResponse(const HttpRequest&)> handler;
};

// Common answers, shared with the route files of other features.
namespace ui {
// Plain text: the message and a line feed, nosniff, no-store.
HttpResponse text(int status, std::string_view message);
// One JSON object (its encoded text) and a line feed, no-store.
HttpResponse jsonText(int status, std::string encoded);
HttpResponse empty(int status);
}  // namespace ui

struct UIOptions {
  // The desktop's facilities (folder dialog, file manager); null: every
  // call fails with "not available on this system".
  std::shared_ptr<System> system;
  // Installs more routes before the server begins to serve (Inbox,
  // protected folders, snippets).
  std::vector<std::function<void(class UIServer&)>> routes;
  // The presence loop's failing flag; unset: the process-wide one.
  std::function<bool()> presenceFailing;
  // The HTTP server's time limits (tests shorten them); the connection caps
  // and the trust rule are the server's own.
  std::optional<HttpLimits> limits;
  // The clock one-time codes age by (tests step it); unset: the steady clock.
  PageCodes::Clock codeClock;
  // Makes the HTTP server's connection threads (tests make it fail).
  std::function<std::thread(std::function<void()>)> startThread;
};

class UIServer {
 public:
  // A server with its routes and guards, not listening (StartUI listens).
  // host: "localhost:<port>"; altHost: the listener's own address.
  UIServer(std::string key, std::string host, std::string altHost, Config cfg, Logger log, UIOptions opts);
  ~UIServer();
  UIServer(const UIServer&) = delete;
  UIServer& operator=(const UIServer&) = delete;

  // The single entry: the guards, then the route table.
  HttpResponse ServeHTTP(const HttpRequest& req);
  // Whether a request head proves its connection the owner's: it names the
  // server and carries the key (header, or a GET's query) or, for GET /, a
  // live one-time code. The HTTP server keeps room for such connections.
  bool trustedRequest(const HttpRequest& req);
  // The body limit of a request, before its body is read.
  int64_t bodyLimit(const HttpRequest& req) const;

  // Adds (or replaces) a route. A Header route's handler runs only with the
  // right key in the header; others get 401 "missing or wrong key" first.
  void Handle(UIRoute route);

  void SetAddress(const std::string& address);
  void SetWebRTC(std::shared_ptr<UIEngine> engine);
  void SetFolder(std::shared_ptr<Folder> folder);
  void SetOnShow(std::function<void()> onShow);
  void SetUpdates(std::shared_ptr<UpdateWatcher> updates);
  void SetInbox(std::shared_ptr<Inbox> inbox);
  void SetProtected(std::shared_ptr<Protected> protectedFolders, std::shared_ptr<Sessions> sessions);
  void SetInboxSummary(std::function<UIInboxSummary()> summary);
  // Called by the tray just before it opens the settings window: the next
  // state (within 15 s) asks the page to show the About or the Inbox view.
  void RequestAbout();
  void RequestInbox();

  // For the route files of other features: copies taken under the lock.
  std::string address() const;
  std::shared_ptr<Folder> folder() const;
  std::shared_ptr<Inbox> inbox() const;
  std::shared_ptr<Protected> protectedFolders() const;
  std::shared_ptr<Sessions> sessions() const;
  std::shared_ptr<System> system() const { return opts_.system; }
  // The public folder served now: the folder's, else the configured one.
  std::string publicDir() const;
  const Config& cfg() const { return cfg_; }
  const Logger& log() const { return log_; }
  // Shows the folder dialog at `start` under the single-dialog flag: 409
  // while one is open, 204 when cancelled, 500 with the error, else 200 with
  // {"path": chosen}.
  HttpResponse pickFolderAnswer(const std::string& start);
  // The header key is present and right (constant time).
  bool headerKeyOK(const HttpRequest& req) const;
  // An offered key is the settings key (constant time).
  bool keyMatches(std::string_view offered) const;

  const std::string& host() const { return host_; }
  const std::string& altHost() const { return altHost_; }
  const std::string& key() const { return key_; }
  SysTime started() const { return started_; }

  // The state document as JSON text (without the line feed).
  std::string stateJSON();

  // One-time codes (ui_code.h).
  std::string MintCode() { return codes_.Mint(); }
  bool TakeCode(std::string_view code) { return codes_.Take(code); }
  // The page's address with a new one-time code, for a browser's command
  // line or standard output: "http://localhost:<port>/?code=<code>".
  std::string CodeURL();
  // The page's address with the key, only for a window inside this process.
  std::string KeyURL() const { return "http://" + host_ + "/?key=" + key_; }

 private:
  friend struct UIHandlers;
  void installCoreRoutes();
  void runDetached(std::function<void()> fn);

  std::string key_;
  std::string host_;
  std::string altHost_;
  Config cfg_;
  Logger log_;
  UIOptions opts_;
  SysTime started_;

  mutable std::shared_mutex routesMu_;
  std::map<std::string, std::vector<UIRoute>> routes_;  // by path

  mutable std::mutex mu_;
  std::string address_;
  std::shared_ptr<UIEngine> rtc_;
  std::shared_ptr<Folder> folder_;
  std::shared_ptr<UpdateWatcher> updates_;
  std::function<void()> onShow_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Protected> protected_;
  std::shared_ptr<Sessions> sessions_;
  std::function<UIInboxSummary()> inboxSummary_;

  std::atomic<int64_t> aboutAt_{0};
  std::atomic<int64_t> inboxAt_{0};
  std::atomic<bool> picking_{false};

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
  bool stopping_ = false;

  PageCodes codes_;
};

struct StartedUI {
  std::shared_ptr<UIServer> server;
  std::string url;  // "http://localhost:<port>/?key=<key>": only for a window inside this process
  // The listening HTTP server; it serves until the process ends (or this is
  // destroyed, in tests).
  std::shared_ptr<HttpServer> http;
};

// Checks the configured address (loopback only), gets the key, listens,
// builds the routes and serves in the background.
Result<StartedUI> StartUI(const Logger& log, const Config& cfg, UIOptions opts = {});

// Whether a settings address's host may be listened on: exactly "localhost"
// or a loopback IP literal.
bool loopbackUIHost(std::string_view host);

}  // namespace ambrel
