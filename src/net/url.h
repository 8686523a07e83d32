// The one URL parser of the program (scheme, user information, host with
// port, path, query, fragment), used for the service's base URL, the presence
// WebSocket, STUN server entries and host names in URLs; and a form safe to log.
#pragma once

#include <optional>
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

  // The host without brackets or port ("a.b", "::1").
  std::string hostname() const;
  // The port after the host; "" when none.
  std::string port() const;
};

Result<ParsedURL> parseURL(std::string_view raw);

// The host name of a URL ("https://a.b:8443/x" gives "a.b"); empty when the
// text does not parse or has no authority.
std::string urlHostname(std::string_view url);

// The URL with any password replaced by "***".
std::string redactURL(std::string_view raw);

// Percent-decoding: %XX is a byte; in query values ("+" is a space) a plus
// sign decodes to a space. Nothing when an escape is malformed.
enum class Plus { Kept, IsSpace };
std::optional<std::string> percentDecode(std::string_view s, Plus plus);

// The first well-formed value of query parameter `name`, decoded; "" when
// there is none ("a=1&b=x%20y" gives "x y" for "b").
std::string queryValue(std::string_view rawQuery, std::string_view name);

}  // namespace ambrel
