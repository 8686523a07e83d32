// The settings page's two snippet routes, GET and POST /api/snippet, as plain
// functions from a small request to an answer, so the settings server mounts
// them behind its own guards (Host check, key) and body reading:
//
//   GET  /api/snippet?kind=chat            -> {"pages":3,"with":1,"floating":1}
//   POST /api/snippet {"kind":"chat","action":"insert"}
//        -> {"changed":["a.html"],"pages":3,"with":3,"floating":3}
//
// Called on the settings server's request threads; the routes object is
// read-only after it is built.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "net/http_server.h"
#include "site/page_snippets.h"
#include "site/site.h"

namespace ambrel {

// Longest POST body; the server may hand over one byte more to show it was longer.
inline constexpr size_t kSnippetBodyLimit = 4096;

struct SnippetRoutes {
  // The snippet kinds, fixed at start (snippetKinds).
  std::map<std::string, SnippetBuilder> kinds;
  // The public folder in use right now; nullptr when there is none.
  std::function<std::shared_ptr<Site>()> currentSite;
  // Whether a key offered in the X-Ambrelnode-Key header is the settings key
  // (compared in constant time by the server).
  std::function<bool(std::string_view key)> keyMatches;
  Logger log;
};

struct SnippetApiRequest {
  std::string keyHeader;  // the X-Ambrelnode-Key header as sent ("" when absent)
  std::string rawQuery;   // GET: the query after "?", undecoded
  std::string body;       // POST: the body as received
};

struct SnippetApiAnswer {
  int status = 200;
  std::string contentType;   // "application/json" or "text/plain; charset=utf-8"
  std::string cacheControl;  // "no-store" on JSON answers
  bool nosniff = false;      // X-Content-Type-Options "nosniff" on text answers
  std::string body;          // ends with a line feed
};

// GET /api/snippet: the status of query `kind` over the current folder.
SnippetApiAnswer handleSnippetGet(const SnippetRoutes& routes, const SnippetApiRequest& req);
// POST /api/snippet: checks the key header itself, then runs `action`
// ("insert" or "remove") of `kind` over the current folder.
SnippetApiAnswer handleSnippetPost(const SnippetRoutes& routes, const SnippetApiRequest& req);

// The answer as a response of the local HTTP server.
HttpResponse toHttpResponse(const SnippetApiAnswer& a);

}  // namespace ambrel
