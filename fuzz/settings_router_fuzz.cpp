// The settings server's guards, route table and JSON bodies on arbitrary
// requests. The input is a request head, an empty line and a body; the first
// byte says whether the server's own Host and the key are added, so most
// inputs get past the guards to the handlers. Invariants: a request without
// the right Host or key never gets past the guards, and every answer is a
// known status.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "net/http_server.h"
#include "net/url.h"
#include "settings/ui_handlers.h"
#include "settings/ui_server.h"
#include "site/public_folder.h"

#ifdef AMBREL_FUZZ_NO_UI_FILES
namespace ambrel {
const std::vector<EmbeddedFile>& settingsUIFiles() {
  static const std::vector<EmbeddedFile> none;
  return none;
}
}  // namespace ambrel
#endif

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";

ambrel::UIServer& server() {
  static ambrel::UIServer* s = [] {
    char tmpl[] = "/tmp/ambrel-fuzz-settings-XXXXXX";
    std::string root = ::mkdtemp(tmpl);
    ambrel::Config cfg;
    cfg.Server = "http://service.test";
    cfg.DataDir = root + "/settings";
    cfg.PublicDir = root + "/public";
    cfg.PreviewAddr = "127.0.0.1:7465";
    cfg.UIAddr = "127.0.0.1:7466";
    (void)ambrel::mkdirAll(cfg.DataDir, 0700);
    (void)ambrel::EnsurePublicDir(cfg.PublicDir);
    auto* server = new ambrel::UIServer(kKey, "localhost:7466", "127.0.0.1:7466", cfg, ambrel::Logger::discard(), {});
    server->SetAddress("https://abcdefgh.ambrel.test/");
    return server;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = in.find("\r\n\r\n");
  std::string head(in.substr(0, split));
  std::string body = split == std::string_view::npos ? "" : std::string(in.substr(split + 4));
  if (mode & 1) head += "\r\nHost: localhost:7466";
  if (mode & 2) head += "\r\nX-Ambrelnode-Key: " + kKey;
  auto parsed = ambrel::parseRequestHead(head);
  if (!parsed.request) return 0;
  ambrel::HttpRequest& req = *parsed.request;
  req.body = body;
  req.bodyTooLarge = (mode & 4) != 0 || static_cast<int64_t>(body.size()) > server().bodyLimit(req);
  // The route with side effects outside the fixture's folder is left out.
  if (req.path == "/api/show") return 0;
  ambrel::HttpResponse res = server().ServeHTTP(req);
  std::string host = req.header("Host");
  bool ownHost = host == "localhost:7466" || host == "127.0.0.1:7466";
  if (!ownHost && res.status != 403) std::abort();
  bool freeAsset = req.method == "GET" && (req.path == "/app.js" || req.path == "/favicon.ico" || req.path == "/inter.woff2");
  std::string offered = req.header("X-Ambrelnode-Key");
  bool keyed = offered == kKey ||
               (offered.empty() && req.method == "GET" && ambrel::queryValue(req.rawQuery, "key") == kKey);
  if (ownHost && !freeAsset && !keyed && res.status != 401) std::abort();
  switch (res.status) {
    case 200: case 204: case 400: case 401: case 403: case 404: case 405: case 409: case 500: case 503:
      break;
    default:
      std::abort();
  }
  return 0;
}
