#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"
#include "inbox/inbox.h"

namespace ambrel {
namespace {

using testing::InboxFixture;
using testing::RecordingSession;
using namespace std::chrono_literals;

class Admission : public InboxFixture {
 protected:
  static std::string codeOf(const Status& st) { return st ? "" : refusalCode(st.error()); }
  static std::string reasonOf(const Status& st) { return st ? "" : refusalReason(st.error()); }
  void block(const std::string& rules) {
    tmp.write("home/Ambrel/Inbox/blocked.txt", rules);
  }
};

TEST_F(Admission, FormChecks) {
  struct Case {
    std::string name, email, code, reason;
  } cases[] = {
      {"  Ann  ", " ann@example.com ", "", ""},
      {"", "ann@example.com", "form", "Please enter your name (up to 80 characters)."},
      {std::string(81, 'n'), "ann@example.com", "form", "Please enter your name (up to 80 characters)."},
      {std::string(80, 'n'), "ann@example.com", "", ""},
      {"A\tnn", "ann@example.com", "form", "Please enter your name (up to 80 characters)."},
      {"A\xC2\x85nn", "ann@example.com", "form", "Please enter your name (up to 80 characters)."},
      {"Ann", "ann@example", "form", "Please enter a valid email address, so you can get a reply."},
      {"Ann", "a@b@c.com", "form", "Please enter a valid email address, so you can get a reply."},
      {"Ann", "ann@.example", "form", "Please enter a valid email address, so you can get a reply."},
      {"Ann", "ann@example..com", "form", "Please enter a valid email address, so you can get a reply."},
      {"Ann", "a<b@example.com", "form", "Please enter a valid email address, so you can get a reply."},
  };
  for (const auto& c : cases) {
    auto r = inbox->checkForm(c.name, c.email, "198.51.100.1");
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name, std::string(trimSpace(c.name)));
      EXPECT_EQ(r->email, "ann@example.com");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(refusalCode(r.error()), c.code);
      EXPECT_EQ(refusalReason(r.error()), c.reason);
    }
  }
}

TEST_F(Admission, BlockRulesFollowTheFileWithoutARestart) {
  auto s = std::make_shared<RecordingSession>("203.0.113.9");
  EXPECT_TRUE(inbox->checkIP(s->ip));
  block("ip 203.0.113.9\n");
  EXPECT_EQ(codeOf(inbox->checkIP(s->ip)), "blocked");
  EXPECT_EQ(reasonOf(inbox->checkIP(s->ip)), "Messages from you aren't being accepted.");
  block("EMAIL Ann@Example.com\n");  // a new size: parsed again
  EXPECT_TRUE(inbox->checkIP(s->ip));
  auto f = inbox->checkForm("Ann", "ANN@example.COM", s->ip);
  ASSERT_FALSE(f);
  EXPECT_EQ(refusalCode(f.error()), "blocked");
  EXPECT_TRUE(inbox->checkForm("Ann", "ann@sub.example.com", s->ip));
  // Deleting the file removes every rule.
  ::unlink((dir() + "/blocked.txt").c_str());
  EXPECT_TRUE(inbox->checkForm("Ann", "ann@example.com", s->ip));
}

