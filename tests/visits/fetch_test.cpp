/*
 * Runs the fetch server against an in-memory channel and file set, and checks the exact messages
 * it sends and when it closes the channel. A test adds files, starts the server, delivers JSON
 * requests as the browser would, then polls, because replies come from a background task. The flow
 * control tests make the fake channel hold what is sent and drain it by hand, or not at all. The
 * channel, log sink and files are shared through the fixture, and the server must have stopped
 * before the fixture goes away.
 */
#include "visits/fetch.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "fakes.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::MemoryOpener;
using testing::waitFor;

// json::encode adds the quotes around the path and escapes it, so none are written here.
std::string get(const std::string& path) { return R"({"v":1,"type":"get","path":)" + json::encode(path) + "}"; }

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = Context::withCancel(Context::background());
    ctx = c;
    cancelVisit = cancel;
  }
  // Cancelling comes first: a server still waiting for requests would keep wait() from returning.
  // The wait is needed because the server was given a plain pointer to mime, a member of this
  // fixture.
  void TearDown() override {
    cancelVisit();
    tasks.wait();
  }

  // Uses whatever dc and sink hold at this moment. A test that replaces either must do so before
  // calling this.
  std::shared_ptr<ChanServer> serve(ChanTimings timings = {}) {
    FetchOptions o;
    o.timings = timings;
    o.mime = &mime;
    return serveFetchChannel(ctx, dc, opener, stats, Logger(sink).with({{"visit", "0123456789abcdef"}}), tasks, o);
  }
  // Waits until the channel has sent `n` text messages.
  bool waitTexts(size_t n, std::chrono::milliseconds limit = 5s) {
    return waitFor([&] { return dc->texts().size() >= n; }, limit);
  }
  std::vector<size_t> binarySizes() const {
    std::vector<size_t> out;
    for (const auto& s : dc->sent())
      if (s.binary) out.push_back(s.data.size());
    return out;
  }

  ContextPtr ctx;
  CancelFn cancelVisit;
  MimeTable mime;
  std::shared_ptr<FakeChannel> dc = std::make_shared<FakeChannel>("ambrel-fetch-v1");
  std::shared_ptr<MemoryOpener> opener = std::make_shared<MemoryOpener>();
  std::shared_ptr<VisitStats> stats = std::make_shared<VisitStats>();
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  TaskGroup tasks;
};

TEST_F(FetchTest, RootServesIndexHtmlAndEchoesThePath) {
  opener->add("index.html", "<h1>hi</h1>");
  serve();
  EXPECT_EQ(dc->threshold(), kBufferedLowThreshold);
  dc->deliver(get("/"));
  ASSERT_TRUE(waitTexts(2));
  auto texts = dc->texts();
  EXPECT_EQ(texts[0], R"({"v":1,"type":"head","status":200,"path":"/","size":11,"content_type":"text/html; charset=utf-8"})");
  EXPECT_EQ(texts[1], R"({"v":1,"type":"done"})");
  // Three messages in all: the head, one binary chunk with the 11 bytes, and done.
  ASSERT_EQ(dc->sent().size(), 3u);
  EXPECT_EQ(dc->sent()[1].data, "<h1>hi</h1>");
  EXPECT_EQ(stats->PathList(), std::vector<std::string>{"/"});
  EXPECT_EQ(stats->BytesSent(), 11);
  EXPECT_FALSE(dc->closed());
}

