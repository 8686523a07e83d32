#include "rtc/sctp/packet_queue.h"

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ambrel::rtc::detail {
namespace {

using Packets = std::vector<std::string>;

// Packets pushed while a flush sends, from inside its own send, go out in
// the same flush after the batch, in order; the turn opens and closes
// around each batch.
TEST(PacketQueue, SendsInOrderAndTakesWhatComesUpWhileSending) {
  PacketQueue q;
  Packets sent;
  std::vector<std::string> turns;
  q.push("a");
  q.push("b");
  q.flush([&] { turns.push_back("open"); return true; },
          [&](const std::string& p) {
            sent.push_back(p);
            if (p == "a") {
              q.push("c");
              // A flush from inside the send finds the turn taken: it leaves
              // "c" to the flush running.
              q.flush([] { return true; }, [&](const std::string& p2) { sent.push_back("inner " + p2); }, [] {});
            }
          },
          [&] { turns.push_back("close"); });
  EXPECT_EQ(sent, (Packets{"a", "b", "c"}));
  EXPECT_EQ(turns, (std::vector<std::string>{"open", "close", "open", "close"}));
  EXPECT_TRUE(q.empty());
}

// A refused turn puts the batch back in front of what came later.
TEST(PacketQueue, ARefusedTurnKeepsThePacketsInOrder) {
  PacketQueue q;
  q.push("a");
  q.push("b");
  q.flush([] { return false; }, [](const std::string&) { FAIL() << "sent on a refused turn"; }, [] {});
  EXPECT_FALSE(q.empty());
  q.push("c");
  EXPECT_EQ(q.takeRest(), (Packets{"a", "b", "c"}));
  EXPECT_TRUE(q.empty());
}

// A thread that finds another one sending leaves its packets to it and
// returns at once; the sending thread sends them after its own.
TEST(PacketQueue, AnotherThreadsPacketsGoWithTheFlushRunning) {
  PacketQueue q;
  std::promise<void> inSend, release;
  auto released = release.get_future().share();
  Packets sent;  // by the first thread only
  std::vector<std::thread::id> senders;
  q.push("a");
  std::thread first([&] {
    q.flush([] { return true; },
            [&](const std::string& p) {
              sent.push_back(p);
              senders.push_back(std::this_thread::get_id());
              if (p == "a") {
                inSend.set_value();
                released.wait();
              }
            },
            [] {});
  });
  inSend.get_future().wait();
  q.push("b");
  q.flush([] { return true; }, [&](const std::string&) { ADD_FAILURE() << "a second sender"; }, [] {});
  release.set_value();
  first.join();
  EXPECT_EQ(sent, (Packets{"a", "b"}));
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0], senders[1]);
}

// The end takes nothing from inside a flush's own send, and from another
// thread only once the flush has ended (by then it sent everything).
TEST(PacketQueue, TheRestIsTakenOnlyOutsideAFlush) {
  PacketQueue q;
  Packets fromInside;
  q.push("a");
  q.flush([] { return true; },
          [&](const std::string& p) {
            if (p != "a") return;
            q.push("late");
            fromInside = q.takeRest();
          },
          [] {});
  EXPECT_TRUE(fromInside.empty());
  EXPECT_TRUE(q.empty());  // "late" went with the flush

  std::promise<void> inSend, release;
  auto released = release.get_future().share();
  Packets sent;
  q.push("x");
  std::thread flusher([&] {
    q.flush([] { return true; },
            [&](const std::string& p) {
              sent.push_back(p);
              if (p == "x") {
                inSend.set_value();
                released.wait();
              }
            },
            [] {});
  });
  inSend.get_future().wait();
  q.push("y");
  auto rest = std::async(std::launch::async, [&] { return q.takeRest(); });
  release.set_value();
  EXPECT_TRUE(rest.get().empty());
  flusher.join();
  EXPECT_EQ(sent, (Packets{"x", "y"}));
}

}  // namespace
}  // namespace ambrel::rtc::detail
