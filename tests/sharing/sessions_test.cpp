/*
 * Runs a file-backed store of sign-in sessions through its calls: create, look up, touch, list and
 * end. The fixture gives the store a temporary folder and callbacks for the time and the sign-in
 * period, so a test can move the clock or change the period while the store is open. Calling
 * reopen() replaces the store with one read from the same file, which separates what was saved
 * from what was only in memory. Later tests cover the caps, damaged files, a failed write and
 * several threads at once.
 */
#include "sharing/sessions.h"

#include <sys/stat.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/files.h"
#include "sharing_fixtures.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempDir;

// Gives 65 bytes with a leading 4, the shape of an uncompressed P-256 point, and stores the low 16
// bits of i after it, low byte first. key(300) starts 4, 44, 1, and the rest is zero. Values from
// 0 to 65535 give distinct keys. With y zero it is no point on the curve, so these tests need a
// store that accepts a key by its shape.
std::string key(int i) {
  std::string k(65, '\0');
  k[0] = 4;
  k[1] = char(i & 0xff);
  k[2] = char((i >> 8) & 0xff);
  return k;
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The lambda reads days at each call, so a test can change the period without reopening. The new
  // store is opened before the assignment lets go of the old one, so for a moment both exist on
  // the same file.
  void reopen() {
    s = Sessions::OpenSessions(tmp.path(), [this] { return days.load(); }, Logger(sink), clock.fn());
  }
  std::string file() const { return testing::readFileOrEmpty(s->filePath()); }
  // Each atomic write makes a new file, so a changed inode means the file was written.
  ino_t inode() const {
    // Zeroed first, so a file that isn't there reads as inode 0.
    struct stat st {};
    ::stat(s->filePath().c_str(), &st);
    return st.st_ino;
  }

  TempDir tmp;
  ManualClock clock;
  // Atomic because the store's callback may read it on the worker threads of the concurrency test.
  std::atomic<int> days{183};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Declared last, so the fixture lets go of the store before it destroys the clock, the day count
  // and the folder that the store's callbacks and path refer to.
  std::shared_ptr<Sessions> s;
};

TEST_F(SessionsTest, CreateGetAndSurviveARestart) {
  auto a = s->Create("ann@example.com", key(1), "192.0.2.1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->ID.size(), 32u);
  EXPECT_EQ(a->Created, clock.now());
  struct stat st {};
  ASSERT_EQ(::stat(s->filePath().c_str(), &st), 0);
  // The file holds the IDs that identify signed-in visitors, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file().front(), '[');
  EXPECT_EQ(file().back(), ']');

  // From here the values come from the file. The key is mostly zero bytes, so it also shows that
  // binary keys survive the text format.
  reopen();
  auto got = s->Get(a->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Email, "ann@example.com");
  EXPECT_EQ(got->Key, key(1));
  EXPECT_EQ(got->IP, "192.0.2.1");
  EXPECT_EQ(got->Used, a->Used);
  EXPECT_FALSE(s->Get("0123456789abcdef0123456789abcdef"));
}

TEST_F(SessionsTest, ExpiryFollowsTheSignInPeriod) {
  days = 30;
  auto a = s->Create("ann@example.com", key(1), "");
  ASSERT_TRUE(a);
  // One second short of the period. The lookup below must not count as use: if it renewed Used,
  // the session would still be valid a second later.
  clock.advance(24h * 30 - 1s);
  EXPECT_TRUE(s->Get(a->ID));
  clock.advance(1s);  // exactly Used + 30 days: expired
  EXPECT_FALSE(s->Get(a->ID));
  EXPECT_TRUE(s->List().empty());
  clock.advance(24h);
  days = 60;  // the longer period brings it back while it is still held
  // It is now 31 days since Used. The expiry is worked out from Used and the current period at
  // each call, so with 60 days the session has 29 left.
  ASSERT_TRUE(s->Get(a->ID));
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->Touch(a->ID, ""), clock.now() + 24h * 60);
  days = 0;  // out of range counts as 183
  EXPECT_EQ(s->Touch(a->ID, ""), clock.now() + 24h * 183);
}

TEST_F(SessionsTest, ExpiredSessionsAreDroppedAtOpen) {
  ASSERT_TRUE(s->Create("ann@example.com", key(1), ""));
  clock.advance(24h * 184);
  // One day past the 183-day period, so opening finds the session already expired.
  reopen();
  days = 183;
  EXPECT_TRUE(s->List().empty());
  clock.advance(-24h * 184);  // back in time: the session is gone from memory, not just hidden
  EXPECT_TRUE(s->List().empty());
}

