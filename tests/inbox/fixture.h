// An Inbox in a temporary folder with a clock and free space under the
// test's control, and a session that records the replies pushed to it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "inbox/inbox.h"
#include "support/test_support.h"

namespace ambrel::testing {

// Stands in for a visitor's connection. One lock covers both methods, so a test may read the
// replies while another thread delivers.
class RecordingSession : public ChatSession {
 public:
  explicit RecordingSession(std::string ipAddr = "198.51.100.7") { ip = std::move(ipAddr); }
  void deliverReply(const ConvMessageRec& m) override {
    std::lock_guard lock(mu_);
    replies_.push_back(m);
  }
  // Gives a copy made under the lock; later deliveries do not change what the caller holds.
  std::vector<ConvMessageRec> replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ConvMessageRec> replies_;
};

struct FakeClock {
  // A fixed local time in the middle of a minute, far from any day change.
  SysTime t = std::chrono::sys_days{std::chrono::year{2026} / 11 / 17} + std::chrono::hours(12) +
              std::chrono::minutes(1) + std::chrono::seconds(5);
  std::mutex mu;
  SysTime now() {
    std::lock_guard lock(mu);
    return t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

class InboxFixture : public ::testing::Test {
 protected:
  // The settings folder has to exist before the Inbox is opened on it.
  void SetUp() override {
    ASSERT_TRUE(mkdirAll(tmp.sub("settings"), 0700));
    open();
  }

  // May be called again to open the same folders anew; the previous Inbox is still held while the
  // new one opens. The callbacks read the fixture's members at each call, so a test can change
  // them afterwards.
  void open() {
    InboxOptions o;
    o.now = [this] { return clock.now(); };
    o.freeSpace = [this](const std::string&) -> Result<uint64_t> {
      // Read once, so the check and the conversion see the same value. A negative number plays a
      // failed query.
      int64_t f = freeBytes.load();
      if (f < 0) return fail("statfs failed");
      return static_cast<uint64_t>(f);
    };
    o.home = [this]() -> Result<std::string> { return tmp.sub("home"); };
    // Only notes the path and reports success; the file stays where it is.
    o.moveToTrash = [this](const std::string& p) -> Status {
      trashed.push_back(p);
      return ok();
    };
    inbox = Inbox::OpenInbox(tmp.sub("settings"), [this] { return publicDir; }, Logger(sink), o);
  }

  std::string dir() const { return tmp.sub("home/Ambrel/Inbox"); }

  // A visitor who filled in the form and sent one text message.
  std::pair<std::shared_ptr<RecordingSession>, std::string> newConversation(const std::string& name = "Ann",
                                                                            const std::string& text = "hello",
                                                                            const std::string& ip = "198.51.100.7") {
    auto s = std::make_shared<RecordingSession>(ip);
    auto form = inbox->checkForm(name, "ann@example.com", s->ip);
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // form or token is left empty.
    EXPECT_TRUE(form) << (form ? "" : form.error().message());
    s->form = form ? *form : VisitorForm{};
    auto token = inbox->storeVisitorMessage(s, text, {});
    EXPECT_TRUE(token) << (token ? "" : token.error().message());
    return {s, token ? *token : std::string()};
  }

  TempDir tmp;
  FakeClock clock;
  std::atomic<int64_t> freeBytes{int64_t(1) << 40};
  std::string publicDir;
  std::vector<std::string> trashed;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Declared last and so destroyed first, while the members its callbacks use still exist.
  InboxPtr inbox;
};

}  // namespace ambrel::testing