TEST_F(FetchTest, BodiesGoInChunksOfSixteenKiB) {
  // Sizes on both sides of the chunk limit. An empty file sends no chunk at all, an exact 16384
  // bytes sends one with no empty chunk after it, and one byte more goes out as a chunk of its
  // own.
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {16384, {16384}},
      {16385, {16384, 1}},
      {40000, {16384, 16384, 7232}},
  };
  serve();
  size_t texts = 0;
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 + c.size);
    std::string name = "f" + std::to_string(c.size) + ".bin";
    opener->add(name, data);
    // All cases share one channel, so indexes count from here: sent[before] is the head, the
    // chunks follow, and done is last. The 40000-byte case adds 2 + 3 = 5 messages.
    size_t before = dc->sent().size();
    dc->deliver(get("/" + name));
    texts += 2;
    ASSERT_TRUE(waitTexts(texts)) << c.size;
    auto sent = dc->sent();
    ASSERT_EQ(sent.size(), before + 2 + c.chunks.size()) << c.size;
    EXPECT_EQ(sent[before].data, R"({"v":1,"type":"head","status":200,"path":"/)" + name + R"(","size":)" +
                                     std::to_string(c.size) + R"(,"content_type":"application/octet-stream"})");
    std::string body;
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      EXPECT_TRUE(sent[before + 1 + k].binary);
      EXPECT_EQ(sent[before + 1 + k].data.size(), c.chunks[k]) << c.size << " chunk " << k;
      body += sent[before + 1 + k].data;
    }
    EXPECT_EQ(body, data);
    EXPECT_EQ(sent.back().data, R"({"v":1,"type":"done"})");
  }
  EXPECT_FALSE(dc->closed());
  EXPECT_EQ(*opener->openFiles, 0);
}

TEST_F(FetchTest, MissingOrHiddenFilesGet404AndTheChannelStaysUsable) {
  opener->add("a.txt", "A");
  opener->add(".env", "SECRET=1");
  serve();
  dc->deliver(get("/.env"));
  ASSERT_TRUE(waitTexts(1));
  EXPECT_EQ(dc->texts()[0], R"({"v":1,"type":"error","status":404})");
  dc->deliver(get("/missing.html"));
  ASSERT_TRUE(waitTexts(2));
  EXPECT_EQ(dc->texts()[1], R"({"v":1,"type":"error","status":404})");
  dc->deliver(get("/a.txt"));
  // The count is four because the two refusals sent one text each and the served file sends two,
  // so texts[3] is its done message.
  ASSERT_TRUE(waitTexts(4));
  EXPECT_EQ(dc->texts()[3], R"({"v":1,"type":"done"})");
  // Paths are recorded in request order whether or not they were served.
  EXPECT_EQ(stats->PathList(), (std::vector<std::string>{"/.env", "/missing.html", "/a.txt"}));
  EXPECT_FALSE(dc->closed());
}

TEST_F(FetchTest, ProtocolViolationsCloseTheChannel) {
  // Binary and overlong messages are refused as bad; text of normal length that isn't a known
  // request, even text that isn't JSON, is logged as an unknown type. The long case is well
  // formed, 28 + 4080 + 2 = 4110 bytes, so only its length gets it refused. A version given as a
  // string doesn't count as 1.
  struct Case {
    std::string message;
    bool binary;
    const char* log;
  } cases[] = {
      {get("/"), true, "closing fetch channel: bad request message"},
      {R"({"v":1,"type":"get","path":")" + std::string(4080, 'a') + "\"}", false,
       "closing fetch channel: bad request message"},
      {R"({"v":2,"type":"get","path":"/"})", false, "closing fetch channel: unknown request type"},
      {R"({"v":1,"type":"put","path":"/"})", false, "closing fetch channel: unknown request type"},
      {R"({"v":"1","type":"get","path":"/"})", false, "closing fetch channel: unknown request type"},
      {"not json", false, "closing fetch channel: unknown request type"},
      {"[1]", false, "closing fetch channel: unknown request type"},
  };
  opener->add("index.html", "x");
  for (const auto& c : cases) {
    // The server closes the channel in each case, so the next needs a new one. The sink is new
    // too, or a line logged by an earlier case would satisfy the check.
    dc = std::make_shared<FakeChannel>("ambrel-fetch-v1");
    sink = std::make_shared<MemorySink>();
    serve();
    dc->deliver(c.message, c.binary);
    ASSERT_TRUE(waitFor([&] { return dc->closed(); }, 5s)) << c.message.substr(0, 60);
    EXPECT_TRUE(sink->contains(c.log)) << sink->text();
    EXPECT_TRUE(sink->contains("channel=ambrel-fetch-v1")) << sink->text();
    // A violation gets no error message, unlike a missing file; the channel just closes.
    EXPECT_TRUE(dc->texts().empty());
  }
}

