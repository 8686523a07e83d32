/*
 * Turns the text of the owner's block list into four lookup sets and tells whether a sender
 * matches one of them. Parsing lower-cases addresses and domains, and the lookup lower-cases the
 * address it is given, so the two meet as exact matches; IPs and folder names are compared as
 * written. A line that is neither blank, a comment nor a usable rule is noted without stopping the
 * parse.
 */
#include "inbox/blocked.h"

#include "base/strings.h"
#include "inbox/text.h"
#include "protocol/visitor_email.h"

namespace ambrel {

BlockedRules parseBlockedRules(std::string_view content) {
  BlockedRules r;
  if (content.size() > kBlockedFileLimit) content = content.substr(0, kBlockedFileLimit);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? content.substr(pos) : content.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An overlong line ends the parse: the rules before it stay, and nothing after it is read.
    if (line.size() > kBlockedLineLimit) break;
    line = trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string keyword = toLower(line.substr(0, sp));
    // Without a space sp is npos, and sp + 1 would wrap to 0 and hand the keyword back as its own
    // value, hence the explicit empty string.
    std::string value = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
    bool good = false;
    if (keyword == "ip") {
      if (!value.empty() && value.find(' ') == std::string::npos) {
        r.ips.insert(value);
        good = true;
      }
    } else if (keyword == "email") {
      if (ValidVisitorEmail(value)) {
        r.emails.insert(toLower(value));
        good = true;
      }
    } else if (keyword == "domain") {
      // "domain @Example.NET" is stored as "example.net", the form blocks() cuts out of an
      // address.
      if (!value.empty() && value[0] == '@') value.erase(0, 1);
      value = toLower(value);
      if (!value.empty() && value.find(' ') == std::string::npos && value.find('@') == std::string::npos) {
        r.domains.insert(value);
        good = true;
      }
    } else if (keyword == "conversation") {
      if (!value.empty()) {
        r.convs.insert(value);
        good = true;
      }
    }
    if (!good && r.badLines.size() < kMaxBadLines) r.badLines.push_back(clipRunes(line, 120));
  }
  r.parsed = true;
  return r;
}

bool BlockedRules::blocks(std::string_view email, std::string_view ip, std::string_view folder) const {
  if (!email.empty()) {
    std::string low = toLower(email);
    if (emails.count(low)) return true;
    size_t at = low.rfind('@');
    if (at != std::string::npos && domains.count(low.substr(at + 1))) return true;
  }
  if (!ip.empty() && ips.count(std::string(ip))) return true;
  if (!folder.empty() && convs.count(std::string(folder))) return true;
  return false;
}

std::string_view blockedFileHeader() {
  return "# Senders Ambrel Node refuses. One rule per line; lines starting with # are\n"
         "# comments. The node re-reads this file whenever it changes.\n"
         "#\n"
         "#   email someone@example.com\n"
         "#   domain example.net\n"
         "#   ip 203.0.113.7\n"
         "#   conversation 2026-11-17 1501 Win a prize\n"
         "#\n"
         "# A blocked visitor is told the owner isn't accepting messages from them,\n"
         "# and nothing they send is stored.\n";
}

}  // namespace ambrel
