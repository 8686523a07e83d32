/*
 * Checks STUN parsing and building at the byte level. Fixed sample messages go through parse, and
 * the tests read back type, attributes, mapped address and integrity; other messages are made with
 * Builder and parsed again, so writer and reader are held to each other. Malformed input is
 * derived from the samples by small edits that each break one framing rule. The tests share only
 * the constant samples and the password, so they can run in any order.
 */
#include "rtc/stun/stun.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace ambrel::rtc::stun {
namespace {

// Builds the string from an iterator range, so its length comes from the list and zero bytes
// survive. A plain string literal converted to std::string would stop at the first 0x00, which in
// these messages is often byte 0.
std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// RFC 5769 section 2.1.
const std::string kSampleRequest = bytes({
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf});
// 2.2.
const std::string kSampleV4Response = bytes({
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});
// 2.3.
const std::string kSampleV6Response = bytes({
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c});
// 2.4 (long-term credentials, no FINGERPRINT).
const std::string kSampleLongTerm = bytes({
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29,
    0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3,
    0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f,
    0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46,
    0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70,
    0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xF6, 0x70, 0x24, 0x65, 0x6D, 0xD6,
    0x4A, 0x3E, 0x02, 0xB8, 0xE0, 0x71, 0x2E, 0x85, 0xC9, 0xA2, 0x8C, 0xA8, 0x96, 0x66});

// Used directly as the integrity key for the first three samples. The long-term sample needs a
// derived key instead.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunVectors, SampleRequest) {
  auto m = parse(kSampleRequest);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type(), kBindingRequest);
  EXPECT_EQ(m->messageClass(), MessageClass::Request);
  EXPECT_TRUE(m->hasFingerprint());
  // The attribute length is 9, but the value is padded with three 0x20 bytes to reach a 4-byte
  // boundary. Exact equality shows that the padding is not returned.
  EXPECT_EQ(m->username().value_or(""), "evtj:h6vY");
  EXPECT_EQ(m->priority().value_or(0), 0x6e0001ffu);
  EXPECT_EQ(m->iceControlled().value_or(0), 0x932ff9b151263b36ull);
  EXPECT_FALSE(m->iceControlling());
  EXPECT_FALSE(m->useCandidate());
  EXPECT_EQ(m->find(kSoftware).value_or(""), "STUN test client");
  EXPECT_TRUE(m->checkIntegrity(kPassword));
  // Only the last character differs, t against u, so a key that is nearly right must fail too.
  EXPECT_FALSE(m->checkIntegrity("VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(StunVectors, SampleResponses) {
  struct Case {
    // Points at the constant so that the table holds no second copy of the message.
    const std::string* data;
    std::string addr;
  } cases[] = {
      {&kSampleV4Response, "192.0.2.1:32853"},
      {&kSampleV6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    auto m = parse(*c.data);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->type(), kBindingSuccess);
    EXPECT_EQ(m->messageClass(), MessageClass::Success);
    auto a = m->mappedAddress();
    ASSERT_TRUE(a);
    // The wire holds the address XORed with the magic cookie 0x2112a442. For the first case port
    // 0xa147 ^ 0x2112 = 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201, which is
    // 192.0.2.1. For IPv6 the mask goes on into the transaction ID, so this case also covers the
    // bytes after the first four.
    EXPECT_EQ(a->toString(), c.addr);
    EXPECT_TRUE(m->checkIntegrity(kPassword));
    EXPECT_EQ(m->find(kSoftware).value_or(""), "test vector");
  }
}

TEST(StunVectors, LongTermCredentials) {
  auto m = parse(kSampleLongTerm);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE(m->hasFingerprint());
  EXPECT_EQ(m->find(kRealm).value_or(""), "example.org");
  // key = MD5(username ":" realm ":" password)
  std::string input = std::string(*m->username()) + ":example.org:TheMatrIX";
  unsigned char md[16];
  unsigned int mdLen = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), md, &mdLen, EVP_md5(), nullptr), 1);
  // The key is the raw 16-byte digest, not its hex form. Passing mdLen keeps any zero byte in the
  // digest from cutting the key short.
  EXPECT_TRUE(m->checkIntegrity(std::string(reinterpret_cast<char*>(md), mdLen)));
}

