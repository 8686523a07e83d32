// The owner's block rules (blocked.txt): one rule per line, "email <address>",
// "domain <domain>", "ip <address>" or "conversation <folder name>"; "#"
// starts a comment line. Lines that cannot be understood are kept (at most 20)
// so the owner can see them.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"

namespace ambrel {

inline constexpr size_t kBlockedFileLimit = 1048576;
inline constexpr size_t kBlockedLineLimit = 65536;
inline constexpr size_t kMaxBadLines = 20;

struct BlockedRules {
  bool parsed = false;  // a cached parse exists
  int64_t modTimeNs = 0;
  int64_t size = 0;
  std::set<std::string> emails, domains, ips, convs;
  std::vector<std::string> badLines;

  // Any of: the e-mail (lower-cased) is listed, its domain is listed, the IP
  // is listed, the folder name is listed. Empty arguments match nothing.
  bool blocks(std::string_view email, std::string_view ip, std::string_view folder) const;
};

// Parses the content of blocked.txt (at most the first 1 MiB is looked at).
BlockedRules parseBlockedRules(std::string_view content);

// The header written into a new blocked.txt.
std::string_view blockedFileHeader();

}  // namespace ambrel
