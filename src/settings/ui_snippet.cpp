#include "settings/ui_snippet.h"

#include "settings/ui_server.h"
#include "site/folder.h"
#include "site/snippet_routes.h"

namespace ambrel {

void mountSnippetRoutes(UIServer& server, std::shared_ptr<Folder> folder, std::string serverURL,
                        std::function<std::string()> nodeID) {
  auto routes = std::make_shared<SnippetRoutes>();
  routes->kinds = snippetKinds(std::move(serverURL), std::move(nodeID));
  std::weak_ptr<Folder> weak = folder;
  routes->currentSite = [weak]() -> std::shared_ptr<Site> {
    auto f = weak.lock();
    return f ? f->currentSite() : nullptr;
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
