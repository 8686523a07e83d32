// The local preview: a small HTTP/1.1 server on the loopback interface that
// serves the public folder through the same Opener as visitors get, plus a
// note explaining a missing homepage. Also the site handler on its own, so
// other local servers can serve any Opener the same way.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "net/http_server.h"
#include "site/site.h"

namespace ambrel {

// Serves GET and HEAD of any Opener as static files: 405 with Allow "GET,
// HEAD" for other methods, "404 page not found" for anything not served, 500
// "internal error" for other failures, Content-Type by extension with
// nosniff, Last-Modified, If-Modified-Since / If-Unmodified-Since, byte
// ranges with If-Range (206, 416), no ETag.
HttpHandler siteHandler(std::shared_ptr<Opener> opener);
// The static-file answer of siteHandler for one file already open, with the
// given Content-Type: Last-Modified, the conditional requests and byte
// ranges. Other local servers use it for files outside any Opener.
HttpResponse serveFileContent(const HttpRequest& req, File file, std::string contentType);
// The homepage-notice wrapper: GET or HEAD of exactly "/" in a folder without
// a top-level index.html answers 404 with the "No homepage yet" page.
HttpHandler previewHandler(std::shared_ptr<Opener> opener);
// What the preview server runs for each request: the Host guard of the
// node's loopback servers (localHostHeaderOK: localhost, 127.0.0.1 or [::1]
// with the listener's port; anything else gets 403 "forbidden", so a page
// whose name was rebound to the loopback address reads nothing, not even the
// folder's path in the notice), then previewHandler.
HttpHandler previewRequestHandler(std::shared_ptr<Opener> opener, std::string listenAddr);
// The notice page for a folder path ("" when the opener can't tell it).
std::string noIndexNoticePage(const std::string& dir);

class Preview {
 public:
  ~Preview();
  // The address actually listened on ("127.0.0.1:41234").
  const std::string& Addr() const { return addr_; }
  // Closes the listener and every connection at once (no draining).
  Status Close();

 private:
  friend Result<std::unique_ptr<Preview>> StartPreview(const std::string&, std::shared_ptr<Opener>,
                                                       const Logger&);
  Preview() = default;
  std::string addr_;
  std::unique_ptr<HttpServer> server_;
};

// Checks that the address is loopback (CheckPreviewAddr), listens on it
// (port 0 picks a free port; a port in use is an error) and serves
// previewRequestHandler in the background. The opener should be the one the
// fetch channel reads through (a WithholdingOpener), so the preview shows
// exactly what visitors get. Time limits: 5 s for the request header, 10 s for the whole
// request, 30 s to write the response, 60 s idle between kept-alive requests.
Result<std::unique_ptr<Preview>> StartPreview(const std::string& addr, std::shared_ptr<Opener> opener,
                                              const Logger& log);

}  // namespace ambrel
