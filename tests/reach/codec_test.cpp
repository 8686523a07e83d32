// PCP MAP and NAT-PMP messages against the byte layouts of RFC 6887 and RFC 6886.
#include <gtest/gtest.h>

#include <string>

#include "reach/portmap/natpmp.h"
#include "reach/portmap/pcp.h"

namespace ambrel::portmap {
namespace {

// Takes ints so that bytes above 0x7f can be written in braces without a narrowing error; each
// value is then cut to one char. Zero bytes survive because the string is built by push_back and
// not from a C string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(char(v));
  return s;
}

// Twelve different values, so a nonce copied with a shift or in the wrong order fails the
// comparisons.
const pcp::Nonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A MAP success reply as a router sends it: version 2, opcode 0x81, result 0,
// lifetime, epoch, the request's nonce, protocol and ports, the external address.
std::string pcpReply(uint8_t version, uint8_t opcode, uint8_t result, uint32_t lifetime, const pcp::Nonce& nonce,
                     uint16_t internal, uint16_t external, std::string ext16) {
  // 60 bytes are the 24-byte PCP header plus 36 bytes of MAP data. Fields not set below, the
  // reserved ones among them, stay zero.
  std::string b(60, '\0');
  b[0] = char(version);
  b[1] = char(opcode);
  b[3] = char(result);
  // Big-endian: a lifetime of 3600 is 0x0e10 and lands in bytes 4 to 7 as 0, 0, 0x0e, 0x10.
  for (int i = 0; i < 4; i++) b[4 + i] = char(lifetime >> (24 - 8 * i));
  b[8] = 0x12;  // epoch time, ignored
  for (int i = 0; i < 12; i++) b[24 + i] = char(nonce[i]);
  // Protocol 17 is UDP; the three bytes after it are reserved and stay zero, which puts the ports
  // at offset 40.
  b[36] = 17;
  b[40] = char(internal >> 8);
  b[41] = char(internal);
  b[42] = char(external >> 8);
  b[43] = char(external);
  // ext16 has to be exactly 16 bytes long, or the reply would change size and no longer be the 60
  // bytes the parser expects.
  b.replace(44, 16, ext16);
  return b;
}

// The 16-byte IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the four address bytes. PCP
// address fields have one fixed width, so an IPv4 address has to be wrapped this way.
std::string mappedV4(int a, int b, int c, int d) { return bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}); }

TEST(PcpCodec, MapRequestFromAnIPv4ClientFollowsTheLayout) {
  pcp::MapRequest r;
  r.lifetime = 7200;
  r.client = bytes({192, 168, 1, 20});
  r.nonce = kNonce;
  r.internalPort = 50000;
  r.suggestedPort = 50000;
  // The expected message is written out by hand and not built with the codec, so an encoder
  // mistake can't cancel itself out. The pieces add up to 8 + 16 + 12 + 8 + 16 = 60 bytes.
  std::string want = bytes({2, 1, 0, 0, 0, 0, 0x1c, 0x20});         // version, MAP, reserved, lifetime 7200
  want += mappedV4(192, 168, 1, 20);                                   // client address ::ffff:192.168.1.20
  want += bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});             // nonce
  want += bytes({17, 0, 0, 0, 0xc3, 0x50, 0xc3, 0x50});               // UDP, reserved, ports 50000
  want += mappedV4(0, 0, 0, 0);                                        // suggested external ::ffff:0.0.0.0
  EXPECT_EQ(pcp::encodeMap(r), want);
}

TEST(PcpCodec, MapRequestFromAnIPv6ClientAndDeletion) {
  pcp::MapRequest r;
  // A lifetime of 0 is what turns a MAP request into a deletion.
  r.lifetime = 0;
  r.client = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  r.nonce = kNonce;
  r.internalPort = 4242;
  r.suggestedPort = 0;
  std::string b = pcp::encodeMap(r);
  // Checked with ASSERT because the offsets used below are only meaningful in a message of full
  // length.
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.substr(4, 4), bytes({0, 0, 0, 0}));
  // An IPv6 client address fills the 16-byte field unchanged, unlike the wrapped IPv4 address of
  // the test above.
  EXPECT_EQ(b.substr(8, 16), r.client);
  // Covers both ports at once: 4242 is 0x1092, followed by the suggested port 0.
  EXPECT_EQ(b.substr(40, 4), bytes({0x10, 0x92, 0, 0}));
  EXPECT_EQ(b.substr(44, 16), std::string(16, '\0'));  // plain zero address for an IPv6 client
}