TEST(StunBuilder, BuildsWhatParses) {
  auto tid = newTransactionId();
  auto addr = SocketAddress::parse("2001:db8::1", 40000);
  std::string msg = Builder(kBindingRequest, tid)
                        .add(kUsername, "abcd:efgh")
                        .addU32(kPriority, 1853824767)
                        .addU64(kIceControlling, 0x0102030405060708ull)
                        .addFlag(kUseCandidate)
                        .addXorMappedAddress(*addr)
                        .addErrorCode(487, "Role Conflict")
                        .finish("secret-password-123456", true);
  // The cheap pre-check must accept whatever Builder produces, since a message it turned down
  // would never be taken for STUN.
  EXPECT_TRUE(looksLikeStun(msg));
  auto m = parse(msg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->transactionId(), tid);
  EXPECT_EQ(m->username().value_or(""), "abcd:efgh");
  EXPECT_EQ(m->priority().value_or(0), 1853824767u);
  EXPECT_EQ(m->iceControlling().value_or(0), 0x0102030405060708ull);
  EXPECT_TRUE(m->useCandidate());
  EXPECT_EQ(*m->mappedAddress(), *addr);
  // STUN carries the code as a hundreds digit and a remainder, 4 and 87 here, so this checks that
  // the two halves are joined again as well as the reason text.
  auto ec = m->errorCode();
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->first, 487);
  EXPECT_EQ(ec->second, "Role Conflict");
  EXPECT_TRUE(m->checkIntegrity("secret-password-123456"));
  EXPECT_FALSE(m->checkIntegrity("other"));
  EXPECT_TRUE(m->hasFingerprint());

  // Without integrity or fingerprint, a plain request as sent to a STUN server.
  std::string plain = Builder(kBindingRequest, tid).finish({}, false);
  // Just the header: 2 bytes of type, 2 of length, 4 of cookie and 12 of transaction ID. An empty
  // key adds no integrity attribute.
  EXPECT_EQ(plain.size(), 20u);
  auto p = parse(plain);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->hasIntegrity());
  // A message without integrity must not pass, even for an empty password; absence is not a match.
  EXPECT_FALSE(p->checkIntegrity(""));
}

TEST(StunParse, RefusesMalformed) {
  std::string req = kSampleRequest;
  // Takes the message by value, so each case edits its own copy and req stays intact for the next
  // one.
  auto flip = [](std::string s, size_t at, uint8_t x) {
    s[at] = char(uint8_t(s[at]) ^ x);
    return s;
  };
  // Writes the big-endian length field at bytes 2 and 3, which counts the bytes after the 20-byte
  // header. The sample is 108 bytes with length 0x58 = 88; setting 0x5c = 92 claims 112 bytes, 4
  // more than are there.
  auto setLen = [](std::string s, uint16_t len) {
    s[2] = char(len >> 8);
    s[3] = char(len & 0xff);
    return s;
  };
  // The last three cases keep the sample's 20-byte header and put a short body behind it. Their
  // header length matches that body, so the refusal has to come from the attributes: in the first
  // of them a value claims 9 bytes where 4 remain.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"short header", req.substr(0, 19)},
      {"top bits set", flip(req, 0, 0x80)},
      {"bad cookie", flip(req, 4, 0x01)},
      {"length past end", setLen(req, 0x5c)},
      {"length not multiple of 4", setLen(req, 0x57)},
      {"datagram longer than length", req + std::string(4, '\0')},
      {"truncated", req.substr(0, req.size() - 4)},
      {"fingerprint mismatch", flip(req, req.size() - 1, 0x01)},
      {"attribute past end", setLen(std::string(kSampleRequest.substr(0, 20)) + bytes({0x00, 0x06, 0x00, 0x09, 'a', 'b', 'c', 'd'}), 8)},
      {"integrity wrong size", setLen(std::string(kSampleRequest.substr(0, 20)) + bytes({0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4}), 8)},
      {"fingerprint not last", setLen(std::string(kSampleRequest.substr(0, 20)) +
                                          bytes({0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x25, 0x00, 0x00}),
                                      12)},
  };
  for (const auto& c : cases) {
    auto m = parse(c.data);
    EXPECT_FALSE(m) << c.name;
    // EXPECT_FALSE does not end the test, and error() is only meaningful on a failed result, so a
    // case that wrongly parsed is reported without reading an error from it.
    if (!m) {
      EXPECT_EQ(m.error().kind(), ErrorKind::Invalid) << c.name;
    }
  }
  // A tampered attribute value fails integrity but still parses (no FINGERPRINT).
  std::string noFp = kSampleLongTerm;
  // Byte 30 lies inside the USERNAME value, which starts at 24 (20 of header, 4 of attribute
  // header) and runs for 18 bytes. The framing is untouched, so parse has nothing to object to.
  noFp[30] ^= 1;
  auto m = parse(noFp);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(kFingerprint));
}

