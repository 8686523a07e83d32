// Our own SCTP packets: checksums as usrsctp makes them, the size probe, and
// taking its answer out of incoming packets.
#include "rtc/sctp/sctp_packet.h"

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sctp_test_pipe.h"
#include "support/test_support.h"

namespace ambrel::rtc::sctp {
namespace {

using namespace std::chrono_literals;

// Rewrites the checksum after a test changed the packet.
void reseal(std::string& p) {
  for (int i = 8; i < 12; ++i) p[i] = 0;
  uint32_t c = crc32c(p.data(), p.size());
  for (int i = 0; i < 4; ++i) p[8 + i] = char(c >> (8 * i));
}

// The answer a remote gives to buildProbe(…, nonce, 64): the HEARTBEAT
// turned HEARTBEAT-ACK, without the padding.
std::string answerTo(uint32_t nonce) {
  std::string p = buildProbe(5000, 5000, 0x01020304, nonce, kMinProbeSize);
  p.resize(12 + 24);  // common header and the heartbeat chunk
  p[12] = 5;
  reseal(p);
  return p;
}

// A packet of the given chunks: (type, value) each, padded to 4 bytes.
std::string packetOf(const std::vector<std::pair<uint8_t, std::string>>& chunks) {
  std::string p(12, '\0');
  for (const auto& [type, value] : chunks) {
    const size_t len = 4 + value.size();
    p += char(type);
    p += '\0';
    p += char(len >> 8);
    p += char(len & 0xff);
    p += value;
    p.append((4 - len % 4) % 4, '\0');
  }
  reseal(p);
  return p;
}

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// What the tail probe reads: the highest TSN of the data a packet carries,
// and the cumulative acknowledgement of a SACK, in serial number order.
TEST(SctpPacketTest, HighestTsnAndCumulativeAck) {
  const std::string data12 = be32(12) + std::string(12, 'x');  // TSN, then stream, ssn, ppid, payload
  const std::string wrapped = be32(0xfffffffeu) + std::string(12, 'x');
  const std::string afterWrap = be32(3) + std::string(12, 'x');
  const std::string sack = be32(41) + be32(65536) + be32(0);  // cumulative TSN, window, no gaps
  struct Case {
    const char* name;
    std::string packet;
    std::optional<uint32_t> tsn, ack;
  };
  const Case cases[] = {
      {"one DATA", packetOf({{0, data12}}), 12, std::nullopt},
      {"SACK bundled before DATA", packetOf({{3, sack}, {0, data12}}), 12, 41},
      {"I-DATA", packetOf({{64, be32(77) + std::string(16, 'y')}}), 77, std::nullopt},
      {"TSNs across the wrap", packetOf({{0, wrapped}, {0, afterWrap}}), 3, std::nullopt},
      {"SACK alone", packetOf({{3, sack}}), std::nullopt, 41},
      {"NR-SACK", packetOf({{16, sack}}), std::nullopt, 41},
      {"HEARTBEAT only", packetOf({{4, std::string(8, 'h')}}), std::nullopt, std::nullopt},
      {"DATA chunk too short for a TSN", packetOf({{0, ""}}), std::nullopt, std::nullopt},
      {"common header only", std::string(12, '\0'), std::nullopt, std::nullopt},
      {"chunk length past the end", packetOf({{0, data12}}).substr(0, 20), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(highestTsn(c.packet), c.tsn) << c.name;
    EXPECT_EQ(cumulativeAck(c.packet), c.ack) << c.name;
  }
  EXPECT_TRUE(tsnAfter(3, 0xfffffffeu));
  EXPECT_FALSE(tsnAfter(0xfffffffeu, 3));
  EXPECT_FALSE(tsnAfter(7, 7));
}

TEST(SctpPacketTest, Crc32cMatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc32c("", 0), 0u);
}

TEST(SctpPacketTest, ChecksumsAgreeWithUsrsctp) {
  std::mutex mu;
  std::vector<std::string> seen;
  testing::Pair pair;
  pair.ab.setTap([&](std::string_view p) {
    std::lock_guard l(mu);
    seen.emplace_back(p);
  });
  pair.start();
  ASSERT_TRUE(ambrel::testing::waitFor([&] { return pair.b->state() == SctpTransport::State::Connected; }, 10s));
  std::lock_guard l(mu);
  ASSERT_GE(seen.size(), 2u);  // INIT and more
  for (auto& p : seen) {
    EXPECT_TRUE(checksumValid(p)) << p.size();
    std::string bad = p;
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(checksumValid(bad));
  }
}

TEST(SctpPacketTest, ProbesHaveTheirSizeAndAValidChecksum) {
  for (size_t asked : {size_t(2048), size_t(1435), size_t(1), size_t(64)}) {
    std::string p = buildProbe(5000, 5001, 0xdeadbeef, 7, asked);
    EXPECT_EQ(p.size(), std::max(asked & ~size_t{3}, kMinProbeSize)) << asked;
    EXPECT_TRUE(checksumValid(p));
    EXPECT_EQ(verificationTag(p), 0xdeadbeefu);
    EXPECT_EQ(uint8_t(p[12]), 4) << "a HEARTBEAT first";
  }
}

TEST(SctpPacketTest, TakingTheAnswerOutOfIncomingPackets) {
  // A SACK-shaped chunk that must survive: type 3, length 16.
  const std::string other = std::string("\x03\x00\x00\x10", 4) + std::string(12, '\x07');
  struct Case {
    const char* name;
    std::string packet;
    bool found;
    std::string after;  // expected packet afterwards ("same": unchanged)
  };
  std::string alone = answerTo(42);
  std::string withOther = alone + other;
  reseal(withOther);
  std::string otherFirst = alone.substr(0, 12) + other + alone.substr(12);
  reseal(otherFirst);
  std::string otherOnly = alone.substr(0, 12) + other;
  reseal(otherOnly);
  std::string badSum = alone;
  badSum[9] ^= 1;
  std::string notOurs = alone;
  notOurs[20] = 'X';  // another mark: usrsctp's own heartbeat answer
  reseal(notOurs);
  std::string overlong = alone;
  overlong[15] = char(0xff);  // chunk length beyond the packet
  reseal(overlong);
  std::string zeroLen = alone.substr(0, 12) + std::string("\x03\x00\x00\x00", 4) + alone.substr(12);
  reseal(zeroLen);
  std::string request = buildProbe(5000, 5000, 1, 42, kMinProbeSize);  // the probe itself, not an answer

  const Case cases[] = {
      {"the answer alone", alone, true, ""},
      {"the answer before another chunk", withOther, true, otherOnly},
      {"the answer after another chunk", otherFirst, true, otherOnly},
      {"a damaged checksum", badSum, false, "same"},
      {"someone else's heartbeat answer", notOurs, false, "same"},
      {"a chunk longer than the packet", overlong, false, "same"},
      {"a chunk of length zero before it", zeroLen, false, "same"},
      {"a heartbeat request", request, false, "same"},
      {"a bare common header", alone.substr(0, 12), false, "same"},
      {"nothing", "", false, "same"},
  };
  for (const auto& c : cases) {
    std::string p = c.packet;
    auto got = takeProbeAnswer(p);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) EXPECT_TRUE(hasHeartbeatAck(c.packet)) << c.name << ": the quick test must not miss it";
    if (got) {
      EXPECT_EQ(got->nonce, 42u) << c.name;
      EXPECT_EQ(got->size, uint32_t(kMinProbeSize)) << c.name;
    }
    EXPECT_EQ(p, c.after == "same" ? c.packet : c.after) << c.name;
    if (!p.empty()) EXPECT_EQ(checksumValid(p), checksumValid(c.packet) || got.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace ambrel::rtc::sctp
