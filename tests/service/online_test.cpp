#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "config/state.h"
#include "service/double_process.h"
#include "service/fixture.h"
#include "service/online.h"
#include "service/registration.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::makeIdentity;
using testing::ServiceDoubleProcess;
using testing::TempDir;
using testing::waitFor;

// Counts the opens of one file in a folder (inotify), the marker that a
// loop polling that file has looked at it again.
class FileOpens {
 public:
  FileOpens(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Watching the folder, not the file, also counts opens of a file that appears later or is
    // replaced under the same name.
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~FileOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Waits until the file has been opened n more times after this call.
  bool waitMore(int n, std::chrono::milliseconds timeout = 5s) {
    readQueued();  // the opens before this call count as before
    int want = count_ + n;
    // The deadline is fixed once, so opens of other files in the folder can wake the poll without
    // extending the wait.
    auto end = std::chrono::steady_clock::now() + timeout;
    while (count_ < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) readQueued();
    }
    return true;
  }

 private:
  void readQueued() {
    // The kernel writes inotify_event records into this buffer and they are read in place, so it
    // needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      // The descriptor does not block: once the queue is empty, read fails and the loop ends.
      if (len <= 0) return;
      for (ssize_t off = 0; off < len;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && name_ == e->name) ++count_;
        // Records vary in size: len is the space for the name including its padding of zero bytes,
        // so the next record starts after header plus len.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// runOnline on its own thread, its printed lines collected.
class OnlineRun {
 public:
  explicit OnlineRun(OnlineParams p) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel_ = cancel;
    // The context and the print callback must be in place before the thread copies p. The callback
    // uses this object, so the destructor joins the thread before mu_ and lines_ go away.
    p.ctx = ctx;
    p.print = [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    };
    thread_ = std::thread([p] { runOnline(p); });
  }
  ~OnlineRun() { stop(); }
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool printed(const std::string& prefix) {
    for (auto& l : lines()) {
      // Searching backwards from position 0 can match only at the start of the line, so this is a
      // prefix test.
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  CancelFn cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class OnlineTest : public testing::ServiceDoubleSuite {
 protected:
  OnlineParams params(const std::string& server) {
    OnlineParams p;
    p.id = std::make_shared<Identity>(makeIdentity(data_));
    p.cfg.Server = server;
    p.cfg.DataDir = data_.path();
    p.cfg.PublicDir = site_.path();
    p.log = logs_.log;
    p.superviseEvery = 50ms;
    p.presence.backoffStart = 30ms;
    // Runs on the thread of runOnline, so addresses_ is shared with the test and locked.
    p.onAddress = [this](const std::string& a) {
      std::lock_guard lk(mu_);
      addresses_.push_back(a);
    };
    return p;
  }

  TempDir data_, site_;
  LogCapture logs_;
  std::mutex mu_;
  std::vector<std::string> addresses_;
};

TEST_F(OnlineTest, AReclaimedIDIsAdoptedSavedAndPrinted) {
  OnlineParams p = params(double_->url());
  // An ID that this test never registered, saved first so that the later Load shows whether the
  // file was rewritten with the new one.
  p.id->NodeID = "zzzz9999";
  ASSERT_TRUE(p.id->save());
  // The thread's copy of the parameters shares this identity through the pointer, so the new ID
  // shows up here. It is read only after the address line has been printed.
  auto id = p.id;
  OnlineRun run(p);
  ASSERT_TRUE(waitFor([&] { return run.printed("Address:"); }, 10s)) << logs_.text();
  auto lines = run.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Node ID:        " + id->NodeID + " (new)");
  EXPECT_EQ(lines[1], "Address:        " + double_->url() + "/" + id->NodeID + "/");
  EXPECT_TRUE(logs_.contains("this node's unused ID was reclaimed; using its new ID"));
  EXPECT_TRUE(logs_.contains("old=zzzz9999 new=" + id->NodeID));
  EXPECT_EQ(identity::Load(data_.path())->NodeID, id->NodeID);
  EXPECT_EQ(SavedAddress(data_.path()), double_->url() + "/" + id->NodeID + "/");
  std::lock_guard lk(mu_);
  EXPECT_EQ(addresses_, std::vector<std::string>{double_->url() + "/" + id->NodeID + "/"});
}

TEST_F(OnlineTest, AConfirmedIDIsNotPrintedAgain) {
  OnlineParams p = params(double_->url());
  // Registers before the run, so the service confirms the ID the identity already holds.
  ASSERT_TRUE(Register(Context::background(), double_->url(), *p.id));
  OnlineRun run(p);
  ASSERT_TRUE(waitFor([&] { return run.printed("Address:"); }, 10s)) << logs_.text();
  EXPECT_FALSE(run.printed("Node ID:"));
  EXPECT_FALSE(logs_.contains("reclaimed"));
}

TEST_F(OnlineTest, WithoutTheServiceTheStoredIDAndSavedAddressAreUsed) {
  // No server is expected on port 1 of the loopback address, so connecting fails quickly.
  OnlineParams p = params("http://127.0.0.1:1");
  p.id->NodeID = "abcd2345";
  ASSERT_TRUE(SaveAddress(data_.path(), "https://abcd2345.example.test/"));
  OnlineRun run(p);
  ASSERT_TRUE(waitFor([&] { return run.printed("Address:"); }, 10s)) << logs_.text();
  EXPECT_EQ(run.lines().front(), "Address:        https://abcd2345.example.test/");
  EXPECT_TRUE(logs_.contains("could not confirm the node's ID with the service"));
  EXPECT_EQ(p.id->NodeID, "abcd2345");
}

TEST_F(OnlineTest, ANodeWithoutAnIDStartsNothingUntilItRegisters) {
  OnlineParams p = params("http://127.0.0.1:1");
  std::atomic<int> background{0};
  p.background = [&](const ContextPtr&) { ++background; };
  OnlineRun run(p);
  ASSERT_TRUE(waitFor([&] { return logs_.contains("registration failed, will retry"); }, 5s));
  // Joining the thread first means that no line can be printed and no work started after the
  // checks below.
  run.stop();
  EXPECT_TRUE(run.lines().empty());
  EXPECT_EQ(background.load(), 0);
  EXPECT_FALSE(pathExists(data_.sub("address")));
}

TEST(PublishSupervisor, FollowsThePublishedAndDisplacedFiles) {
  TempDir data;
  LogCapture logs;
  std::atomic<int> starts{0}, running{0};
  auto online = [&](const ContextPtr& ctx) {
    ++starts;
    ++running;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is never true, so the wait lasts until the supervisor cancels ctx. running is
    // thus 1 while the node counts as online, and starts tells a restart from a run that went on.
    ctx->wait(cv, lk, [] { return false; });
    --running;
  };
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ASSERT_TRUE(SavePublished(data.path(), false));
  // Set up before the supervisor's thread, so that its first look at the file is counted.
  FileOpens reads(data.path(), "published");
  std::thread sup([&, ctx = ctx] { PublishSupervisor(ctx, data.path(), online, logs.log, 40ms); });

  ASSERT_TRUE(reads.waitMore(2));  // it has looked, and looked again
  EXPECT_EQ(starts.load(), 0);
  ASSERT_TRUE(SavePublished(data.path(), true));
  ASSERT_TRUE(waitFor([&] { return running.load() == 1; }, 2s));
  EXPECT_TRUE(logs.contains("published: going online"));
  ASSERT_TRUE(SavePublished(data.path(), false));
  ASSERT_TRUE(waitFor([&] { return running.load() == 0; }, 2s));
  EXPECT_TRUE(logs.contains("unpublished: going offline (local preview keeps working)"));
  ASSERT_TRUE(SavePublished(data.path(), true));
  ASSERT_TRUE(waitFor([&] { return starts.load() == 2 && running.load() == 1; }, 2s));

  // The marker stops it, with the warning once, whatever the published file says.
  ASSERT_TRUE(MarkDisplaced(data.path()));
  ASSERT_TRUE(waitFor([&] { return running.load() == 0; }, 2s));
  ASSERT_TRUE(reads.waitMore(3));  // several more looks while displaced
  EXPECT_EQ(logs.count("another copy of this node is running on another computer; staying offline here"), 1u);
  // The published file still says true, so without the marker a third start would have been due.
  EXPECT_EQ(starts.load(), 2);

  // Removing the marker is enough to go online again, as the published file was left at true.
  ASSERT_TRUE(ClearDisplaced(data.path()));
  ASSERT_TRUE(waitFor([&] { return running.load() == 1; }, 2s));
  cancel();
  sup.join();
  EXPECT_EQ(running.load(), 0);  // stopped and waited for on the way out
}

TEST_F(OnlineTest, StepsAsideOn4001AndRecordsIt) {
  OnlineParams p = params(double_->url());
  ASSERT_TRUE(Register(Context::background(), double_->url(), *p.id));
  // With the node published, it is the marker that has to keep it offline after the close.
  ASSERT_TRUE(SavePublished(data_.path(), true));
  auto id = p.id;
  int64_t since = double_->lastSeq();
  OnlineRun run(p);
  auto auth = double_->waitEvent("presence-auth", id->NodeID, since, 10s);
  ASSERT_TRUE(auth);
  double_->post("/test/close", {{"id", id->NodeID}, {"code", 4001}});
  ASSERT_TRUE(waitFor([&] { return logs_.contains("staying offline here"); }, 5s)) << logs_.text();
  auto marker = Displaced(data_.path());
  EXPECT_TRUE(marker.present);
  EXPECT_TRUE(marker.since.has_value());
  // The supervisor looks again and again and starts nothing.
  int64_t after = double_->lastSeq();
  FileOpens reads(data_.path(), "published");
  ASSERT_TRUE(reads.waitMore(3));
  // One start in all: the one from before the close. The event list is checked as well, by node ID
  // because the double serves the whole suite.
  EXPECT_EQ(logs_.count("published: going online"), 1u);
  for (auto& e : double_->events("presence-open", after)) EXPECT_NE(e["id"], id->NodeID);
}

}  // namespace
}  // namespace ambrel
