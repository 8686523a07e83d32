/*
 * Checks how block list text becomes rules that match a sender's email, IP or conversation folder.
 * Each test parses a string, then either asks blocks() about one value at a time or looks at the
 * rule sets and at badLines, where lines that form no rule end up.
 */
#include "inbox/blocked.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(BlockedRules, ParsesEachKindAndMatches) {
  auto r = parseBlockedRules(
      "# comment\r\n"
      "EMAIL Spammer@Example.COM\r\n"
      "domain @Bulk.example\n"
      "ip 203.0.113.9\n"
      "conversation 2026-11-17 1501 Win a prize\n"
      "   \n");
  EXPECT_TRUE(r.badLines.empty());
  struct Case {
    std::string email, ip, folder;
    bool want;
  } cases[] = {
      {"spammer@example.com", "", "", true},
      {"SPAMMER@example.COM", "", "", true},
      {"someone@bulk.example", "", "", true},
      {"someone@sub.bulk.example", "", "", false},  // whole-domain rule only
      {"someone@example.com", "", "", false},
      {"", "203.0.113.9", "", true},
      {"", "203.0.113.90", "", false},
      {"", "", "2026-11-17 1501 Win a prize", true},
      {"", "", "2026-11-17 1501 win a prize", false},  // folder names match exactly
      {"", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r.blocks(c.email, c.ip, c.folder), c.want) << c.email << "|" << c.ip << "|" << c.folder;
}

TEST(BlockedRules, BadLinesAreKeptForTheOwner) {
  auto r = parseBlockedRules(
      "ip 203.0.113.9 # the spammer\n"
      "email not-an-address\n"
      "domain exa mple.com\n"
      "conversation\n"
      "block everyone\n"
      "domain @\n");
  // Bad lines keep their order and full text. A # after a rule does not start a comment, so the
  // whole first line is bad and, as checked next, adds no IP.
  EXPECT_EQ(r.badLines, (std::vector<std::string>{"ip 203.0.113.9 # the spammer", "email not-an-address",
                                                  "domain exa mple.com", "conversation", "block everyone",
                                                  "domain @"}));
  EXPECT_TRUE(r.ips.empty());
  std::string many;
  for (int i = 0; i < 25; i++) many += "bad line " + std::to_string(i) + "\n";
  auto m = parseBlockedRules(many);
  // Of the 25 bad lines the first 20 are kept, numbers 0 to 19.
  ASSERT_EQ(m.badLines.size(), 20u);
  EXPECT_EQ(m.badLines.back(), "bad line 19");
  auto longBad = parseBlockedRules("x" + std::string(200, 'y') + "\n");
  ASSERT_EQ(longBad.badLines.size(), 1u);
  // The 201-byte line is cut to 119 bytes plus an ellipsis, which takes several bytes in UTF-8.
  EXPECT_EQ(longBad.badLines[0].size(), 119 + std::string("…").size());
}

TEST(BlockedRules, AnOverlongLineEndsTheParse) {
  auto r = parseBlockedRules("ip 1.2.3.4\n" + std::string(70000, 'x') + "\nip 5.6.7.8\n");
  // Rules read before the overlong line stay in force.
  EXPECT_TRUE(r.blocks("", "1.2.3.4", ""));
  EXPECT_FALSE(r.blocks("", "5.6.7.8", ""));
  // Only the first MiB is read.
  auto big = parseBlockedRules(std::string(1048576, '#') + "\nip 9.9.9.9\n");
  // The # run fills the first MiB by itself, so the rule begins past it.
  EXPECT_FALSE(big.blocks("", "9.9.9.9", ""));
}

TEST(BlockedRules, TheNewFileHeaderHoldsNoRules) {
  auto r = parseBlockedRules(blockedFileHeader());
  EXPECT_TRUE(r.badLines.empty());
  EXPECT_TRUE(r.emails.empty() && r.domains.empty() && r.ips.empty() && r.convs.empty());
}

}  // namespace
}  // namespace ambrel