TEST_F(Admission, BlockedConversationCannotBeResumedOrContinued) {
  auto [s, token] = newConversation();
  std::string folder = inbox->List()[0].ref;
  // The store remembers the new conversation's sender and folder for the
  // block checks of the messages that follow.
  EXPECT_EQ(s->convEmail, "ann@example.com");
  EXPECT_EQ(s->convFolder, folder);
  block("conversation " + folder + "\n");
  auto other = std::make_shared<RecordingSession>("192.0.2.200");
  auto r = inbox->resume(other, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(refusalCode(r.error()), "blocked");
  EXPECT_TRUE(other->tokenHash.empty());
  EXPECT_EQ(codeOf(inbox->admitMessage(s, "more", {})), "blocked");
  // A token that matches nothing is no refusal.
  auto none = inbox->resume(other, std::string(32, 'a'));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST_F(Admission, ChatSlots) {
  std::vector<std::shared_ptr<RecordingSession>> sessions;
  for (int i = 0; i < kChatSlots; i++) {
    sessions.push_back(std::make_shared<RecordingSession>("198.51.100." + std::to_string(i)));
    ASSERT_TRUE(inbox->openChatSlot(sessions.back()));
  }
  auto ninth = std::make_shared<RecordingSession>();
  auto st = inbox->openChatSlot(ninth);
  EXPECT_EQ(codeOf(st), "limit");
  EXPECT_EQ(reasonOf(st), "Too many people are messaging right now. Try again in a few minutes.");
  EXPECT_FALSE(ninth->slot);
  inbox->endSession(ninth);  // holds no slot: gives nothing back
  EXPECT_EQ(inbox->openChats(), kChatSlots);
  inbox->endSession(sessions[0]);
  EXPECT_EQ(inbox->openChats(), kChatSlots - 1);
  EXPECT_TRUE(inbox->openChatSlot(ninth));
}

TEST_F(Admission, OneAddressGetsItsShareOfTheChatSlots) {
  // As with visits: 40 percent of the slots per address, at least one; an
  // IPv6 address counts by its /64, a mapped IPv4 address as itself.
  const int share = 3;
  struct Case {
    const char* what;
    std::vector<std::string> same;  // share + 1 addresses that count as one
  } cases[] = {
      {"one IPv4 address", {"203.0.113.5", "203.0.113.5", "203.0.113.5", "203.0.113.5"}},
      {"one IPv6 /64", {"2001:db8::1", "2001:db8::2", "2001:db8::ffff:1", "2001:db8:0:0:1::9"}},
      {"IPv4 written mapped", {"203.0.113.5", "::ffff:203.0.113.5", "203.0.113.5", "::ffff:203.0.113.5"}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<RecordingSession>> held;
    for (int i = 0; i < share; i++) {
      held.push_back(std::make_shared<RecordingSession>(c.same[i]));
      ASSERT_TRUE(inbox->openChatSlot(held.back())) << c.what << " " << i;
    }
    auto over = std::make_shared<RecordingSession>(c.same[share]);
    auto st = inbox->openChatSlot(over);
    EXPECT_EQ(codeOf(st), "limit") << c.what;
    EXPECT_EQ(reasonOf(st), refusal::kSlots) << c.what;
    // Another address still gets one, and a slot given back is free again.
    auto elsewhere = std::make_shared<RecordingSession>("192.0.2.77");
    EXPECT_TRUE(inbox->openChatSlot(elsewhere)) << c.what;
    inbox->endSession(held[0]);
    EXPECT_TRUE(inbox->openChatSlot(over)) << c.what;
    held.push_back(over);
    held.push_back(elsewhere);
    for (auto& s : held) inbox->endSession(s);
    EXPECT_EQ(inbox->openChats(), 0) << c.what;
  }
  // A slot released while quiet counts no more for its address either.
  std::vector<std::shared_ptr<RecordingSession>> held;
  for (int i = 0; i < share; i++) {
    held.push_back(std::make_shared<RecordingSession>("203.0.113.9"));
    ASSERT_TRUE(inbox->openChatSlot(held.back()));
  }
  EXPECT_TRUE(inbox->releaseChatSlot(held[0]));
  EXPECT_FALSE(inbox->releaseChatSlot(held[0]));
  EXPECT_TRUE(inbox->openChatSlot(std::make_shared<RecordingSession>("203.0.113.9")));
}

TEST_F(Admission, AttachmentBytesAreReservedUntilStoredOrGivenUp) {
  constexpr int64_t MiB = 1 << 20;
  const std::vector<DeclaredFile> thirty{{"a.png", 10 * MiB}, {"b.png", 10 * MiB}, {"c.png", 10 * MiB}};
  auto visitor = [&](const std::string& ip) {
    auto s = std::make_shared<RecordingSession>(ip);
    s->form = VisitorForm{"Ann", "ann@example.com"};
    return s;
  };
  // Hourly volume: two uploads from one address, each under the limit and
  // together over it, arriving at the same time.
  auto a = visitor("198.51.100.20"), b = visitor("198.51.100.20");
  ASSERT_TRUE(inbox->admitMessage(a, "", thirty));
  EXPECT_EQ(inbox->reservedBytes(), 30 * MiB);
  auto st = inbox->admitMessage(b, "", thirty);
  EXPECT_EQ(codeOf(st), "limit");
  EXPECT_EQ(reasonOf(st), refusal::kFileVolume);
  EXPECT_EQ(inbox->reservedBytes(), 30 * MiB);  // a refusal reserves nothing
  // Given up (refused on its content, dropped, the channel closed): free again.
  inbox->releaseReservation(a);
  EXPECT_EQ(inbox->reservedBytes(), 0);
  ASSERT_TRUE(inbox->admitMessage(b, "", thirty));
  inbox->endSession(b);
  EXPECT_EQ(inbox->reservedBytes(), 0);

  // Free space: 150 MiB free holds one 30 MiB upload with 100 MiB to spare,
  // not two, whoever sends them.
  freeBytes = 150 * MiB;
  auto c = visitor("198.51.100.21"), d = visitor("198.51.100.22");
  ASSERT_TRUE(inbox->admitMessage(c, "", thirty));
  st = inbox->admitMessage(d, "", thirty);
  EXPECT_EQ(codeOf(st), "disk");
  EXPECT_EQ(reasonOf(st), refusal::kDisk);
  EXPECT_TRUE(inbox->admitMessage(d, "text still passes", {}));

  // Stored: the reservation becomes counted volume, under the new
  // conversation and under the address it was admitted for.
  std::vector<ReceivedFile> got;
  for (int i = 0; i < 3; i++) {
    std::string p = tmp.write("upload" + std::to_string(i), "x");
    got.push_back(ReceivedFile{p, "f" + std::to_string(i) + ".txt", ".txt", 10 * MiB});
  }
  auto token = inbox->storeVisitorMessage(c, "files", got);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(inbox->reservedBytes(), 0);
  ASSERT_TRUE(inbox->admitMessage(d, "", thirty));  // the space is no longer held for c
  inbox->releaseReservation(d);
  freeBytes = int64_t(1) << 40;
  // The same conversation has 20 MiB left this hour; so has its address for
  // a new conversation.
  EXPECT_EQ(reasonOf(inbox->admitMessage(c, "", thirty)), refusal::kFileVolume);
  EXPECT_EQ(reasonOf(inbox->admitMessage(c, "", {{"a.png", 10 * MiB}, {"b.png", 10 * MiB}})), "");
  inbox->releaseReservation(c);
  auto again = visitor("198.51.100.21");
  EXPECT_EQ(reasonOf(inbox->admitMessage(again, "", thirty)), refusal::kFileVolume);
  EXPECT_EQ(reasonOf(inbox->admitMessage(again, "", {{"a.png", 10 * MiB}, {"b.png", 10 * MiB}})), "");
  // A store that fails gives the reservation back too.
  ASSERT_TRUE(inbox->Delete(inbox->List()[0].ref, true));
  ASSERT_TRUE(inbox->admitMessage(c, "", {{"a.png", 1 * MiB}}));
  auto gone = inbox->storeVisitorMessage(c, "into a deleted conversation", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(refusalReason(gone.error()), refusal::kGone);
  inbox->releaseReservation(again);
  EXPECT_EQ(inbox->reservedBytes(), 0);
}

TEST_F(Admission, SessionsWithoutASlotLeaveTheRegistryToo) {
  // A visitor whose hello found no free slot may still write; when the
  // channel ends, the conversation must not show them as present.
  auto [s, token] = newConversation();
  EXPECT_FALSE(s->slot);
  EXPECT_TRUE(inbox->List()[0].here);
  inbox->endSession(s);
  EXPECT_FALSE(inbox->List()[0].here);
  EXPECT_EQ(inbox->subscriberCount(s->tokenHash), 0u);
}

TEST_F(Admission, NewConversationsPerAddressAndHour) {
  for (int i = 0; i < 5; i++) newConversation("V" + std::to_string(i), "hi", "198.51.100.7");
  auto s = std::make_shared<RecordingSession>("198.51.100.7");
  s->form = VisitorForm{"V", "v@example.com"};
  auto st = inbox->admitMessage(s, "sixth", {});
  EXPECT_EQ(codeOf(st), "limit");
  EXPECT_EQ(reasonOf(st), "Too many new conversations right now. Please try again later.");
  // Another address is not affected; a message in an existing conversation neither.
  s->ip = "198.51.100.8";
  EXPECT_TRUE(inbox->admitMessage(s, "first", {}));
  clock.advance(1h - 1ns);
  s->ip = "198.51.100.7";
  EXPECT_EQ(codeOf(inbox->admitMessage(s, "sixth", {})), "limit");
  clock.advance(1ns);
  EXPECT_TRUE(inbox->admitMessage(s, "sixth", {}));
}

TEST_F(Admission, NodeWideNewConversations) {
  for (int i = 0; i < 50; i++) newConversation("V", "hi", "198.51.100." + std::to_string(i));
  auto s = std::make_shared<RecordingSession>("192.0.2.1");
  s->form = VisitorForm{"V", "v@example.com"};
  EXPECT_EQ(codeOf(inbox->admitMessage(s, "x", {})), "limit");
}

TEST_F(Admission, MessageRatePerConversation) {
  auto [s, token] = newConversation();
  for (int i = 1; i < 30; i++) {
    ASSERT_TRUE(inbox->admitMessage(s, "m", {})) << i;
    ASSERT_TRUE(inbox->storeVisitorMessage(s, "m", {}));
    clock.advance(1s);
  }
  auto st = inbox->admitMessage(s, "31st", {});
  EXPECT_EQ(reasonOf(st), "You've sent a lot of messages. Please wait a few minutes.");
  clock.advance(10min - 29s);  // the first message is now 10 minutes old
  EXPECT_TRUE(inbox->admitMessage(s, "31st", {}));
}

TEST_F(Admission, SizesAndFileVolume) {
  auto [s, token] = newConversation();
  EXPECT_TRUE(inbox->admitMessage(s, std::string(4000, 'x'), {}));
  EXPECT_EQ(reasonOf(inbox->admitMessage(s, std::string(4001, 'x'), {})),
            "That message is too long (up to 4000 characters).");
  EXPECT_TRUE(inbox->admitMessage(s, "", {{"a.jpg", kMaxFileBytes}}));
  EXPECT_EQ(reasonOf(inbox->admitMessage(s, "", {{"ok.jpg", 1}, {std::string(70, 'b') + ".jpg", kMaxFileBytes + 1}})),
            std::string(59, 'b') + "… is larger than 10 MB.");

  // Two messages of three 10 MiB files within the hour: the second is refused.
  std::vector<DeclaredFile> three(3, DeclaredFile{"f.jpg", kMaxFileBytes});
  ASSERT_TRUE(inbox->admitMessage(s, "", three));
  std::string incoming = *inbox->incomingDir();
  std::vector<ReceivedFile> got;
  for (int i = 0; i < 3; i++) {
    std::string p = incoming + "/.incoming-f" + std::to_string(i);
    ASSERT_TRUE(writeFileAtomic(p, "x", 0600));
    got.push_back({p, "f.jpg", ".jpg", kMaxFileBytes});
  }
  ASSERT_TRUE(inbox->storeVisitorMessage(s, "", got));
  EXPECT_EQ(reasonOf(inbox->admitMessage(s, "", three)),
            "You've sent a lot of files. Please wait an hour before sending more.");
  EXPECT_TRUE(inbox->admitMessage(s, "text still passes", {}));
  clock.advance(1h);
  EXPECT_TRUE(inbox->admitMessage(s, "", three));
}

TEST_F(Admission, FreeSpaceRule) {
  auto [s, token] = newConversation();
  freeBytes = 120 << 20;
  auto st = inbox->admitMessage(s, "", {{"a.pdf", 10 << 20}, {"b.pdf", 10 << 20}, {"c.pdf", 10 << 20}});
  EXPECT_EQ(codeOf(st), "disk");
  EXPECT_EQ(reasonOf(st), "Files can't be received right now. You can still send text.");
  EXPECT_TRUE(inbox->admitMessage(s, "text", {}));
  auto twenty = inbox->admitMessage(s, "", {{"a.pdf", 10 << 20}, {"b.pdf", 10 << 20}});
  EXPECT_TRUE(twenty) << twenty.error().message();
  freeBytes = -1;  // the query fails
  EXPECT_EQ(codeOf(inbox->admitMessage(s, "", {{"a.pdf", 1}})), "disk");
}

TEST_F(Admission, StoringNeedsAFormOrAConversation) {
  auto s = std::make_shared<RecordingSession>();
  auto r = inbox->storeVisitorMessage(s, "x", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(refusalCode(r.error()), "form");
  EXPECT_EQ(refusalReason(r.error()), "Please enter your name and email first.");
  auto [v, token] = newConversation();
  std::string ref = inbox->List()[0].ref;
  ASSERT_TRUE(inbox->Delete(ref, true));
  auto gone = inbox->storeVisitorMessage(v, "x", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(refusalReason(gone.error()), "This conversation no longer exists. Start a new one.");
}

}  // namespace
}  // namespace ambrel
