// A small HTTP/1.1 server for the node's local pages: one thread per
// connection (at most a fixed number at once), non-blocking sockets with hard
// deadlines for reading the request header, the whole request, writing the
// response and idling between kept-alive requests, so a slow client cannot
// hold the server. Responses are a status, headers and a body made of text and
// ranges of an open file (a ByteSource), streamed in 16 KiB chunks. Request
// bodies with a Content-Length are read whole before the handler runs, up to a
// limit the handler's owner chooses per request (HttpLimits::bodyLimit) under
// a server-wide cap. close() shuts every connection down at once, without
// draining.
//
// A server whose owner can tell a trusted request (HttpLimits::trusted: the
// settings page's requests carry its key) keeps room for trusted
// connections: a connection is untrusted until one of its requests is
// trusted, is closed after each answer while untrusted, and at most
// maxUntrusted untrusted ones are open at once; a new connection beyond that
// pushes out the oldest untrusted one. So another local program holding
// connections open cannot lock the owner's page out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_status.h"
#include "base/timefmt.h"
#include "net/byte_source.h"

namespace ambrel {

struct HttpRequest {
  std::string method;
  std::string target;    // the request-target as received
  std::string path;      // percent-decoded path ("/docs/a b.html")
  std::string rawQuery;  // after "?", undecoded
  int versionMinor = 1;  // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string remoteAddr;                                    // "ip:port"
  std::string body;  // the whole body when it had a Content-Length within the limit
  // The request carried a body that was not read: longer than the limit, or
  // sent without a Content-Length (chunked). The connection ends after the answer.
  bool bodyTooLarge = false;

  // The first value of a header, compared without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// One piece of a response body: literal text, or a byte range of `file`.
struct BodyPiece {
  std::string text;
  bool fromFile = false;
  int64_t offset = 0;
  int64_t length = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added by the server
  std::vector<BodyPiece> body;
  std::shared_ptr<ByteSource> file;  // read by the file pieces; closed when the response is done
  // When true the server sends the length but no body bytes (a HEAD answer).
  bool headOnly = false;

  void setHeader(std::string name, std::string value);
  void setText(std::string text) { body.clear(); body.push_back(BodyPiece{std::move(text)}); }
  int64_t contentLength() const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate(SysTime t);
// Parses the three HTTP date forms; nullopt when it is none of them.
std::optional<SysTime> parseHttpDate(std::string_view s);

struct HttpLimits {
  std::chrono::milliseconds readHeader{5000};
  std::chrono::milliseconds readRequest{10000};
  std::chrono::milliseconds write{30000};
  std::chrono::milliseconds idle{60000};
  size_t maxHeaderBytes = 64 * 1024;
  // Server-wide cap on a request body; larger bodies are never read.
  int64_t maxBody = 1 << 20;
  // The body limit of one request, given its head (capped by maxBody); unset:
  // maxBody for every request.
  std::function<int64_t(const HttpRequest&)> bodyLimit;
  // true: a body above the limit is answered 413 by the server itself and a
  // body without a Content-Length 411, both without calling the handler.
  // false: the handler gets the request with bodyTooLarge set and answers.
  bool answerOversize = true;
  int maxConnections = 256;
  // Set: whether a request (its head, before the body is read) makes its
  // connection trusted; see above. Unset: every connection is treated alike.
  // Called on connection threads, with no lock held.
  std::function<bool(const HttpRequest&)> trusted;
  int maxUntrusted = 32;
};

// What the server tells its owner, and how it makes connection threads.
struct HttpServerEvents {
  // A failure of the accept loop other than close(); the loop has ended.
  std::function<void(const Error&)> onServeError;
  // A connection was refused because its thread could not be made; told
  // once, then again only after a thread was made in between. The server
  // keeps accepting.
  std::function<void(const Error&)> onConnectionRefused;
  // Starts a connection's thread (tests make it fail); unset: std::thread.
  // Throws std::system_error when no thread can be made.
  std::function<std::thread(std::function<void()>)> startThread;
};

// Parses one request head (request line and headers, up to the empty line).
// Gives the request, or the status to answer (400, 431, 505).
struct ParsedHead {
  std::optional<HttpRequest> request;
  int errorStatus = 0;
  std::string errorText;
};
ParsedHead parseRequestHead(std::string_view head);

class HttpServer {
 public:
  // Listens on host:port ("127.0.0.1:0" picks a free port; "localhost" is
  // 127.0.0.1) and serves in background threads. onServeError hears a failure
  // of the accept loop other than close().
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, HttpHandler handler,
                                                    HttpLimits limits = {},
                                                    std::function<void(const Error&)> onServeError = {});
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& addr, HttpHandler handler, HttpLimits limits,
                                                    HttpServerEvents events);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address actually listened on, "127.0.0.1:41234" or "[::1]:41234".
  const std::string& addr() const;
  // Closes the listener and every connection at once; later calls do nothing.
  Status close();

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace ambrel
