// Putting whole messages together: usrsctp's pieces, and the older form's
// messages cut by the sender (PPIDs 52 and 54 up to a final 51 or 53).
#include "rtc/sctp/message_assembler.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rtc/sctp/dcep.h"

namespace ambrel::rtc::sctp {
namespace {

using Kind = MessageAssembler::Kind;

// One addMessage call: the stream it arrives on, its payload protocol and its bytes.
struct Step {
  uint16_t sid;
  uint32_t ppid;
  std::string data;
};
// What one step must return. Steps that complete nothing (Held, TooLarge, Unknown) are paired with
// empty data, so the test also checks that no partial bytes come back with them.
struct Want {
  Kind kind;
  std::string data;
};

TEST(MessageAssembler, TheOlderFormsPiecesMakeOneMessage) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Want> want;  // one per step
  };
  // The lengths are picked around the cap of 10 set in the loop below: 6 + 5 = 11 goes over it,
  // while a single 10 just fits. After a TooLarge the next final piece comes out alone ("c",
  // "ok"), which shows that the earlier pieces are gone too.
  const Case cases[] = {
      {"text in three pieces",
       {{1, dcep::kPpidStringPartial, "ab"}, {1, dcep::kPpidStringPartial, "cd"}, {1, dcep::kPpidString, "e"}},
       {{Kind::Held, ""}, {Kind::Held, ""}, {Kind::Text, "abcde"}}},
      {"binary: the final piece says what it is",
       {{1, dcep::kPpidBinaryPartial, "\x01\x02"}, {1, dcep::kPpidBinary, "\x03"}},
       {{Kind::Held, ""}, {Kind::Binary, "\x01\x02\x03"}}},
      {"streams apart",
       {{1, dcep::kPpidStringPartial, "one-"}, {3, dcep::kPpidStringPartial, "three-"}, {1, dcep::kPpidString, "end"},
        {3, dcep::kPpidString, "end"}},
       {{Kind::Held, ""}, {Kind::Held, ""}, {Kind::Text, "one-end"}, {Kind::Text, "three-end"}}},
      {"a message after a completed one starts afresh",
       {{1, dcep::kPpidStringPartial, "x"}, {1, dcep::kPpidString, "y"}, {1, dcep::kPpidString, "z"}},
       {{Kind::Held, ""}, {Kind::Text, "xy"}, {Kind::Text, "z"}}},
      {"the empty forms carry nothing",
       {{1, dcep::kPpidStringEmpty, "\0"}, {1, dcep::kPpidBinaryEmpty, "\0"}},
       {{Kind::Text, ""}, {Kind::Binary, ""}}},
      {"pieces over the cap are dropped, and the stream starts afresh",
       {{1, dcep::kPpidBinaryPartial, std::string(6, 'a')}, {1, dcep::kPpidBinaryPartial, std::string(5, 'b')},
        {1, dcep::kPpidBinary, "c"}},
       {{Kind::Held, ""}, {Kind::TooLarge, ""}, {Kind::Binary, "c"}}},
      {"a final piece that goes over the cap",
       {{1, dcep::kPpidStringPartial, std::string(6, 'a')}, {1, dcep::kPpidString, std::string(5, 'b')},
        {1, dcep::kPpidString, "ok"}},
       {{Kind::Held, ""}, {Kind::TooLarge, ""}, {Kind::Text, "ok"}}},
      {"a message of exactly the cap", {{1, dcep::kPpidBinary, std::string(10, 'x')}},
       {{Kind::Binary, std::string(10, 'x')}}},
      {"an unknown payload protocol", {{1, 99, "?"}}, {{Kind::Unknown, ""}}},
  };
  for (const auto& c : cases) {
    // A new assembler for each case, so pieces held by one case cannot leak into the next.
    MessageAssembler a(10);
    // The loop indexes want by the step number, so a shorter want would be read past its end; a
    // mismatch has to stop the test here.
    ASSERT_EQ(c.steps.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto got = a.addMessage(c.steps[i].sid, c.steps[i].ppid, std::string(c.steps[i].data));
      EXPECT_EQ(got.kind, c.want[i].kind) << c.name << ", step " << i;
      EXPECT_EQ(got.data, c.want[i].data) << c.name << ", step " << i;
    }
  }
}

// Stream 1 holds leftovers of both sorts, one from addMessage and one from addPiece, and forget
// must drop both while stream 3 keeps its own.
TEST(MessageAssembler, ForgettingAStreamDropsItsPieces) {
  MessageAssembler a(100);
  EXPECT_EQ(a.addMessage(1, dcep::kPpidStringPartial, "old").kind, Kind::Held);
  EXPECT_FALSE(a.addPiece(1, 10, "half", false));
  EXPECT_EQ(a.addMessage(3, dcep::kPpidStringPartial, "kept-").kind, Kind::Held);
  a.forget(1);
  // Had "old" survived, this would read "oldnew".
  EXPECT_EQ(a.addMessage(1, dcep::kPpidString, "new").data, "new");
  auto whole = a.addPiece(1, 11, "fresh", true);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, "fresh");
  // The prefix held before forget(1) is still there, so forgetting one stream leaves the others
  // alone.
  EXPECT_EQ(a.addMessage(3, dcep::kPpidString, "three").data, "kept-three");
  EXPECT_EQ(a.addMessage(3, dcep::kPpidStringPartial, "gone").kind, Kind::Held);
  // Unlike forget, clear names no stream: "gone" on stream 3 must not show up in front of "clean".
  a.clear();
  EXPECT_EQ(a.addMessage(3, dcep::kPpidString, "clean").data, "clean");
}