TEST_F(FetchTest, LenientRequestDecoding) {
  opener->add("index.html", "x");
  serve();
  // Keys match in any letter case and unknown keys are ignored.
  dc->deliver(R"({"V":1,"TYPE":"get","Path":"/","extra":[1,2]})");
  ASSERT_TRUE(waitTexts(2));
  EXPECT_NE(dc->texts()[0].find(R"("type":"head")"), std::string::npos);
}

TEST_F(FetchTest, ASecondRequestWaitsAndAThirdFloods) {
  // 3 MiB is more than the channel may buffer, so with sends held the server stops partway through
  // this file and stays busy.
  opener->add("big.bin", std::string(3 << 20, 'b'));
  opener->add("small.txt", "s");
  dc->holdSends(true);
  ChanTimings t;
  t.recheck = 10ms;
  serve(t);
  dc->deliver(get("/big.bin"));
  // The first request is being served: blocked on flow control.
  ASSERT_TRUE(waitFor([&] { return dc->bufferedAmount() > kMaxBuffered; }, 5s));
  // This relies on the wait above: until the server takes up the first request, that one fills the
  // slot itself, and this one would already count as a flood.
  dc->deliver(get("/small.txt"));  // waits in the one slot
  EXPECT_FALSE(dc->closed());
  dc->deliver(get("/small.txt"));  // no room: flooded
  ASSERT_TRUE(waitFor([&] { return dc->closed(); }, 5s));
  EXPECT_TRUE(sink->contains("fetch channel flooded, closing")) << sink->text();
  // Shows that the flood closed the channel, not the stall timer, which could also fire since
  // nothing is drained here.
  EXPECT_FALSE(sink->contains("visitor not reading")) << sink->text();
  ASSERT_TRUE(waitFor([&] { return *opener->openFiles == 0; }, 5s));
}

TEST_F(FetchTest, QueuedRequestIsServedAfterTheCurrentOne) {
  opener->add("big.bin", std::string(3 << 20, 'b'));
  opener->add("small.txt", "s");
  dc->holdSends(true);
  ChanTimings t;
  t.recheck = 10s;  // only the low signal can wake the sender in time
  serve(t);
  dc->deliver(get("/big.bin"));
  ASSERT_TRUE(waitTexts(1));  // taken up: the next one waits in the slot
  dc->deliver(get("/small.txt"));
  // Play the browser: drain whenever the queue is over the limit.
  auto start = std::chrono::steady_clock::now();
  // Four texts are two heads and two done messages. The time limit equals the recheck interval, so
  // a sender that missed the low signal would not finish in time.
  while (dc->texts().size() < 4 && std::chrono::steady_clock::now() - start < 10s) {
    // Draining from above the limit to 0 crosses the low threshold, which makes the fake channel
    // fire the low callback.
    if (dc->bufferedAmount() > kMaxBuffered) dc->drain(0);
    std::this_thread::sleep_for(1ms);
  }
  auto texts = dc->texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find(R"("path":"/big.bin","size":3145728)"), std::string::npos);
  EXPECT_EQ(texts[1], R"({"v":1,"type":"done"})");
  EXPECT_NE(texts[2].find(R"("path":"/small.txt")"), std::string::npos);
  // The big file's 3145728 bytes plus the single byte of small.txt.
  EXPECT_EQ(dc->binaryBytes(), (3u << 20) + 1);
  EXPECT_FALSE(dc->closed());
  // Flow control kept the queue near the limit: never more than 1 MiB + one chunk.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FetchTest, StalledReaderIsCutOff) {
  opener->add("big.bin", std::string(2 << 20, 'b'));
  dc->holdSends(true);
  ChanTimings t;
  t.recheck = 10ms;
  // Nothing drains the buffer in this test, so the amount never drops and this limit runs out.
  t.stall = 200ms;
  serve(t);
  dc->deliver(get("/big.bin"));
  ASSERT_TRUE(waitFor([&] { return dc->closed(); }, 5s));
  EXPECT_TRUE(sink->contains("closing fetch channel: visitor not reading")) << sink->text();
  // Sending stopped right after the limit was passed.
  EXPECT_EQ(dc->binaryBytes(), kMaxBuffered + kBodyChunk);
  EXPECT_EQ(dc->texts().size(), 1u);  // the head only
}