TEST(PcpCodec, RepliesAreCheckedInOrder) {
  const std::string ext = mappedV4(198, 51, 100, 4);
  // Several rows carry more than one fault to pin down which check wins: version before opcode,
  // and result before nonce and port. Result 1 yields the same text as a wrong version byte, so a
  // caller sees one error for both ways a router can turn down version 2.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: success
  } cases[] = {
      {"success", pcpReply(2, 0x81, 0, 3600, kNonce, 50000, 50001, ext), ""},
      {"NAT-PMP-only router answers version 0", pcpReply(0, 0x81, 0, 3600, kNonce, 50000, 50000, ext),
       "router does not speak PCP version 2"},
      {"version 1", pcpReply(1, 0x81, 0, 3600, kNonce, 50000, 50000, ext), "router does not speak PCP version 2"},
      {"wrong version wins over wrong opcode", pcpReply(0, 0x80, 0, 0, kNonce, 1, 1, ext),
       "router does not speak PCP version 2"},
      {"request opcode echoed", pcpReply(2, 0x01, 0, 3600, kNonce, 50000, 50000, ext), "unexpected opcode 0x1"},
      {"ANNOUNCE answer", pcpReply(2, 0x80, 0, 3600, kNonce, 50000, 50000, ext), "unexpected opcode 0x80"},
      {"UNSUPP_VERSION result", pcpReply(2, 0x81, 1, 0, kNonce, 50000, 50000, ext),
       "router does not speak PCP version 2"},
      {"NOT_AUTHORIZED", pcpReply(2, 0x81, 2, 0, kNonce, 50000, 50000, ext), "router refused the mapping (PCP result 2)"},
      {"NO_RESOURCES", pcpReply(2, 0x81, 8, 0, kNonce, 50000, 50000, ext), "router refused the mapping (PCP result 8)"},
      {"refusal is reported before the nonce is looked at", pcpReply(2, 0x81, 13, 0, pcp::Nonce{}, 1, 1, ext),
       "router refused the mapping (PCP result 13)"},
      {"wrong nonce", pcpReply(2, 0x81, 0, 3600, pcp::Nonce{9}, 50000, 50000, ext), "reply nonce mismatch"},
      {"other internal port", pcpReply(2, 0x81, 0, 3600, kNonce, 50002, 50000, ext),
       "reply for a different internal port"},
      {"truncated", pcpReply(2, 0x81, 0, 3600, kNonce, 50000, 50000, ext).substr(0, 59), "short PCP reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected nonce and port are the same for each row; the mismatch rows vary the reply
    // instead.
    auto g = pcp::parseMapReply(c.reply, kNonce, 50000);
    if (c.error.empty()) {
      // A failed ASSERT leaves the whole test function, so later rows are not run; it is needed
      // here because g is dereferenced next.
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->externalIP, "198.51.100.4");
      // The success row grants 50001 for internal port 50000, so a parser that mixed up the two
      // port fields would be caught.
      EXPECT_EQ(g->externalPort, 50001);
      EXPECT_EQ(g->lifetime, 3600u);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.error);
    }
  }
}

TEST(PcpCodec, OversizedReplyAndIPv6ExternalAddress) {
  std::string v6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // 60 + 1040 = 1100 bytes, the largest PCP message. The trailing bytes are not valid options, so
  // the parser must take the mapping from the first 60 bytes and accept the rest.
  std::string r = pcpReply(2, 0x81, 0, 7200, kNonce, 7000, 7000, v6) + std::string(1040, 'x');  // options follow
  auto g = pcp::parseMapReply(r, kNonce, 7000);
  ASSERT_TRUE(g);
  // An external address without the ::ffff: prefix comes out as compressed IPv6 text, whereas a
  // mapped one comes out dotted.
  EXPECT_EQ(g->externalIP, "2001:db8::1");
}