TEST_F(SessionsTest, TouchWritesAtMostHourlyUnlessTheAddressChanges) {
  auto a = s->Create("ann@example.com", key(1), "192.0.2.1");
  ASSERT_TRUE(a);
  ino_t before = inode();
  clock.advance(10min);
  EXPECT_EQ(s->Touch(a->ID, "192.0.2.1"), a->Used + 24h * 183);  // not recorded: same IP, under an hour
  clock.advance(10min);
  s->Touch(a->ID, "192.0.2.1");
  // Twenty minutes and two touches later the file is still the one Create wrote.
  EXPECT_EQ(inode(), before);
  s->Touch(a->ID, "198.51.100.7");  // a new address is written at once
  EXPECT_NE(inode(), before);
  EXPECT_EQ(s->Get(a->ID)->IP, "198.51.100.7");
  EXPECT_EQ(s->Get(a->ID)->Used, clock.now());
  ino_t mid = inode();
  // The hour counts from the last recorded use, here the address change, and exactly one hour is
  // enough for a new write.
  clock.advance(1h);
  EXPECT_EQ(s->Touch(a->ID, "198.51.100.7"), clock.now() + 24h * 183);
  EXPECT_NE(inode(), mid);
  // An unknown ID gives the zero time, the epoch, instead of an expiry.
  EXPECT_EQ(s->Touch("ffffffffffffffffffffffffffffffff", ""), SysTime{});
}

TEST_F(SessionsTest, OneSessionPerBrowserAndTwentyPerAddress) {
  auto first = s->Create("ann@example.com", key(1), "");
  auto again = s->Create("ann@example.com", key(1), "");
  ASSERT_TRUE(first && again);
  // The same address and key sign in again, so the new session replaces the old one and the first
  // ID stops working at once.
  EXPECT_FALSE(s->Get(first->ID));
  EXPECT_TRUE(s->Get(again->ID));

  std::vector<std::string> ids{again->ID};
  for (int i = 2; i <= 21; ++i) {
    // Each session gets its own second, so it is clear which one is least recently used. With the
    // one above, 21 sessions are created for a cap of 20, and ids[0] has to go.
    clock.advance(1s);
    auto c = s->Create("ann@example.com", key(i), "");
    ASSERT_TRUE(c);
    ids.push_back(c->ID);
  }
  EXPECT_EQ(s->List().size(), 20u);
  EXPECT_FALSE(s->Get(ids[0]));  // the least recently used went
  EXPECT_TRUE(s->Get(ids[1]));
  EXPECT_EQ(s->List().front().ID, ids.back());  // most recent first
}

TEST_F(SessionsTest, TheCapOnAllSessions) {
  // 4999 sessions on disk from an earlier run.
  std::vector<Session> all;
  for (int i = 0; i < 4999; ++i) {
    Session x;
    x.ID = randomHex(16);
    // A different address for each session, so that the cap per address plays no part.
    x.Email = "v" + std::to_string(i) + "@example.com";
    x.Key = key(i);
    x.Created = x.Used = clock.now();
    all.push_back(x);
  }
  std::sort(all.begin(), all.end(), [](const Session& a, const Session& b) { return a.ID < b.ID; });
  ASSERT_TRUE(writeFileAtomic(s->filePath(), encodeSessions(all), 0600));
  reopen();
  // Checks that the prepared file was accepted in full. Otherwise the limit below would be tested
  // from the wrong count.
  ASSERT_EQ(s->List().size(), 4999u);
  // This is session 5000 and still fits. The next one is refused, and no older session is dropped
  // to make room, unlike with the cap per address.
  ASSERT_TRUE(s->Create("new@example.com", key(1), ""));
  auto refused = s->Create("other@example.com", key(2), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many signed-in visitors");
}

TEST_F(SessionsTest, BadEntriesAreDroppedAtOpen) {
  std::string good = base64Encode(key(1));
  std::string shortKey = base64Encode(std::string(64, '\x04'));
  // About 76 days before the manual clock's start in March 2030, so well inside the 183-day
  // period: entries dropped here are dropped for their content, not their age.
  std::string t = "\"2030-01-01T00:00:00Z\"";
  // One null entry, one ID in capitals, one key of 64 bytes instead of 65 and so on; the last
  // entry is sound. A bad entry of this kind costs only itself.
  std::string text = "[null,"
                     "{\"id\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\",\"email\":\"a@x.org\",\"key\":\"" + good + "\",\"created\":" + t + ",\"used\":" + t + "},"
                     "{\"id\":\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\"email\":\"b@x.org\",\"key\":\"" + shortKey + "\",\"created\":" + t + ",\"used\":" + t + "},"
                     "{\"id\":\"cccccccccccccccccccccccccccccccc\",\"email\":\"\",\"key\":\"" + good + "\",\"created\":" + t + ",\"used\":" + t + "},"
                     "{\"id\":\"dddddddddddddddddddddddddddddddd\",\"email\":\"d@x.org\",\"key\":\"" + good + "\",\"created\":" + t + ",\"used\":" + t + "}]";
  ASSERT_TRUE(writeFileAtomic(s->filePath(), text, 0600));
  reopen();
  auto list = s->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, "dddddddddddddddddddddddddddddddd");

  // Here the whole file is given up: broken JSON, an object where the array belongs, and an ID of
  // the wrong type.
  for (std::string bad : {"{", "{}", "[{\"id\":5}]"}) {
    ASSERT_TRUE(writeFileAtomic(s->filePath(), bad, 0600));
    // A fresh sink for each text, so the message found below was logged in this round.
    sink = std::make_shared<MemorySink>();
    reopen();
    EXPECT_TRUE(s->List().empty()) << bad;
    EXPECT_TRUE(sink->contains("visitor sessions not loaded; visitors sign in again")) << bad;
  }
}

