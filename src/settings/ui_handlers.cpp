// The core routes of the settings server: the embedded application and the
// settings this page changes directly.
#include "settings/ui_handlers.h"

#include "base/strings.h"
#include "config/state.h"
#include "system/system.h"
#include "settings/ui_server.h"
#include "site/folder.h"

namespace ambrel {

namespace {

// Body limits in bytes; the folder route gets more room because it carries a path.
constexpr size_t kSmallBody = 1024;
constexpr size_t kFolderBody = 4096;
constexpr int kQRSize = 220;

// Each route keeps a copy of its Asset, but only the pointers are copied, so the strings must last
// as long as the server. The literals in install() do.
struct Asset {
  const char* path;      // in the embedded folder
  const char* type;
  const char* cache;
  const char* missing;   // the 500 text when the file is not embedded
};

// The file is looked up on each request, and one that isn't embedded answers 500 with the asset's
// own text. An empty csp leaves out both security headers; only the page itself passes one.
HttpResponse serveAsset(const Asset& a, const std::string& csp) {
  const EmbeddedFile* f = settingsUIFile(a.path);
  if (!f) return ui::text(500, a.missing);
  HttpResponse r;
  r.setHeader("Content-Type", a.type);
  r.setHeader("Cache-Control", a.cache);
  if (!csp.empty()) {
    r.setHeader("Content-Security-Policy", csp);
    r.setHeader("X-Content-Type-Options", "nosniff");
  }
  r.setText(std::string(f->data));
  return r;
}

HttpResponse badRequest() { return ui::text(400, "bad request"); }

}  // namespace

// Returns a pointer into the list settingsUIFiles() gives, so that list must outlive it; null when
// no path matches exactly.
const EmbeddedFile* settingsUIFile(std::string_view path) {
  for (const auto& f : settingsUIFiles())
    if (f.path == path) return &f;
  return nullptr;
}

std::string settingsPageCSP(const std::string& previewAddr) {
  std::string previewURL = LocalURL(previewAddr);
  if (!previewURL.empty() && previewURL.back() == '/') previewURL.pop_back();
  // Whatever isn't listed falls under default-src 'none'. Scripts come only from this server,
  // while inline styles are allowed. The preview frame is named twice, by its plain address and by
  // the LocalURL() form, because a browser compares the host as it is written.
  return "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; "
         "font-src 'self'; frame-src http://" +
         previewAddr + " " + previewURL + "; base-uri 'none'; form-action 'none'";
}

// The handlers hold s by reference and run long after this returns, so the server must outlive its
// routes. The policy is built once here and doesn't follow a later change of PreviewAddr.
void UIHandlers::install(UIServer& s) {
  const std::string csp = settingsPageCSP(s.cfg().PreviewAddr);
  auto asset = [&](const char* route, KeyRule rule, Asset a, std::string pageCSP = "") {
    // a and pageCSP are captured by copy because they are gone once install() returns.
    s.Handle({"GET", route, rule, 0, [a, pageCSP](const HttpRequest&) { return serveAsset(a, pageCSP); }});
  };
  asset("/", KeyRule::HeaderOrQuery, {"index.html", "text/html; charset=utf-8", "no-store", "missing page"}, csp);
  // These ask for no key: a browser fetching a page's script, font or icon from a plain tag or
  // style adds no header of the page's choosing.
  asset("/app.js", KeyRule::None, {"app.js", "text/javascript; charset=utf-8", "no-store", "missing script"});
  asset("/inter.woff2", KeyRule::None, {"inter.woff2", "font/woff2", "no-cache", "missing font"});
  asset("/favicon.ico", KeyRule::None, {"favicon.ico", "image/x-icon", "no-cache", "missing icon"});

  s.Handle({"GET", "/api/state", KeyRule::HeaderOrQuery, 0,
            [&s](const HttpRequest&) { return ui::jsonText(200, s.stateJSON()); }});

  s.Handle({"POST", "/api/publish", KeyRule::Header, kSmallBody, [&s](const HttpRequest& req) {
              auto body = decodeBody(req, kSmallBody);
              bool on = false;
              // body has to be tested first, since a failed result holds no value to look into. A
              // missing "on" is refused rather than read as false.
              if (!body || !json::get(*body, "on", on)) return badRequest();
              // The choice is only saved under DataDir; unlike the visitor limit below, no running
              // object is told here.
              if (!SavePublished(s.cfg().DataDir, on)) return ui::text(500, "could not save");
              s.log().info("publish state changed from the settings page", {{"published", on}});
              return ui::empty(200);
            }});

  s.Handle({"POST", "/api/keepawake", KeyRule::Header, kSmallBody, [&s](const HttpRequest& req) {
              auto body = decodeBody(req, kSmallBody);
              bool on = false;
              if (!body || !json::get(*body, "on", on)) return badRequest();
              // Saved before it is logged, so the log never reports a change that failed to save.
              if (!SaveKeepAwake(s.cfg().DataDir, on)) return ui::text(500, "could not save");
              s.log().info("keep-awake preference changed from the settings page", {{"on", on}});
              return ui::empty(200);
            }});

  s.Handle({"POST", "/api/visit-limit", KeyRule::Header, kSmallBody, [&s](const HttpRequest& req) {
              auto body = decodeBody(req, kSmallBody);
              int64_t max = 0;
              if (!body || !json::get(*body, "max", max)) return badRequest();
              // Checked while still 64 bits wide: narrowed to int first, 4294967297 would turn
              // into 1 and could pass as a valid choice.
              if (max < kMinMaxVisits || max > kMaxMaxVisits)
                return ui::text(400, "Choose a number from " + std::to_string(kMinMaxVisits) + " to " +
                                         std::to_string(kMaxMaxVisits) + ".");
              int n = static_cast<int>(max);
              // Saving comes first, so when it fails the running engine keeps its old limit and
              // the two don't drift apart.
              if (!SaveMaxVisits(s.cfg().DataDir, n)) return ui::text(500, "could not save");
              std::shared_ptr<UIEngine> rtc;
              {
                // The pointer is copied under the lock and used after it is released. The copy
                // keeps the engine alive if rtc_ is replaced meanwhile, and SetMaxVisits() runs
                // without holding mu_. With no engine the saved value is all that changes.
                std::lock_guard lock(s.mu_);
                rtc = s.rtc_;
              }
              if (rtc) rtc->SetMaxVisits(n);
              // The logged per-address share is 40 percent rounded down, but at least 1: 16 gives
              // 6, and 2 gives 1 rather than 0.
              s.log().info("visitor limit changed from the settings page",
                           {{"max", n}, {"per_address", std::max(1, n * 40 / 100)}});
              return ui::empty(204);
            }});

  s.Handle({"POST", "/api/folder", KeyRule::Header, kFolderBody, [&s](const HttpRequest& req) {
              auto folder = s.folder();
              if (!folder) return ui::text(503, "folder changes are not available");
              auto body = decodeBody(req, kFolderBody);
              std::string path;
              if (!body || !json::get(*body, "path", path)) return ui::text(400, "a folder path is required");
              // Trimmed before the empty check, so a path of blanks is refused too. The explicit
              // std::string makes a separate copy before path is overwritten.
              path = std::string(trimSpace(path));
              if (path.empty()) return ui::text(400, "a folder path is required");
              if (auto st = folder->Swap(path); !st) return ui::text(400, "Not applied \u2014 " + st.error().message());
              // Read back after the swap, so the agent files, the log and the reply all name the
              // folder in use and not the text that was typed.
              std::string dir = folder->Dir();
              EnsureAgentFiles(dir, s.address(), s.cfg().PreviewAddr, s.log());
              s.log().info("public folder changed from the settings page", {{"dir", dir}});
              json::Json j = json::Json::object();
              j["dir"] = dir;
              return ui::jsonText(200, json::encode(j));
            }});

  s.Handle({"POST", "/api/pick-folder", KeyRule::Header, 0,
            [&s](const HttpRequest&) { return s.pickFolderAnswer(s.cfg().PublicDir); }});

  s.Handle({"POST", "/api/open-folder", KeyRule::Header, 0, [&s](const HttpRequest&) {
              auto sys = s.system();
              Status st = sys ? sys->openFolder(s.publicDir())
                              : Status(fail("not available on this system", ErrorKind::Unavailable));
              // A failure is only logged; the page gets 200 either way.
              if (!st) s.log().info("could not open the file manager", {{"error", st.error()}});
              return ui::empty(200);
            }});

  s.Handle({"POST", "/api/starter", KeyRule::Header, 0, [&s](const HttpRequest&) {
              auto st = WriteExampleSite(s.publicDir());
              if (!st) {
                // An existing index.html gets its own status, so the page can tell it from a
                // failed write.
                if (isIndexExistsError(st.error())) return ui::text(409, "index.html already exists");
                return ui::text(500, "could not write");
              }
              s.log().info("example site created from the settings page");
              return ui::empty(200);
            }});

  s.Handle({"POST", "/api/show", KeyRule::Header, 0, [&s](const HttpRequest&) {
              std::function<void()> show;
              {
                // Copied under the lock and started after it is released, so the callback may take
                // mu_ itself. With none set the answer is still 204.
                std::lock_guard lock(s.mu_);
                show = s.onShow_;
              }
              if (show) s.runDetached(std::move(show));
              return ui::empty(204);
            }});

  // A one-time code for a page address that leaves the node (`ambrelnode
  // ui`, a second start): the caller proved itself with the key header.
  s.Handle({"POST", "/api/code", KeyRule::Header, 0, [&s](const HttpRequest&) {
              std::string code = s.MintCode();
              json::Json j = json::Json::object();
              j["code"] = code;
              // The address carries the code and not the key; the page opened from it redeems the
              // code below.
              j["url"] = "http://" + s.host() + "/?code=" + code;
              return ui::jsonText(200, json::encode(j));
            }});

  // The page trades its one-time code for the key. No key is asked for;
  // the Host check has run, and a cross-site page cannot send this JSON
  // request without a preflight, which this server never grants.
  s.Handle({"POST", "/api/code/redeem", KeyRule::None, kSmallBody, [&s](const HttpRequest& req) {
              // A request without an Origin header passes, as programs other than browsers send
              // none. One that is present must match either name of this server, with the scheme
              // and port included.
              std::string origin = req.header("Origin");
              if (!origin.empty() && origin != "http://" + s.host() && origin != "http://" + s.altHost())
                return ui::text(403, "forbidden");
              std::string type = toLower(req.header("Content-Type"));
              // A prefix test, so "application/json; charset=utf-8" passes. Dropping it would let
              // in types such as text/plain, which a browser sends across sites without a
              // preflight.
              if (type.rfind("application/json", 0) != 0) return badRequest();
              auto body = decodeBody(req, kSmallBody);
              std::string code;
              if (!body || !json::get(*body, "code", code)) return badRequest();
              // Keep this after the other checks: it uses the code up, and a malformed or refused
              // request should not cost the page its only one.
              if (!s.TakeCode(code)) return ui::text(401, kCodeRefused);
              json::Json j = json::Json::object();
              j["key"] = s.key();
              return ui::jsonText(200, json::encode(j));
            }});

  s.Handle({"GET", "/api/qr", KeyRule::HeaderOrQuery, 0, [&s](const HttpRequest&) {
              std::string address = s.address();
              if (address.empty()) return ui::text(404, "no address yet");
              auto png = qrPNG(address, kQRSize);
              if (!png) return ui::text(500, "could not draw");
              HttpResponse r;
              r.setHeader("Content-Type", "image/png");
              // Not cached, so a changed address doesn't show up with the old picture.
              r.setHeader("Cache-Control", "no-store");
              r.setText(std::move(*png));
              return r;
            }});
}

void UIServer::installCoreRoutes() { UIHandlers::install(*this); }

}  // namespace ambrel
