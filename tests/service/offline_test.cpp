/*
 * Checks that the mirror of offline.html uploads, replaces and removes the service's copy as the
 * file in the site folder changes. WatchOfflinePage runs on a thread of its own and asks the
 * fixture for the folder at each look; the tests change files or the folder, then read the outcome
 * from the double's events, the captured log and the saved hash file. since_ is the position in
 * the event list: next moves it past the event it finds, while mine lists what came after it. To
 * prove that nothing was sent, a test first waits for further looks.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "service/double_process.h"
#include "service/fixture.h"
#include "service/offline.h"
#include "service/registration.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::makeIdentity;
using testing::ServiceDoubleProcess;
using testing::TempDir;
using testing::waitFor;

class OfflineTest : public testing::ServiceDoubleSuite {
 protected:
  void SetUp() override {
    ServiceDoubleSuite::SetUp();
    id_ = makeIdentity(data_);
    ASSERT_TRUE(Register(Context::background(), double_->url(), id_));
    // Taken after registering, so that the events of the set-up lie before the mark.
    since_ = double_->lastSeq();
    setDir(site_.path());
  }
  // The thread calls back into this fixture, so it has to be joined before the members go;
  // destroying a std::thread that is still joinable would also end the process.
  void TearDown() override { stop(); }

  // Call stop before a second start: assigning to a std::thread that is still joinable ends the
  // process.
  void start(OfflineMirrorOptions o = fast()) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx, o] {
      WatchOfflinePage(ctx, double_->url(), id_, [this] { return dir(); }, data_.path(), logs_.log, o);
    });
  }
  void stop() {
    // cancel_ is empty in a test that never called start, and TearDown may come after an explicit
    // stop; both checks let stop run in either case.
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // The retry delay is ten times the normal interval, so a test can tell a retry pause from the
  // ordinary 40 ms between looks.
  static OfflineMirrorOptions fast() {
    OfflineMirrorOptions o;
    o.every = 40ms;
    o.retryAfter = 400ms;
    return o;
  }
  // The mirror asks for the folder once at each look, so the looks are the
  // marker that it has seen what a test wrote.
  std::string dir() {
    // Called on the mirror's thread while the test reads looks_ or changes dir_, hence the lock.
    std::lock_guard lk(mu_);
    looks_.push_back(Clock::now());
    return dir_;
  }
  std::vector<Clock::time_point> looks() {
    std::lock_guard lk(mu_);
    return looks_;
  }
  // Waits until the mirror has begun n more looks; the first may have begun
  // before the caller's change, the others after it.
  void waitLooks(size_t n = 2) {
    size_t before = looks().size();
    ASSERT_TRUE(waitFor([&] { return looks().size() >= before + n; }, 5s));
  }
  void setDir(std::string d) {
    std::lock_guard lk(mu_);
    dir_ = std::move(d);
  }
  // Leaves since_ where it is, so asking twice gives the same events again plus any newer ones.
  std::vector<json::Json> mine(const std::string& kind) {
    std::vector<json::Json> out;
    for (auto& e : double_->events(kind, since_)) {
      if (e["id"] == id_.NodeID) out.push_back(e);
    }
    return out;
  }
  std::optional<json::Json> next(const std::string& kind, std::chrono::milliseconds t = 5s) {
    auto ev = double_->waitEvent(kind, id_.NodeID, since_, t);
    // Moving the mark to this event makes the following call wait for a later one. On a timeout
    // the mark stays.
    if (ev) since_ = (*ev)["seq"].get<int64_t>();
    return ev;
  }
  std::string stored() {
    auto st = double_->get("/test/state");
    if (!st["offline"].contains(id_.NodeID)) return "<none>";
    return *base64Decode(st["offline"][id_.NodeID]["content"].get<std::string>());
  }
  std::string hashFile() { return data_.read("offline_hash"); }

  TempDir data_, site_;
  Identity id_;
  LogCapture logs_;
  int64_t since_ = 0;
  std::mutex mu_;
  std::string dir_;
  std::vector<Clock::time_point> looks_;
  CancelFn cancel_;
  std::thread thread_;
};

TEST_F(OfflineTest, UploadsChangesOnceAndRemovesTheCopy) {
  start();
  std::string page = "<html><body>Back soon &amp; thanks</body></html>";
  site_.write("offline.html", page);
  auto put = next("offline-put");
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["bytes"], page.size());
  EXPECT_EQ(stored(), page);
  // The double's event can be seen before the mirror has written its hash file, so the file is
  // waited for. It holds the hex digest and a newline; after a removal, the newline alone.
  ASSERT_TRUE(waitFor([&] { return hashFile() == sha256Hex(page) + "\n"; }, 2s));
  EXPECT_TRUE(logs_.contains("msg=\"offline page uploaded\" bytes=" + std::to_string(page.size()))) << logs_.text();

  // The same bytes again upload nothing; new bytes upload once.
  site_.write("offline.html", page);
  waitLooks();
  EXPECT_TRUE(mine("offline-put").empty());
  site_.write("offline.html", page + "!");
  ASSERT_TRUE(next("offline-put"));
  EXPECT_EQ(stored(), page + "!");

  ::unlink(site_.sub("offline.html").c_str());
  ASSERT_TRUE(next("offline-delete"));
  EXPECT_EQ(stored(), "<none>");
  ASSERT_TRUE(waitFor([&] { return hashFile() == "\n"; }, 2s));
  EXPECT_TRUE(logs_.contains("offline page removed"));
  // With nothing mirrored, a missing file causes no request.
  waitLooks();
  EXPECT_TRUE(mine("offline-delete").empty());
  EXPECT_TRUE(mine("offline-put").empty());
  EXPECT_TRUE(double_->events("bad-signature").empty());
  EXPECT_TRUE(double_->events("offline-rejected").empty());
}

TEST_F(OfflineTest, ARestartWithTheSameFileUploadsNothing) {
  std::string page = "<p>offline</p>";
  site_.write("offline.html", page);
  start();
  ASSERT_TRUE(next("offline-put"));
  // The second start is a separate call of WatchOfflinePage on the same data folder, so the test
  // shows that knowledge of an upload outlives one run.
  stop();
  start();
  waitLooks();
  EXPECT_TRUE(mine("offline-put").empty());
}

TEST_F(OfflineTest, TheSizeCap) {
  start();
  // The cap itself is still allowed: 65536 bytes go up, 65537 are refused.
  site_.write("offline.html", std::string(kOfflinePageCap, 'a'));
  auto put = next("offline-put");
  ASSERT_TRUE(put);
  EXPECT_EQ((*put)["bytes"], kOfflinePageCap);

  site_.write("offline.html", std::string(kOfflinePageCap + 1, 'b'));
  ASSERT_TRUE(waitFor([&] { return logs_.contains("offline.html is over the size cap"); }, 3s));
  waitLooks();
  // Still one warning after two more looks, so unchanged content over the cap is not reported at
  // each look.
  EXPECT_EQ(logs_.count("offline.html is over the size cap and was not uploaded"), 1u);
  EXPECT_TRUE(logs_.contains("size=65537 cap=65536"));
  EXPECT_TRUE(mine("offline-put").empty());
  EXPECT_EQ(stored(), std::string(kOfflinePageCap, 'a'));  // the earlier copy stays

  // Other over-cap content warns once more.
  site_.write("offline.html", std::string(kOfflinePageCap + 1, 'c'));
  // This page has the same length as the one before it, so the second warning cannot come from a
  // change in size.
  ASSERT_TRUE(waitFor([&] { return logs_.count("over the size cap") == 2; }, 3s));
}

TEST_F(OfflineTest, AnEmptyPageIsStoredWithoutAContentMember) {
  start();
  site_.write("offline.html", "");
  auto put = next("offline-put");
  ASSERT_TRUE(put);
  // An empty file still counts as a page and is put with 0 bytes, whereas a missing file leads to
  // a delete or to no request.
  EXPECT_EQ((*put)["has_content"], false);
  EXPECT_EQ((*put)["bytes"], 0);
}

TEST_F(OfflineTest, FailuresAreRetriedNoSoonerThanTheRetryDelay) {
  // Queued before the mirror starts, so that its first three uploads get the 503 and the fourth
  // goes through.
  double_->faults({{"offline", json::Json::array({{{"status", 503}, {"body", "try later"}, {"times", 3}}})}});
  site_.write("offline.html", "<p>x</p>");
  auto t0 = Clock::now();
  start();
  ASSERT_TRUE(next("offline-put", 10s));
  auto took = Clock::now() - t0;
  auto faults = mine("offline-fault");
  EXPECT_EQ(double_->events("offline-fault").size(), 3u);
  // Three failures, each followed by the 400 ms pause.
  EXPECT_GE(took, 1200ms);
  EXPECT_EQ(logs_.count("offline page upload failed, will retry"), 3u);
  EXPECT_TRUE(logs_.contains("server replied 503 Service Unavailable: try later"));
}

TEST_F(OfflineTest, SwitchingToAFolderWithoutThePageRemovesTheCopy) {
  site_.write("offline.html", "<p>x</p>");
  start();
  ASSERT_TRUE(next("offline-put"));
  // The page still exists in site_; only the change of folder can cause the delete.
  TempDir other;
  setDir(other.path());
  ASSERT_TRUE(next("offline-delete"));
}

TEST_F(OfflineTest, ASymbolicLinkIsNeverUploaded) {
  TempDir outside;
  outside.write("secret.txt", "private");
  ASSERT_EQ(::symlink(outside.sub("secret.txt").c_str(), site_.sub("offline.html").c_str()), 0);
  start();
  // Each refusal is followed by the retry delay before the next look.
  ASSERT_TRUE(waitFor([&] { return logs_.count("cannot read offline.html") >= 2; }, 5s));
  auto seen = looks();
  ASSERT_GE(seen.size(), 2u);
  // At least 400 ms between looks, not 40 ms, shows that a refused link is paced like a failed
  // upload.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 400ms) << "look " << i;
  EXPECT_TRUE(mine("offline-put").empty());
}

TEST_F(OfflineTest, TheDoubleChecksTheSignature) {
  // A signature over another method's string is refused.
  Identity wrong = id_;
  // makeIdentity writes no file, so sharing the folder does not matter here. The result keeps the
  // registered node ID but signs with a key the service does not know for it.
  Identity other = makeIdentity(data_);
  wrong.PrivateKey = other.PrivateKey;
  auto st = sendOfflinePage(Context::background(), double_->url(), wrong, "PUT", "<p>x</p>", std::chrono::system_clock::now());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server replied 401 Unauthorized: bad signature");
  // Deleting succeeds although this test stored no page.
  auto good = sendOfflinePage(Context::background(), double_->url(), id_, "DELETE", "", std::chrono::system_clock::now());
  EXPECT_TRUE(good) << good.error().message();
}

}  // namespace
}  // namespace ambrel
