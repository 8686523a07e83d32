/*
 * Cuts a URL into parts in a fixed order: fragment, scheme, query, authority, and the remainder as
 * the path. parseURL stores these as raw text, and hostname and port split the stored host again
 * on each call. Decoding is a separate step: percentDecode does it for a string, queryValue for
 * one parameter of a raw query. redactURL searches the raw text without parseURL, so it also gives
 * a result for text that does not parse.
 */
#include "net/url.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace ambrel {

namespace {

// Digits, '+', '-' and '.' count only after a leading letter, so the scan over "1a:" stops at
// index 0.
bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Gives -1 for a character that is no hex digit; isHex and percentDecode test for a negative
// value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex(char c) { return hexValue(c) >= 0; }

// An escape needs two characters after the '%': in "a%2" the '%' is at 1 and 1 + 2 reaches the
// size 3, so it fails and the message quotes "%2".
Status checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
      return fail(fmt::format("invalid URL escape {}", quote(bad)), ErrorKind::Invalid);
    }
  }
  return ok();
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view raw) {
  // The loop variable is unsigned because bytes from 0x80 up would be negative in a signed char
  // and be refused as control characters.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL", ErrorKind::Invalid);
  }
  ParsedURL u;
  std::string_view rest = raw;
  // The fragment goes first, since a '?', '/' or ':' after the '#' belongs to it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A bare fragment such as "#top" also ends here.
  if (rest.empty()) return fail("empty url", ErrorKind::Invalid);
  // Scheme.
  size_t i = 0;
  while (i < rest.size() && schemeChar(rest[i], i == 0)) ++i;
  // Any leading run of scheme characters before a colon is a scheme, so "localhost:80" gives the
  // scheme "localhost" and the path "80".
  if (i < rest.size() && rest[i] == ':' && i > 0) {
    u.scheme = toLower(rest.substr(0, i));
    rest = rest.substr(i + 1);
  } else if (i < rest.size() && rest[i] == ':' && i == 0) {
    return fail("missing protocol scheme", ErrorKind::Invalid);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' divides, so "a@b@host" has the user information "a@b" and the host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host", ErrorKind::Invalid);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() != ':') {
        return fail(fmt::format("invalid port {} after host", quote(after)), ErrorKind::Invalid);
      }
    }
    for (char c : authority) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`') {
        return fail(fmt::format("invalid character {} in host name", quote(std::string(1, c))), ErrorKind::Invalid);
      }
    }
    // A port must be digits.
    std::string_view hostOnly = authority;
    // For a bracketed host the search for a port starts after the ']', or the colons inside
    // "[::1]" would be taken for one.
    if (!authority.empty() && authority.front() == '[') hostOnly = authority.substr(authority.find(']') + 1);
    if (auto colon = hostOnly.rfind(':'); colon != std::string_view::npos) {
      for (char c : hostOnly.substr(colon + 1)) {
        if (c < '0' || c > '9') {
          return fail(fmt::format("invalid port {} after host", quote(hostOnly.substr(colon))), ErrorKind::Invalid);
        }
      }
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative reference: the first segment cannot hold a colon.
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon", ErrorKind::Invalid);
    }
  }
  // Only the path is checked; malformed escapes in the query or fragment are kept and show up when
  // those are decoded.
  if (auto st = checkEscapes(rest); !st) return fail(st.error());
  u.path = std::string(rest);
  return u;
}

// For "[::1]:80" the bracket closes at 4, so three characters from index 1 give "::1". Without a
// colon rfind gives npos and the whole host is returned.
std::string ParsedURL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string ParsedURL::port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.starts_with(":") ? std::string(h.substr(1)) : "";
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string urlHostname(std::string_view url) {
  auto u = parseURL(url);
  if (!u || !u->hasAuthority) return "";
  return u->hostname();
}

std::string redactURL(std::string_view raw) {
  auto sep = raw.find("://");
  if (sep == std::string_view::npos) return std::string(raw);
  size_t start = sep + 3;
  size_t end = raw.find_first_of("/?#", start);
  std::string_view authority = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string out(raw.substr(0, start));
  out.append(userinfo.substr(0, colon));
  out += ":***";
  out.append(raw.substr(start + at));
  return out;
}

// Each escape is decoded once and its byte is not looked at again: "%2B" gives 2 * 16 + 11 = 43, a
// '+' that stays a plus even with Plus::IsSpace.
std::optional<std::string> percentDecode(std::string_view s, Plus plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus == Plus::IsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A matching pair with a malformed value is passed over, so "b=%zz&b=1" gives "1" for "b". A name
// without '=' ends the search with "", so "b&b=1" gives "". After the last pair start becomes size
// + 1, which ends the loop.
std::string queryValue(std::string_view rawQuery, std::string_view name) {
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), Plus::IsSpace);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return "";
    if (auto value = percentDecode(pair.substr(eq + 1), Plus::IsSpace)) return *value;
  }
  return "";
}

}  // namespace ambrel
