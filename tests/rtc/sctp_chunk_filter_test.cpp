// What of an incoming packet reaches usrsctp: FORWARD-TSN chunks and
// requests to add our outgoing streams are taken out, everything else
// passes as it came.
#include "rtc/sctp/chunk_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp/sctp_packet.h"
#include "sctp_script_peer.h"

namespace ambrel::rtc::sctp {
namespace {

using Peer = testing::ScriptPeer;

// Puts a 12-byte SCTP common header, with both ports 0x1388 (5000), in front of the chunks and
// gives the packet a valid CRC32c.
std::string sealed(std::string chunks) {
  std::string p(12, '\0');
  p[0] = char(0x13);
  p[1] = char(0x88);
  p[2] = char(0x13);
  p[3] = char(0x88);
  p[4] = 1;  // verification tag
  p += chunks;
  // The sum must be taken while bytes 8 to 11 are still zero, and it is stored low byte first.
  const uint32_t c = crc32c(p.data(), p.size());
  for (int i = 0; i < 4; ++i) p[8 + i] = char(c >> (8 * i));
  return p;
}

std::string be32(uint32_t v) {
  std::string s;
  Peer::put32(s, v);
  return s;
}

// Flags 3 mark an unfragmented message. After the TSN come stream 1, sequence 0, PPID 0x35 (53)
// and five bytes of text. The explicit 13 keeps the embedded zeros, and the split literal stops
// \x35 from swallowing the letters after it.
std::string data(uint32_t tsn) { return Peer::chunk(0, 3, be32(tsn) + std::string("\0\1\0\0\0\0\0\x35" "abcde", 13)); }
// The last four zero bytes are the counts of gap blocks and duplicate TSNs, both none.
std::string sack(uint32_t cum) { return Peer::chunk(3, 0, be32(cum) + be32(1 << 20) + std::string(4, '\0')); }
std::string forwardTsn(uint32_t cum, uint8_t type = 192) { return Peer::chunk(type, 0, be32(cum)); }
// Type 17 adds streams the sender sends on; type 18 asks the receiver to add outgoing ones of its
// own. The zero after the count is the reserved field.
std::string addStreams(uint16_t type, uint32_t seq, uint16_t n) {
  std::string v = be32(seq);
  Peer::put16(v, n);
  Peer::put16(v, 0);
  return Peer::param(type, v);
}
std::string resetOut(uint32_t seq, std::vector<uint16_t> sids) {
  std::string v = be32(seq) + be32(0) + be32(7);
  for (auto s : sids) Peer::put16(v, s);
  return Peer::param(13, v);
}
// The chunk's length leaves out the last parameter's padding (lastPad bytes).
std::string reconfig(const std::string& params, size_t lastPad = 0) {
  std::string c = Peer::chunk(130, 0, params);
  // For three reset streams, params is 20 bytes with 2 of padding, so the length says 4 + 20 - 2 =
  // 22 while 24 bytes are sent.
  const size_t len = 4 + params.size() - lastPad;
  c[2] = char(len >> 8);
  c[3] = char(len);
  return c;
}

TEST(ChunkFilter, TakesOutPartialReliabilityAndOutgoingStreamAdditions) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // empty: nothing is handed over
    unsigned forwardTsn, addStreams;
    bool malformed;
  };
  const std::string resetOdd = resetOut(5, {1, 3, 5});  // 18 bytes: padded to 20
  // Both orders of reset and add-incoming must give the same output: padding that was counted
  // between two parameters is no longer counted once the reset comes last. The malformed packets
  // are sealed too, so only their structure can condemn them, and they lose even their intact
  // chunks.
  const std::vector<Case> cases = {
      {"data and sack pass", sealed(data(9) + sack(4)), sealed(data(9) + sack(4)), 0, 0, false},
      {"a lone forward-tsn is dropped", sealed(forwardTsn(12)), "", 1, 0, false},
      {"i-forward-tsn too", sealed(forwardTsn(12, 194)), "", 1, 0, false},
      {"forward-tsn taken out between others", sealed(sack(4) + forwardTsn(12) + data(13)),
       sealed(sack(4) + data(13)), 1, 0, false},
      {"add-incoming request taken out, reset kept",
       sealed(reconfig(addStreams(18, 3, 64000) + resetOdd)), sealed(reconfig(resetOdd, 2)), 0, 1, false},
      {"reset kept ahead of a removed add-incoming",
       sealed(reconfig(resetOdd + addStreams(18, 3, 64000))), sealed(reconfig(resetOdd, 2)), 0, 1, false},
      {"a re-config of only add-incoming is dropped", sealed(data(2) + reconfig(addStreams(18, 3, 9))),
       sealed(data(2)), 0, 1, false},
      {"add-outgoing passes", sealed(reconfig(addStreams(17, 3, 16))), sealed(reconfig(addStreams(17, 3, 16))), 0,
       0, false},
      {"a chunk running past the end", sealed(data(1) + std::string("\x00\x03\x00\x40", 4)), "", 0, 0, true},
      {"a parameter running past its chunk",
       sealed(Peer::chunk(130, 0, std::string("\x00\x12\x00\x30", 4) + be32(1))), "", 0, 0, true},
      {"stray bytes after the last chunk", sealed(data(1) + "xy"), "", 0, 0, true},
  };
  for (const Case& c : cases) {
    std::string scratch;
    ChunkFilterReport r;
    // The result is a view, so the input and scratch must both outlive it.
    const std::string_view out = filterIncoming(c.in, scratch, r);
    EXPECT_EQ(std::string(out), c.want) << c.name;
    EXPECT_EQ(r.forwardTsn, c.forwardTsn) << c.name;
    EXPECT_EQ(r.addStreams, c.addStreams) << c.name;
    EXPECT_EQ(r.malformed, c.malformed) << c.name;
    // A shortened packet needs a new checksum; an empty result has none to check.
    if (!out.empty()) EXPECT_TRUE(checksumValid(out)) << c.name;
  }
}

// A checksum that fails is usrsctp's to drop: the packet passes untouched,
// whatever it carries.
TEST(ChunkFilter, PacketsWithABadChecksumPassUntouched) {
  for (std::string p : {sealed(forwardTsn(3)), sealed(data(1) + "xy"), std::string("short")}) {
    // Flipping one bit breaks the checksum. "short" has no checksum field to spoil and must pass
    // as it is.
    if (p.size() >= 12) p[8] ^= 1;
    std::string scratch;
    ChunkFilterReport r;
    EXPECT_EQ(std::string(filterIncoming(p, scratch, r)), p);
    EXPECT_FALSE(r.any());
  }
}

}  // namespace
}  // namespace ambrel::rtc::sctp