TEST(MessageAssembler, PiecesOfOneSctpMessage) {
  MessageAssembler a(8);
  // Whole at once, in pieces, per stream, and over the cap (whole or in pieces).
  auto one = a.addPiece(5, 1, "abc", true);
  // An assertion rather than an expectation, because the next lines dereference the optional.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->data, "abc");
  EXPECT_FALSE(one->tooLarge);
  EXPECT_FALSE(a.addPiece(5, 2, "ab", false));
  // Stream 7 starts between two pieces of stream 5, so both messages are in progress at once and
  // must not mix.
  EXPECT_FALSE(a.addPiece(7, 3, "xy", false));
  EXPECT_FALSE(a.addPiece(5, 2, "cd", false));
  auto five = a.addPiece(5, 2, "ef", true);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->data, "abcdef");
  auto seven = a.addPiece(7, 3, "z", true);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->data, "xyz");
  // Nine bytes against a cap of 8. The message still yields a result, marked tooLarge and empty,
  // so a caller can tell it from one that is merely unfinished.
  auto big = a.addPiece(5, 9, "123456789", true);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->tooLarge);
  EXPECT_TRUE(big->data.empty());
  EXPECT_FALSE(a.addPiece(5, 12, "12345", false));
  // 5 + 5 = 10 passes the cap of 8, yet nothing is reported until the final piece arrives.
  EXPECT_FALSE(a.addPiece(5, 12, "67890", false));  // over: the rest is not kept
  // "x" would fit by itself; the result is tooLarge because the overflow is remembered until the
  // message ends.
  auto over = a.addPiece(5, 12, "x", true);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->tooLarge);
  auto after = a.addPiece(5, 15, "ok", true);  // the next message is whole again
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->tooLarge);
  EXPECT_EQ(after->data, "ok");
}

// A message abandoned half way (its sender gave up on the rest) leaves its
// delivered prefix behind: the next message of the stream starts afresh
// instead of being joined to it, ordered or not.
TEST(MessageAssembler, AnAbandonedMessageIsNeverJoinedToTheNext) {
  struct Case {
    const char* name;
    bool nextInPieces;
  };
  for (const Case& c : {Case{"next whole", false}, Case{"next in pieces", true}}) {
    MessageAssembler a(100);
    // Only the second argument, 100 here and 140 below, tells the two messages apart. The cap of
    // 100 is far above their 16 + 4 bytes, so size plays no part.
    EXPECT_FALSE(a.addPiece(3, 100, "abandoned-prefix", false)) << c.name;
    std::optional<MessageAssembler::Whole> next;
    if (c.nextInPieces) {
      // The prefix has to go as soon as the new number appears, even though this piece is not
      // final.
      EXPECT_FALSE(a.addPiece(3, 140, "ne", false)) << c.name;
      next = a.addPiece(3, 140, "xt", true);
    } else {
      next = a.addPiece(3, 140, "next", true);
    }
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->data, "next") << c.name;
  }
}

// The older form's unfinished messages of all streams together are bounded,
// not only each stream's.
TEST(MessageAssembler, TheOlderFormsPiecesAreBoundedAcrossStreams) {
  MessageAssembler a(10);
  // 9 + 9 = 18 bytes stay within the shared bound of 20, and each stream is below its own cap of
  // 10.
  EXPECT_EQ(a.addMessage(1, dcep::kPpidBinaryPartial, "aaaaaaaaa").kind, Kind::Held);
  EXPECT_EQ(a.addMessage(3, dcep::kPpidBinaryPartial, "bbbbbbbbb").kind, Kind::Held);
  EXPECT_EQ(a.addMessage(5, dcep::kPpidBinaryPartial, "ccc").kind, Kind::TooLarge);  // 21 > 20 in all
  // 9 + 1 = 10 is exactly the cap, so the message completes and its 9 held bytes no longer count.
  EXPECT_EQ(a.addMessage(1, dcep::kPpidBinary, "a").data, "aaaaaaaaaa");  // room again
  // Now 9 + 3 = 12 bytes are held, so the piece refused before is accepted.
  EXPECT_EQ(a.addMessage(5, dcep::kPpidBinaryPartial, "ccc").kind, Kind::Held);
  // Four bytes, not seven: the refused "ccc" was not kept.
  EXPECT_EQ(a.addMessage(5, dcep::kPpidBinary, "c").data, "cccc");
}

}  // namespace
}  // namespace ambrel::rtc::sctp
