/*
 * Answers the snippet GET and POST requests by turning a kind into a built snippet and applying it
 * to the current public folder. Both handlers share the same path: buildSnippet yields the snippet
 * or a ready refusal, currentSite supplies the folder, and the page functions do the work. Results
 * go out as JSON and refusals as plain text, and toHttpResponse turns either into a server
 * response. No state is kept here between requests.
 */
#include "site/snippet_routes.h"

#include <optional>

#include "base/json.h"
#include "net/url.h"

namespace ambrel {

namespace {

SnippetApiAnswer text(int status, std::string_view msg) {
  SnippetApiAnswer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.nosniff = true;
  a.body = std::string(msg) + "\n";
  return a;
}

SnippetApiAnswer jsonAnswer(const json::Json& v) {
  SnippetApiAnswer a;
  // The status stays at the default 200, so JSON is used for successful answers only.
  a.contentType = "application/json";
  a.cacheControl = "no-store";
  a.body = json::encode(v) + "\n";
  return a;
}

void putStatus(json::Json& o, const PageSnippetStatus& st) {
  o["pages"] = st.Pages;
  o["with"] = st.With;
  o["floating"] = st.Floating;
}

// 409 with the refusal's own text for too many pages, else one plain sentence.
SnippetApiAnswer failure(const Error& e) {
  if (isTooManyPages(e)) return text(409, e.message());
  return text(409, "the public folder can't be read right now");
}


// Resolves the kind to its snippet, or the answer to give instead.
std::optional<SnippetApiAnswer> buildSnippet(const SnippetRoutes& routes, const std::string& kind,
                                             PageSnippet& out) {
  auto it = routes.kinds.find(kind);
  if (it == routes.kinds.end()) return text(400, "unknown snippet");
  // The builder runs anew for each request, and `out` is written only when it succeeds.
  auto built = it->second();
  if (!built) return text(409, built.error().message());
  out = std::move(*built);
  return std::nullopt;
}

}  // namespace


SnippetApiAnswer handleSnippetGet(const SnippetRoutes& routes, const SnippetApiRequest& req) {
  PageSnippet snippet;
  // An empty optional means the snippet is ready; a filled one is the finished answer.
  if (auto refusal = buildSnippet(routes, queryValue(req.rawQuery, "kind"), snippet)) return *refusal;
  std::shared_ptr<Site> site = routes.currentSite ? routes.currentSite() : nullptr;
  if (!site) return failure(Error("no public folder", ErrorKind::Closed));
  auto st = SnippetStatus(*site, snippet);
  if (!st) return failure(st.error());
  json::Json o = json::Json::object();
  putStatus(o, *st);
  return jsonAnswer(o);
}

SnippetApiAnswer handleSnippetPost(const SnippetRoutes& routes, const SnippetApiRequest& req) {
  // The key is checked before the body is parsed. An empty header is refused without asking
  // keyMatches, and an unset keyMatches refuses everyone, since calling an empty std::function
  // would throw.
  if (req.keyHeader.empty() || !routes.keyMatches || !routes.keyMatches(req.keyHeader))
    return text(401, "missing or wrong key");
  auto body = json::decode(req.body, kSnippetBodyLimit);
  if (!body || !body->is_object()) return text(400, "bad request");
  std::string kind, action;
  if (!json::get(*body, "kind", kind) || !json::get(*body, "action", action)) return text(400, "bad request");
  PageSnippet snippet;
  if (auto refusal = buildSnippet(routes, kind, snippet)) return *refusal;
  // Settled before any page is touched; the choice below relies on it, as it treats whatever is
  // not "insert" as "remove".
  if (action != "insert" && action != "remove") return text(400, "unknown action");
  // The shared pointer keeps this Site alive until the request ends, even if another folder
  // becomes current meanwhile.
  std::shared_ptr<Site> site = routes.currentSite ? routes.currentSite() : nullptr;
  if (!site) return failure(Error("no public folder", ErrorKind::Closed));
  auto res = action == "insert" ? InsertSnippet(*site, snippet) : RemoveSnippet(*site, snippet);
  if (!res) return failure(res.error());
  routes.log.info("pages changed", {{"snippet", kind},
                                    {"action", action},
                                    {"pages", res->Changed.size()},
                                    {"failed", res->Failed.size()}});
  json::Json o = json::Json::object();
  // Set even when no page changed, so the client always finds an array, while "failed" and
  // "reasons" appear only if some page failed. Such a partial failure still answers 200: with one
  // page changed and one failed, both lists hold one path.
  o["changed"] = json::Json::array();
  for (const auto& p : res->Changed) o["changed"].push_back(p);
  if (!res->Failed.empty()) {
    o["failed"] = json::Json::array();
    for (const auto& p : res->Failed) o["failed"].push_back(p);
    o["reasons"] = json::Json::object();
    for (const auto& [p, why] : res->Reasons) o["reasons"][p] = why;
  }
  putStatus(o, res->Status);
  return jsonAnswer(o);
}

HttpResponse toHttpResponse(const SnippetApiAnswer& a) {
  HttpResponse r;
  r.status = a.status;
  // Empty fields send no header, so text answers carry no Cache-Control.
  if (!a.contentType.empty()) r.setHeader("Content-Type", a.contentType);
  if (!a.cacheControl.empty()) r.setHeader("Cache-Control", a.cacheControl);
  if (a.nosniff) r.setHeader("X-Content-Type-Options", "nosniff");
  r.setText(a.body);
  return r;
}

}  // namespace ambrel