TEST(NatpmpCodec, RequestsFollowTheLayout) {
  EXPECT_EQ(natpmp::encodeAddressRequest(), bytes({0, 0}));
  // Version 0, opcode 1 for UDP, two reserved bytes, internal port, suggested port, then a 32-bit
  // lifetime: 12 bytes, with 50000 as 0xc350 and 7200 as 0x1c20.
  EXPECT_EQ(natpmp::encodeMapRequest(50000, 50000, 7200),
            bytes({0, 1, 0, 0, 0xc3, 0x50, 0xc3, 0x50, 0, 0, 0x1c, 0x20}));
  // Deleting a mapping is the same request with suggested port and lifetime both 0.
  EXPECT_EQ(natpmp::encodeMapRequest(50000, 0, 0), bytes({0, 1, 0, 0, 0xc3, 0x50, 0, 0, 0, 0, 0, 0}));
}

TEST(NatpmpCodec, AddressReplies) {
  // The result code is 16 bits wide at bytes 2 and 3, so the row with 1, 0 there has to read as
  // 256 and not as success. Bytes 4 to 7 are the epoch, which does not affect the outcome.
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the address, or the error
    bool ok;
  } cases[] = {
      {"success", bytes({0, 0x80, 0, 0, 0, 0, 0x10, 0, 203, 0, 113, 9}), "203.0.113.9", true},
      {"oversized", bytes({0, 0x80, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}) + std::string(2000, '\xff'), "10.0.0.1", true},
      {"truncated", bytes({0, 0x80, 0, 0, 0, 0, 0, 0, 10, 0, 0}), "short NAT-PMP reply", false},
      {"PCP answered", bytes({2, 0x80, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}), "unexpected address reply 0x2/0x80", false},
      {"mapping reply instead", bytes({0, 0x81, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}), "unexpected address reply 0x0/0x81",
       false},
      {"network failure", bytes({0, 0x80, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}),
       "router refused the address request (NAT-PMP result 3)", false},
      {"high result byte", bytes({0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "router refused the address request (NAT-PMP result 256)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = natpmp::parseAddressReply(c.reply);
    // Stops before the next line, which reads the value or the error according to c.ok and would
    // read the wrong one if the two disagreed.
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want);
  }
}

TEST(NatpmpCodec, MappingReplies) {
  // Builds the 16-byte mapping reply. Only the low byte of the result is settable, so codes stay
  // below 256. The lifetime parts are cast to int because a uint32_t in the braces would be a
  // narrowing conversion, while the shifted ports are already promoted to int.
  auto reply = [](int ver, int op, int result, uint16_t in, uint16_t ext, uint32_t life) {
    return bytes({ver, op, 0, result, 0, 0, 1, 0, in >> 8, in & 0xff, ext >> 8, ext & 0xff, int(life >> 24),
                  int(life >> 16 & 0xff), int(life >> 8 & 0xff), int(life & 0xff)});
  };
  // The granted port 61000 differs from the internal 50000: the parser must hand on what the
  // router gave and leave it to the caller to judge the difference.
  auto g = natpmp::parseMapReply(reply(0, 0x81, 0, 50000, 61000, 3600), 50000);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->externalPort, 61000);
  EXPECT_EQ(g->lifetime, 3600u);

  // Opcode 0x82 answers a TCP mapping request, so it is rejected here even though its ports match.
  // The truncated row is one byte short of the full 16.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"TCP reply", reply(0, 0x82, 0, 50000, 50000, 1), "unexpected mapping reply 0x0/0x82"},
      {"refused", reply(0, 0x81, 2, 50000, 50000, 1), "router refused the mapping (NAT-PMP result 2)"},
      {"other port", reply(0, 0x81, 0, 50001, 50000, 1), "reply for a different internal port"},
      {"truncated", reply(0, 0x81, 0, 50000, 50000, 1).substr(0, 15), "short NAT-PMP reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = natpmp::parseMapReply(c.reply, 50000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ambrel::portmap
