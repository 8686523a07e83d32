/*
 * Checks how data channel open and ack messages are written to bytes and read back. One test pins
 * the exact bytes, because a round trip alone would miss a mistake that encoder and parser share.
 * The others send varied opens through both directions and feed the parser broken input, which
 * must come back as an Invalid error.
 */
#include "rtc/sctp/dcep.h"

#include <gtest/gtest.h>

namespace ambrel::rtc::dcep {
namespace {

// Takes ints so that values above 0x7f need no cast at the call.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(DcepTest, OpenEncodesTheRfcLayout) {
  OpenMessage m;
  m.channelType = kPartialReliableRexmitUnordered;
  m.priority = 0x0102;
  m.reliabilityParameter = 0x03040506;
  m.label = "ab";
  m.protocol = "xyz";
  // Each number has distinct bytes, so a swapped order would show. The lengths 2 and 3 come before
  // both strings.
  EXPECT_EQ(encodeOpen(m), bytes({0x03, 0x81, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x02, 0x00, 0x03}) +
                               "abxyz");
  EXPECT_EQ(encodeAck(), bytes({0x02}));
  EXPECT_TRUE(isAck(encodeAck()));
  EXPECT_FALSE(isAck(""));
  EXPECT_FALSE(isAck(encodeOpen(m)));
}

TEST(DcepTest, OpenRoundTrips) {
  // The 300-byte label needs both length bytes, and the accented one counts bytes (5), not
  // characters (3).
  const OpenMessage cases[] = {
      {kReliable, 256, 0, "ambrel-fetch-v1", ""},
      {kReliableUnordered, 0, 0, "", ""},
      {kPartialReliableTimed, 128, 3000, "timed", "json"},
      {kPartialReliableRexmit, 512, 0xffffffff, std::string(300, 'l'), std::string(70, 'p')},
      {kPartialReliableTimedUnordered, 1, 1, "\xc3\xa9t\xc3\xa9", "x"},
  };
  for (const auto& c : cases) {
    auto got = parseOpen(encodeOpen(c));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->channelType, c.channelType);
    EXPECT_EQ(got->priority, c.priority);
    EXPECT_EQ(got->reliabilityParameter, c.reliabilityParameter);
    EXPECT_EQ(got->label, c.label);
    EXPECT_EQ(got->protocol, c.protocol);
    // The top bit of the channel type means unordered, as in 0x81 against 0x01.
    EXPECT_EQ(got->unordered(), (c.channelType & 0x80) != 0);
  }
}

TEST(DcepTest, MalformedOpensAreRefused) {
  // Declares a 2-byte label and a 1-byte protocol, so a complete message takes 12 + 2 + 1 = 15
  // bytes.
  const std::string header = bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x00, 0x01});
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"empty", ""},
      {"short header", header.substr(0, 11)},
      {"label runs past the end", header + "ab"},
      {"protocol runs past the end", header + "a"},
      {"ack type", bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"unknown unordered type", bytes({0x03, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"huge lengths", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
  };
  // The wrong-type messages are a full 12 bytes with zero lengths, so only the type can get them
  // refused. The huge lengths add up to 131070, more than 16 bits hold.
  for (const auto& c : cases) {
    auto got = parseOpen(c.msg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrorKind::Invalid)) << c.name;
  }
  // Bytes after the protocol are ignored.
  auto padded = parseOpen(header + "abc" + "tail");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->label, "ab");
  EXPECT_EQ(padded->protocol, "c");
}

TEST(DcepTest, MessageTypeNeedsAByte) {
  EXPECT_FALSE(messageType(""));
  EXPECT_EQ(*messageType(encodeAck()), kDataChannelAck);
}

}  // namespace
}  // namespace ambrel::rtc::dcep
