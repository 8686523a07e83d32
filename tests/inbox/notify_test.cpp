/*
 * Covers the path of a desktop notification: clipping the text, limiting how often one is shown,
 * naming the owner, and sending over D-Bus. The throttle and the namer run on a stepped clock, so
 * their time limits are tested without waiting. The notifier talks to a real dbus-daemon on a
 * private address, where a Python script plays the notification service and prints what it
 * receives.
 */
#include "inbox/notify.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "inbox/text.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;

// The function from fn() points back at this object and reads t at each call. The clock must
// therefore outlive whatever it was given to.
struct StepClock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  MonoClock fn() {
    return [this] { return t; };
  }
};

// The limit counts characters, not bytes, and includes the ellipsis: "abcd" at 3 becomes two
// letters and "…". Each control character turns into one space.
TEST(ClipRunes, Rules) {
  EXPECT_EQ(clipRunes("abc", 3), "abc");
  EXPECT_EQ(clipRunes("abcd", 3), "ab…");
  EXPECT_EQ(clipRunes("a\tb", 3), "a b");
  EXPECT_EQ(clipRunes("line\nbreak\x7F", 20), "line break ");
  EXPECT_EQ(clipRunes("ééééé", 4), "ééé…");
  EXPECT_EQ(clipRunes(std::string(100, 'n'), 80), std::string(79, 'n') + "…");
}

TEST(NotifyThrottle, OneNotificationPerGap) {
  StepClock clock;
  std::vector<std::pair<std::string, std::string>> shown;
  auto onMessage = NotifyThrottle(
      kNotifyGap, [&](const std::string& t, const std::string& b) { shown.emplace_back(t, b); }, clock.fn());
  onMessage("Ann", "first");
  clock.t += 5s;
  onMessage("Bob", "second");
  clock.t += 14s;
  onMessage("Cid", "third");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], std::make_pair(std::string("New message from Ann"), std::string("first")));
  // A dropped message is neither queued nor does it restart the gap. Had "third" at 19 seconds
  // restarted it, "fourth" two seconds later would be dropped too.
  clock.t += 2s;  // 21 seconds after the first
  onMessage("Dee", "fourth");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].first, "New message from Dee");
}

TEST(OwnerNamer, TitleIsReadAgainAfterThirtySeconds) {
  StepClock clock;
  std::string title;
  int reads = 0;
  std::string nodeID;
  auto namer = OwnerNamer(
      [&] {
        reads++;
        return title;
      },
      [&] { return nodeID.empty() ? std::string("the owner") : "Site " + nodeID; }, clock.fn());
  EXPECT_EQ(namer(), "the owner");
  // The empty title is remembered, but the fallback is asked at each call, so a new node ID shows
  // at once.
  nodeID = "abcd2345";
  EXPECT_EQ(namer(), "Site abcd2345");
  title = "Ann's Bakery";
  clock.t += 30s;
  EXPECT_EQ(namer(), "Site abcd2345");  // not yet more than 30 seconds
  EXPECT_EQ(reads, 1);
  clock.t += 1ms;
  EXPECT_EQ(namer(), "Ann's Bakery");
  EXPECT_EQ(reads, 2);
}

// A private bus with a recording notification service.
class NotificationBus : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = tmp.write("bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            tmp.path() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // The daemon picks its socket name inside the folder, so its address is known only once
    // printed. With --nofork it stays the child process that bus_ controls.
    bus_ = std::make_unique<testing::Process>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + config_, "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus_->waitOut("\n", 10s)) << bus_->err();
    address_ = std::string(trimSpace(bus_->out()));
    recorder_ = std::make_unique<testing::Process>(
        "/usr/bin/python3", std::vector<std::string>{testing::sourceDir() + "/tests/inbox/notifications_recorder.py", address_});
    // Without this wait a notification could be sent before the service is there to take it.
    ASSERT_TRUE(recorder_->waitOut("ready\n", 20s)) << recorder_->err();
  }
  void TearDown() override {
    // The recorder goes first, while its bus is still running.
    recorder_.reset();
    bus_.reset();
  }

  testing::TempDir tmp;
  std::string config_, address_;
  std::unique_ptr<testing::Process> bus_, recorder_;
};

TEST_F(NotificationBus, ShowsClippedTitleAndEscapedBody) {
  auto sink = std::make_shared<MemorySink>();
  DBusNotifier n(Logger(sink), address_);
  n.Notify("New message from " + std::string(100, 'V'), "Hi <b>there</b> & you\nsecond line");
  n.flush();
  ASSERT_TRUE(recorder_->waitOut("}\n", 10s)) << recorder_->err() << sink->text();
  // Skips the "ready" line that the recorder printed earlier.
  auto line = std::string(trimSpace(recorder_->out().substr(recorder_->out().find('{'))));
  auto j = json::decode(line, 1 << 16);
  ASSERT_TRUE(j) << line;
  EXPECT_EQ((*j)["app"], "Ambrel Node");
  std::string summary = (*j)["summary"];
  EXPECT_EQ(runeCount(summary), 80u);
  // 17 characters of lead-in, 62 letters and the ellipsis make 80.
  EXPECT_EQ(summary, "New message from " + std::string(62, 'V') + "…");
  EXPECT_EQ((*j)["body"], "Hi &lt;b&gt;there&lt;/b&gt; &amp; you second line");
}

TEST(DBusNotifierHeadless, NoBusMeansNothingAndNoError) {
  auto sink = std::make_shared<MemorySink>();
  {
    DBusNotifier n(Logger(sink), "unix:path=/nonexistent/ambrel-test-bus");
    n.Notify("t", "b");
    n.Notify("t", "b");
    n.flush();
  }
  // Read after the block has ended, so the notifier is gone and the log is complete.
  EXPECT_TRUE(sink->contains("notifications are off"));
}

}  // namespace
}  // namespace ambrel
