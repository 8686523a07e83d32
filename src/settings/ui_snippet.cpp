#include "settings/ui_snippet.h"

#include <sys/stat.h>
#include <unistd.h>

#include "settings/ui_server.h"
#include "site/folder.h"
#include "site/snippet_routes.h"

namespace ambrel {

namespace {

// The site while its folder is still the one at its path. A public folder
// removed (or replaced) under the running node is held open but reads as
// empty: its pages can't be counted or changed, and nothing here makes the
// folder again.
std::shared_ptr<Site> reachableSite(std::shared_ptr<Site> site) {
  if (!site) return nullptr;
  auto fd = site->openRoot();
  if (!fd) return nullptr;
  struct stat held {}, named {};
  bool same = ::fstat(*fd, &held) == 0 && held.st_nlink > 0 && ::stat(site->dir().c_str(), &named) == 0 &&
              held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  ::close(*fd);
  return same ? site : nullptr;
}

}  // namespace

void mountSnippetRoutes(UIServer& server, std::shared_ptr<Folder> folder, std::string serverURL,
                        std::function<std::string()> nodeID) {
  auto routes = std::make_shared<SnippetRoutes>();
  routes->kinds = snippetKinds(std::move(serverURL), std::move(nodeID));
  std::weak_ptr<Folder> weak = folder;
  routes->currentSite = [weak]() -> std::shared_ptr<Site> {
    auto f = weak.lock();
    return f ? reachableSite(f->currentSite()) : nullptr;
  };
  UIServer* s = &server;  // the server outlives its routes
  routes->keyMatches = [s](std::string_view key) { return s->keyMatches(key); };
  routes->log = server.log();

  auto request = [](const HttpRequest& req) {
    return SnippetApiRequest{req.header("X-Ambrelnode-Key"), req.rawQuery, req.body};
  };
  server.Handle(UIRoute{"GET", "/api/snippet", KeyRule::HeaderOrQuery, 0, [routes, request](const HttpRequest& req) {
                          return toHttpResponse(handleSnippetGet(*routes, request(req)));
                        }});
  server.Handle(UIRoute{"POST", "/api/snippet", KeyRule::Header, static_cast<int64_t>(kSnippetBodyLimit) + 1,
                        [routes, request](const HttpRequest& req) {
                          return toHttpResponse(handleSnippetPost(*routes, request(req)));
                        }});
}

}  // namespace ambrel