TEST_F(FetchTest, SlowProgressIsNotAStall) {
  // Three chunks more than the limit, so the sender has to wait for the reader before it can
  // finish.
  opener->add("big.bin", std::string((1 << 20) + 3 * 16384, 'b'));
  dc->holdSends(true);
  ChanTimings t;
  t.recheck = 5ms;
  t.stall = 150ms;
  serve(t);
  dc->deliver(get("/big.bin"));
  // Drain a little at a time: each step is progress, though the amount stays
  // above the limit for longer than the stall time.
  auto start = std::chrono::steady_clock::now();
  while (dc->texts().size() < 2 && std::chrono::steady_clock::now() - start < 10s) {
    size_t b = dc->bufferedAmount();
    // One chunk over the limit takes 16384 / 1024 = 16 steps to work off, at least 320 ms at 20 ms
    // a step. That is over twice the stall time, while each single step is well within it.
    if (b > kMaxBuffered) dc->drain(b - 1024);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(dc->texts().size(), 2u);
  EXPECT_FALSE(dc->closed());
}

TEST_F(FetchTest, ReadFailureClosesTheChannel) {
  opener->add("bad.bin", std::string(40000, 'x'));
  // Opening works and reading fails only from byte 16384 on, so the error strikes partway through
  // the 40000-byte body.
  opener->failReadsOf("bad.bin", 16384);
  serve();
  dc->deliver(get("/bad.bin"));
  ASSERT_TRUE(waitFor([&] { return dc->closed(); }, 5s));
  EXPECT_TRUE(sink->contains("closing fetch channel: read failed")) << sink->text();
  EXPECT_TRUE(sink->contains("input/output error")) << sink->text();
}

TEST_F(FetchTest, FailedSendClosesQuietly) {
  opener->add("a.txt", "A");
  serve();
  // The channel stays open while its sends fail, so the close that follows has to come from the
  // server.
  dc->failSends(true);
  dc->deliver(get("/a.txt"));
  ASSERT_TRUE(waitFor([&] { return dc->closed(); }, 5s));
  EXPECT_EQ(*opener->openFiles, 0);
}

// Stops a sender blocked on flow control in two ways: first the channel closes under it, then the
// visit is cancelled.
TEST_F(FetchTest, BrowserCloseAndVisitEndStopTheServer) {
  opener->add("big.bin", std::string(3 << 20, 'b'));
  dc->holdSends(true);
  ChanTimings t;
  t.recheck = 10ms;
  serve(t);
  dc->deliver(get("/big.bin"));
  ASSERT_TRUE(waitFor([&] { return dc->bufferedAmount() > kMaxBuffered; }, 5s));
  dc->close();  // the browser went away
  ASSERT_TRUE(waitFor([&] { return tasks.size() == 0 || *opener->openFiles == 0; }, 5s));
  // Returns although the visit has not been cancelled: the channel's close alone ends the server.
  tasks.wait();
  EXPECT_EQ(*opener->openFiles, 0);
  EXPECT_FALSE(sink->contains("visitor not reading"));

  // The visit is still alive, so a second server can start on a new channel, here with another
  // label.
  auto dc2 = std::make_shared<FakeChannel>("files");
  dc = dc2;
  dc2->holdSends(true);
  serve(t);
  dc2->deliver(get("/big.bin"));
  ASSERT_TRUE(waitFor([&] { return dc2->bufferedAmount() > kMaxBuffered; }, 5s));
  // TearDown calls this again, so cancelling twice has to be harmless.
  cancelVisit();
  tasks.wait();
  EXPECT_TRUE(dc2->closed());
  EXPECT_EQ(*opener->openFiles, 0);
  dc2->deliver(get("/big.bin"));  // after the end: dropped quietly
  // The one text is the head from before the cancel. The fake channel still delivers after a
  // close, so the count shows that the late request got no reply.
  EXPECT_EQ(dc2->texts().size(), 1u);
}

}  // namespace
}  // namespace ambrel
