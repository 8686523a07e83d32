// Requests to the settings server as its handlers get them, and what the
// tests read back from its answers.
#pragma once

#include <string>

#include "base/strings.h"
#include "net/http_server.h"

namespace ambrel::testing {

// A request for `target` (path and query) with the given Host header.
inline HttpRequest uiRequest(const std::string& method, const std::string& target, const std::string& host) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.headers = {{"Host", host}};
  return req;
}

// The text parts of an answer's body.
inline std::string bodyText(const HttpResponse& res) {
  std::string s;
  for (const auto& p : res.body) s += p.text;
  return s;
}

inline std::string headerOf(const HttpResponse& res, const std::string& name) {
  for (const auto& [k, v] : res.headers)
    if (equalFold(k, name)) return v;
  return "";
}

}  // namespace ambrel::testing