TEST_F(SessionsTest, EndingSessions) {
  auto a1 = s->Create("ann@example.com", key(1), "");
  auto a2 = s->Create("ann@example.com", key(2), "");
  auto b = s->Create("bo@example.com", key(3), "");
  auto c = s->Create("cy@example.com", key(4), "");
  ASSERT_TRUE(a1 && a2 && b && c);
  EXPECT_TRUE(s->End(a1->ID));
  EXPECT_FALSE(s->End(a1->ID));
  // The address matches without regard to case or outer spaces. The count is 1 because a1 has
  // already been ended.
  EXPECT_EQ(s->EndEmail("  ANN@example.com "), 1);
  // Keep ends the sessions whose address the callback rejects, here bo's.
  s->Keep([](const std::string& e) { return e != "bo@example.com"; });
  EXPECT_FALSE(s->Get(b->ID));
  EXPECT_TRUE(s->Get(c->ID));
  reopen();  // every change reached the file
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->EndEmail(""), 1);
  EXPECT_TRUE(s->List().empty());
}

TEST_F(SessionsTest, AFailedWriteRefusesTheSignIn) {
  // Nothing creates this folder. Opening the store still works, and the trouble shows at the first
  // write.
  std::string dir = tmp.sub("gone");
  auto broken = Sessions::OpenSessions(dir, [] { return 30; }, Logger(sink), clock.fn());
  auto r = broken->Create("ann@example.com", key(1), "");
  ASSERT_FALSE(r);
  // The refused session must not stay in memory either, or it would work until the next restart
  // and then vanish.
  EXPECT_TRUE(broken->List().empty());
}

TEST_F(SessionsTest, ManyVisitorsAtOnceLeaveOneConsistentStore) {
  // Four account channels sign visitors in, resume, touch and sign out at
  // the same time as the settings page lists and ends sessions.
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> kept(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string email = "v" + std::to_string(t) + "@example.com";
        // Keys differ across threads and rounds, from 0 to 314, so no sign-in replaces another.
        // Fifteen per address also stays below the cap of 20.
        auto c = s->Create(email, key(t * 100 + i), "192.0.2." + std::to_string(t));
        if (!c) continue;
        EXPECT_TRUE(s->Get(c->ID));
        // The address differs from the one given at sign-in, so each touch makes a write instead
        // of being skipped as too recent.
        s->Touch(c->ID, "198.51.100." + std::to_string(i));
        // Rounds 0, 3, 6, 9 and 12 end their session, which leaves 10 of 15 for each thread.
        if (i % 3 == 0) EXPECT_TRUE(s->End(c->ID));
        else kept[t].push_back(c->ID);
      }
    });
  // These calls go through the whole store yet must remove nothing: no session has that address,
  // and the callback keeps everyone.
  threads.emplace_back([&] {
    for (int i = 0; i < 15; ++i) {
      s->List();
      s->EndEmail("nobody@example.com");
      s->Keep([](const std::string&) { return true; });
    }
  });
  for (auto& t : threads) t.join();
  // Ten of each visitor's sessions remain, and the file says the same.
  std::set<std::string> want;
  for (auto& ids : kept) want.insert(ids.begin(), ids.end());
  std::set<std::string> listed;
  for (const auto& info : s->List()) listed.insert(info.ID);
  EXPECT_EQ(listed, want);
  EXPECT_EQ(listed.size(), 4 * 10u);
  reopen();
  std::set<std::string> reread;
  for (const auto& info : s->List()) reread.insert(info.ID);
  EXPECT_EQ(reread, want);
}

}  // namespace
}  // namespace ambrel
