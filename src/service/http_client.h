// The one HTTP client of the service module: every request to the service
// goes through it, with an overall limit of 15 seconds per request (from
// sending it to reading the end of the body) and the caller's context able to
// end it sooner. https verifies the server against the system's CA store
// (SSL_CERT_FILE names another bundle, as everywhere with OpenSSL).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ambrel {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many bytes of the reply body are read; the rest is dropped.
  size_t maxBody = 4096;
  // Straight to the server, never through a proxy the environment names
  // (for hosts on the local network).
  bool direct = false;
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;        // at most maxBody bytes
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // The client shared by the module.
  static HttpClient& shared();

  HttpClient() = default;
  explicit HttpClient(std::chrono::milliseconds timeout) : timeoutMs_(timeout.count()) {}

  // A transport failure, a time-out or the end of ctx is an error; any HTTP
  // status is a response.
  Result<ClientResponse> Do(const ContextPtr& ctx, const ClientRequest& req) const;

  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeoutMs_.load()); }
  void setTimeout(std::chrono::milliseconds t) { timeoutMs_ = t.count(); }

 private:
  std::atomic<long long> timeoutMs_{kDefaultTimeout.count()};
};

// The base URL without one trailing "/".
std::string trimOneSlash(std::string_view url);
// Escapes text as one URL path segment.
std::string escapePathSegment(std::string_view s);
// Escapes text for a query value.
std::string escapeQuery(std::string_view s);

}  // namespace ambrel
