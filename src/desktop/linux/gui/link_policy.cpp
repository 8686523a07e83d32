/*
 * Decides what happens to a link by comparing normalised origins as text. webOrigin reduces an
 * address to scheme, host and port, or to an empty string if it does not qualify; decideLink
 * compares that with the page's origin, which must have come from webOrigin too.
 */
#include "desktop/linux/gui/link_policy.h"

namespace ambrel::gui {

namespace {

constexpr size_t kMaxLink = 8192;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Printable ASCII only: what a browser or mail program gets as its argument.
bool plain(std::string_view s) {
  if (s.empty() || s.size() > kMaxLink) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return true;
}

// prefix must already be lower case, as only s is folded.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string webOrigin(std::string_view url) {
  if (!plain(url)) return "";
  std::string_view scheme;
  if (startsWithNoCase(url, "http://"))
    scheme = "http";
  else if (startsWithNoCase(url, "https://"))
    scheme = "https";
  else
    return "";
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  std::string_view host = authority, port;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 host: in [::1] the last colon precedes the bracket,
  // so the host stays whole and the default port applies.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  return std::string(scheme) + "://" + lower(host) + ":" + std::string(port);
}

LinkAction decideLink(std::string_view pageOrigin, std::string_view target, bool newWindow) {
  std::string origin = webOrigin(target);
  if (!origin.empty()) {
    // With an empty page origin no web address loads in the window.
    if (!newWindow && !pageOrigin.empty() && origin == pageOrigin) return LinkAction::Load;
    return LinkAction::OpenOutside;
  }
  // A bare "mailto:" is exactly 7 characters and is dropped.
  if (startsWithNoCase(target, "mailto:") && plain(target) && target.size() > 7) return LinkAction::OpenOutside;
  // about:blank of a frame the page makes itself stays in the page.
  if (!newWindow && target == "about:blank") return LinkAction::Load;
  return LinkAction::Drop;
}

}  // namespace ambrel::gui