TEST(StunParse, AttributesAfterIntegrityAreIgnored) {
  auto tid = newTransactionId();
  std::string msg = Builder(kBindingRequest, tid).add(kUsername, "a:b").finish("key", false);
  // Append USE-CANDIDATE after MESSAGE-INTEGRITY and fix the length.
  msg += bytes({0x00, 0x25, 0x00, 0x00});
  // One byte is enough because the body is short: 8 for the padded username, 24 for integrity and
  // 4 for the appended flag give 36, and the high length byte stays 0.
  msg[3] = char(msg.size() - 20);
  auto m = parse(msg);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->useCandidate());
  // Still passes although the header length grew from 32 to 36: the check has to be computed with
  // the length that ends at MESSAGE-INTEGRITY, not the one now in the header.
  EXPECT_TRUE(m->checkIntegrity("key"));
}

// The values are, in order, family 1 with no address bytes, the unknown family 3, and family 2
// (IPv6) with 4 address bytes instead of 16.
TEST(StunParse, BadAddressAttributes) {
  auto tid = newTransactionId();
  struct Case {
    std::string value;
  } cases[] = {{bytes({0, 1, 0, 1})}, {bytes({0, 3, 0, 1, 1, 2, 3, 4})}, {bytes({0, 2, 0, 1, 1, 2, 3, 4})}};
  for (const auto& c : cases) {
    auto m = parse(Builder(kBindingSuccess, tid).add(kXorMappedAddress, c.value).finish());
    // The message itself is well framed, so parse succeeds; a bad address shows up only when
    // mappedAddress decodes it.
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->mappedAddress());
  }
}

TEST(StunTypes, ClassAndMethod) {
  EXPECT_EQ(classOf(kBindingRequest), MessageClass::Request);
  EXPECT_EQ(classOf(kBindingIndication), MessageClass::Indication);
  EXPECT_EQ(classOf(kBindingSuccess), MessageClass::Success);
  EXPECT_EQ(classOf(kBindingError), MessageClass::Error);
  // The class bits sit among the method bits, so they must be masked out: success is 0x0101 on the
  // wire, yet its method is 1.
  for (uint16_t t : {kBindingRequest, kBindingIndication, kBindingSuccess, kBindingError}) EXPECT_EQ(methodOf(t), 1);
  // 20 bytes of 0x16, the first byte of a DTLS handshake record, are long enough for a header and
  // have the top two bits clear. What gives them away is the missing magic cookie.
  EXPECT_FALSE(looksLikeStun(std::string(20, '\x16')));
}

}  // namespace
}  // namespace ambrel::rtc::stun
