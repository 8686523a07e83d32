// A small URL parser for the service's base URL (scheme, user information,
// host with port, path, query, fragment) and a form safe to log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // host[:port], brackets kept for IPv6
  std::string path;
  std::string rawQuery;
  std::string fragment;
  bool hasAuthority = false;
};

Result<ParsedURL> parseURL(std::string_view raw);

// The URL with any password replaced by "***".
std::string redactURL(std::string_view raw);

}  // namespace ambrel
