/*
 * Drives the node's side of the visitor message channel through a fake data channel and checks the
 * frames it answers with, the files on disk and the inbox's state. Tests connect a channel, send
 * hello, form and messages as JSON text, then attachment bytes as binary chunks. A serving task
 * handles frames on its own, so the helpers wait until it has settled before a test looks at the
 * result. Later tests replace the channel's clock to reach idle, stall and rate limits without
 * real waiting.
 */
#include "inbox/message_channel.h"

#include <dirent.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "fixture.h"
#include "inbox/frames.h"
#include "visits/fakes.h"
#include "zip_maker.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::FakeChannel;
using testing::InboxFixture;

// The length 8 is given for the signature, and the filler brings the whole to 1208 bytes. That
// fits in one chunk, so sending this file takes a single binary frame.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(1200, '\x01');

class MessageChannel : public InboxFixture {
 protected:
  void SetUp() override {
    InboxFixture::SetUp();
    inbox->setOwnerName([] { return std::string("Ann's Bakery"); });
  }
  // Cancelling comes first because it is what ends channels that are still open; the wait then
  // keeps serving tasks from outliving the fixture members they use.
  void TearDown() override {
    cancel();
    tasks.wait();
  }

  // Serves a new fake channel from the given visitor address. The stall limit and options are
  // copied at this moment, so a test has to change them before it connects.
  std::shared_ptr<FakeChannel> connect(const std::string& ip = "198.51.100.7") {
    auto dc = std::make_shared<FakeChannel>(kMessageLabel);
    MessageChannelOptions o = options;
    o.stall = stall;
    auto h = serveMessageChannel(ctx, dc, inbox, [ip] { return ip; }, Logger(sink), tasks, o);
    // The map is also read by visitor threads in the test with many visitors, hence the lock.
    std::lock_guard lock(handlesMu);
    handles[dc.get()] = h;
    return dc;
  }
  // Throws if the channel was not made by connect(), since at() finds no entry for it.
  std::shared_ptr<ambrel::MessageChannel> handle(const FakeChannel& dc) {
    std::lock_guard lock(handlesMu);
    return handles.at(&dc);
  }
  // Delivers as the browser does, then waits until the channel's serving
  // task has handled everything queued.
  void deliver(FakeChannel& dc, const std::string& s, bool binary) {
    dc.deliver(s, binary);
    std::shared_ptr<ambrel::MessageChannel> h;
    {
      std::lock_guard lock(handlesMu);
      if (auto it = handles.find(&dc); it != handles.end()) h = it->second;
    }
    // The wait runs after the lock is released, so one slow channel does not hold up threads that
    // deliver to others. A channel without a handle is not waited for.
    if (h) ASSERT_TRUE(testing::waitFor([&] { return h->settled(); }, 10s));
  }
  void text(FakeChannel& dc, const std::string& s) { deliver(dc, s, false); }
  void bytes(FakeChannel& dc, const std::string& s) { deliver(dc, s, true); }
  // Waits for the serving task to finish, which is later than the channel being closed; slots and
  // registrations are checked after this.
  void waitEnded(const FakeChannel& dc) {
    auto h = handle(dc);
    ASSERT_TRUE(testing::waitFor([&] { return h->ended(); }, 10s));
  }
  // Decodes the texts the node has sent so far, oldest first. A text that does not decode has no
  // value to dereference, so this suits tests that expect well-formed frames.
  static std::vector<NodeFrame> frames(const FakeChannel& dc) {
    std::vector<NodeFrame> out;
    for (const auto& t : dc.texts()) out.push_back(*decodeNodeFrame(t));
    return out;
  }
  // Needs at least one frame sent already, because back() on an empty vector is undefined.
  static NodeFrame last(const FakeChannel& dc) { return frames(dc).back(); }
  // hello, form and ready.
  std::shared_ptr<FakeChannel> greeted(const std::string& ip = "198.51.100.7") {
    auto dc = connect(ip);
    text(*dc, R"({"v":1,"type":"hello"})");
    text(*dc, R"({"v":1,"type":"form","name":"Ann","email":"ann@example.com"})");
    EXPECT_EQ(last(*dc).type, "ready");
    return dc;
  }
  // Sends bytes in chunks of at most 16 KiB.
  void sendFile(FakeChannel& dc, const std::string& data) {
    // A file of 41208 bytes goes out as 16384, 16384 and 8440. Empty data sends no frame at all.
    for (size_t i = 0; i < data.size(); i += kMaxChunkBytes) bytes(dc, data.substr(i, kMaxChunkBytes));
  }
  // Lists what is left of unfinished transfers. Names that begin with a dot count too, apart from
  // the two directory entries, and a folder that does not exist yet gives an empty list.
  std::vector<std::string> incoming() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir((dir() + "/.incoming").c_str())) {
      while (auto* e = ::readdir(d))
        if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) out.push_back(e->d_name);
      ::closedir(d);
    }
    std::erase_if(out, [](const std::string& n) { return n == "." || n == ".."; });
    return out;
  }

  // Long enough by default that a slow test run is not taken for a stalled transfer.
  std::chrono::steady_clock::duration stall = 60s;
  MessageChannelOptions options;
  std::mutex handlesMu;
  // Keyed by the channel's address and guarded by handlesMu.
  std::map<const FakeChannel*, std::shared_ptr<ambrel::MessageChannel>> handles;
  ContextPtr ctx;
  CancelFn cancel;
  TaskGroup tasks;

 public:
  // The context is made here, before SetUp, so that it exists for every connect() and can be
  // cancelled in TearDown.
  MessageChannel() { std::tie(ctx, cancel) = Context::withCancel(Context::background()); }
};

TEST_F(MessageChannel, ANewVisitorWritesAndGetsAToken) {
  auto dc = connect();
  text(*dc, R"({"v":1,"type":"hello"})");
  auto w = last(*dc);
  EXPECT_EQ(w.type, "welcome");
  EXPECT_EQ(w.owner, "Ann's Bakery");
  EXPECT_TRUE(w.needForm);
  // A message before the form is refused under its own id, and the channel stays usable: the form
  // that follows is accepted.
  text(*dc, R"({"v":1,"type":"msg","id":"m1","text":"too early"})");
  EXPECT_EQ(last(*dc).type, "refused");
  EXPECT_EQ(last(*dc).code, "form");
  EXPECT_EQ(last(*dc).id, "m1");
  text(*dc, R"({"v":1,"type":"form","name":" Ann ","email":"ann@example.com"})");
  EXPECT_EQ(last(*dc).type, "ready");
  text(*dc, R"({"v":1,"type":"msg","id":"m2","text":"Hello there"})");
  auto stored = last(*dc);
  EXPECT_EQ(stored.type, "stored");
  EXPECT_EQ(stored.id, "m2");
  // The first stored message starts the conversation and brings its token of 32 characters. Later
  // answers leave the token empty, as the check on m3 shows.
  EXPECT_EQ(stored.token.size(), 32u);
  text(*dc, R"({"v":1,"type":"msg","id":"m3","text":"Second"})");
  EXPECT_EQ(last(*dc).type, "stored");
  EXPECT_EQ(last(*dc).token, "");
  auto list = inbox->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Ann");
  // m2 and m3 count; the refused m1 was never stored.
  EXPECT_EQ(list[0].unread, 2);
  EXPECT_TRUE(list[0].here);
  EXPECT_FALSE(dc->closed());
  // A form now would start a second conversation on an attached channel.
  text(*dc, R"({"v":1,"type":"form","name":"Bob","email":"bob@example.com"})");
  EXPECT_TRUE(dc->closed());
  EXPECT_TRUE(sink->contains("reason=\"form for an existing conversation\""));
  // The close is seen before its callbacks have run, and it is these that the visitor's presence
  // and the chat slot are checked after.
  ASSERT_TRUE(testing::waitFor([&] { return dc->closeRan(); }, 5s));
  EXPECT_FALSE(inbox->List()[0].here);
  EXPECT_EQ(inbox->openChats(), 0);
}

TEST_F(MessageChannel, AttachmentsLandByteExactUnderTheNodesNames) {
  auto dc = greeted();
  std::string notes = "line one\nline two\n";
  // 1208 + 40000 = 41208 bytes, so this file arrives in three chunks and has to be put together
  // again.
  std::string big = kPng + std::string(40000, '\x02');
  // The extension follows the content: the PNG declared as holiday.pdf is stored as holiday.png.
  // The second name decodes to C:\docs\notes, of which the last part is kept, and it gains .txt.
  text(*dc, R"({"v":1,"type":"msg","id":"m1","text":"two files","files":[{"name":"holiday.pdf","size":)" +
                std::to_string(big.size()) + R"(},{"name":"C:\\docs\\notes","size":)" + std::to_string(notes.size()) +
                "}]}");
  ASSERT_EQ(last(*dc).type, "send");
  sendFile(*dc, big);
  // Files are asked for one at a time. The first send answers the message, the second answers the
  // end of the first file, and stored comes after the last.
  EXPECT_EQ(last(*dc).type, "send");
  sendFile(*dc, notes);
  ASSERT_EQ(last(*dc).type, "stored") << last(*dc).reason;
  std::string ref = inbox->List()[0].ref;
  EXPECT_EQ(tmp.read("home/Ambrel/Inbox/" + ref + "/holiday.png"), big);
  EXPECT_EQ(tmp.read("home/Ambrel/Inbox/" + ref + "/notes.txt"), notes);
  auto d = inbox->Get(ref);
  EXPECT_EQ(d->messages[0].files.size(), 2u);
  // Finished files have been moved to the conversation folder, so nothing remains in the transfer
  // folder.
  EXPECT_TRUE(incoming().empty());
  // The same declared name again gets a number.
  text(*dc, R"({"v":1,"type":"msg","id":"m2","files":[{"name":"holiday.png","size":)" + std::to_string(kPng.size()) +
                "}]}");
  sendFile(*dc, kPng);
  ASSERT_EQ(last(*dc).type, "stored");
  // The new file gets a number before its extension and the earlier holiday.png is not
  // overwritten.
  EXPECT_TRUE(pathExists(dir() + "/" + ref + "/holiday (2).png"));
}

// Each case puts the bad file between two good ones, so the refusal has to undo a file already
// received and also swallow one still to come.
TEST_F(MessageChannel, RefusedFilesAreDiscardedAndTheChannelGoesOn) {
  const std::string exe = "MZ\x90" + std::string(2000, '\0');
  struct Case {
    const char* what;
    std::string name;
    std::string data;
    std::string reasonEnd;
  } cases[] = {
      {"a program named .jpg", "cat.jpg", exe, "cat.jpg can't be sent. Images, PDF, Word, Excel, PowerPoint, plain "
                                               "text and zip files are fine (no macros or programs)."},
      {"a macro document", "report.docx",
       testing::makeZip({{"[Content_Types].xml",
                          testing::officeTypes("application/vnd.ms-word.document.macroEnabled.main+xml")}}),
       "report.docx can't be sent. Images, PDF, Word, Excel, PowerPoint, plain text and zip files are fine (no "
       "macros or programs)."},
      {"a zip with a program", "photos.zip", testing::makeZip({{"a.jpg", "x"}, {"run.exe", "MZ"}}),
       "photos.zip can't be sent: it contains programs, scripts or other archives."},
      {"text with a NUL after the first bytes", "notes.txt", std::string(600, 'a') + std::string(1, '\0'),
       "notes.txt can't be sent. Images, PDF, Word, Excel, PowerPoint, plain text and zip files are fine (no "
       "macros or programs)."},
  };
  for (const auto& c : cases) {
    auto dc = greeted();
    text(*dc, R"({"v":1,"type":"msg","id":"m1","text":"see","files":[{"name":"ok.png","size":)" +
                  std::to_string(kPng.size()) + R"(},{"name":")" + c.name + R"(","size":)" +
                  std::to_string(c.data.size()) + R"(},{"name":"after.png","size":)" + std::to_string(kPng.size()) +
                  "}]}");
    ASSERT_EQ(last(*dc).type, "send") << c.what;
    sendFile(*dc, kPng);
    // Taken after the first file was accepted and the second asked for, so f[before] is the first
    // answer to the bad file.
    size_t before = dc->texts().size();
    sendFile(*dc, c.data);
    auto f = frames(*dc);
    ASSERT_GT(f.size(), before) << c.what;
    EXPECT_EQ(f[before].type, "refused") << c.what;
    EXPECT_EQ(f[before].code, "type") << c.what;
    EXPECT_EQ(f[before].reason, c.reasonEnd) << c.what;
    EXPECT_EQ(f.size(), before + 1) << c.what;  // one refusal, however many chunks followed
    sendFile(*dc, kPng);                        // the rest is discarded
    EXPECT_FALSE(dc->closed()) << c.what;
    // The good first file is gone as well, and the text was not stored: a message with a refused
    // file is dropped as a whole.
    EXPECT_TRUE(incoming().empty()) << c.what;
    EXPECT_TRUE(inbox->List().empty()) << c.what;
    // Shows that the discarded bytes left the channel ready for a new message.
    text(*dc, R"({"v":1,"type":"msg","id":"m2","text":"just text"})");
    EXPECT_EQ(last(*dc).type, "stored") << c.what;
    // Empties the inbox, because the next case checks that its refused message left no
    // conversation.
    for (const auto& conv : inbox->List()) ASSERT_TRUE(inbox->Delete(conv.ref, true));
    dc->close();
  }
}

TEST_F(MessageChannel, AProgramIsRefusedAsSoonAsItsFirstBytesArrive) {
  auto dc = greeted();
  // 2 + 100000 bytes match the declared 100002, so the size gives no other cause for refusal.
  std::string exe = "MZ" + std::string(100000, '\0');
  text(*dc, R"({"v":1,"type":"msg","id":"m1","files":[{"name":"x.jpg","size":100002}]})");
  // The first 512 bytes are enough to tell a program by its content, long before the declared size
  // has arrived.
  bytes(*dc, exe.substr(0, 512));
  EXPECT_EQ(last(*dc).type, "refused");
  EXPECT_TRUE(incoming().empty());
  // Text in the middle of discarding drops the rest and is handled.
  text(*dc, R"({"v":1,"type":"msg","id":"m2","text":"never mind"})");
  // This differs from text in the middle of an attachment that is still being accepted, which
  // closes the channel.
  EXPECT_EQ(last(*dc).type, "stored");
}

// Runs each sequence of frames on a fresh channel and expects the logged reason to name the rule
// that was broken. In the overrun case 600 + 600 = 1200 bytes pass the declared 1000, while the
// first 600 alone are accepted. The 16385-byte chunk is one byte over the limit.
TEST_F(MessageChannel, ProtocolViolationsCloseTheChannel) {
  const std::string form = R"({"v":1,"type":"form","name":"Ann","email":"ann@example.com"})";
  const std::string hello = R"({"v":1,"type":"hello"})";
  const std::string oneFile = R"({"v":1,"type":"msg","id":"m","files":[{"name":"a.txt","size":1000}]})";
  struct Step {
    std::string data;
    bool binary = false;
  };
  struct Case {
    std::vector<Step> steps;
    std::string reason;
  } cases[] = {
      {{{R"({"v":1,"type":"msg","id":"m","text":"x"})"}}, "expected hello"},
      {{{R"({"v":1,"type":"hello","token":")" + std::string(31, 'a') + "\"}"}}, "malformed frame"},
      {{{R"({"v":1,"type":"hello","token":")" + std::string(32, 'A') + "\"}"}}, "malformed frame"},
      {{{hello}, {hello}}, "second hello"},
      {{{hello}, {"abc", true}}, "binary frame without a message"},
      {{{hello}, {form}, {oneFile}, {std::string(600, 'a'), true}, {std::string(600, 'a'), true}},
       "more bytes than declared"},
      {{{hello}, {form}, {oneFile}, {std::string(600, 'a'), true}, {hello}}, "text frame in the middle of an attachment"},
      {{{hello}, {form}, {oneFile}, {"", true}}, "bad chunk size"},
      {{{hello}, {form}, {oneFile}, {std::string(16385, 'a'), true}}, "bad chunk size"},
      {{{hello}, {R"({"v":1,"type":"msg","id":"m","text":" "})"}}, "malformed frame"},
      {{{hello}, {"not json"}}, "malformed frame"},
  };
  for (const auto& c : cases) {
    // A new sink for each case, set before connect() hands it to the logger, keeps a reason logged
    // by an earlier case from satisfying this one.
    sink = std::make_shared<MemorySink>();
    auto dc = connect();
    for (const auto& s : c.steps) {
      if (dc->closed()) break;
      deliver(*dc, s.data, s.binary);
    }
    EXPECT_TRUE(dc->closed()) << c.reason;
    // The transfer folder and slot count are checked after the close callbacks have run, since
    // closed() can be true before that.
    ASSERT_TRUE(testing::waitFor([&] { return dc->closeRan(); }, 5s));
    EXPECT_TRUE(sink->contains("msg=\"closing message channel\" channel=ambrel-message-v1 reason=\"" + c.reason + "\""))
        << c.reason << "\n" << sink->text();
    EXPECT_TRUE(incoming().empty()) << c.reason;
    EXPECT_EQ(inbox->openChats(), 0) << c.reason;
    // Frames after the close are ignored.
    size_t n = dc->texts().size();
    // Delivered directly, without the helper's wait, and the number of answers must not grow.
    dc->deliver(hello);
    EXPECT_EQ(dc->texts().size(), n);
  }
  EXPECT_TRUE(inbox->List().empty());
}

TEST_F(MessageChannel, AStalledTransferClosesTheChannelAndLeavesNothing) {
  // Has to be set before greeted(), which copies it into the channel's options. This test runs on
  // the real clock.
  stall = 100ms;
  auto dc = greeted();
  text(*dc, R"({"v":1,"type":"msg","id":"m","files":[{"name":"a.txt","size":1000}]})");
  bytes(*dc, "partial");
  // Seven of the 1000 bytes have arrived, so a partial file exists and its removal below means
  // something.
  ASSERT_EQ(incoming().size(), 1u);
  ASSERT_TRUE(testing::waitFor([&] { return dc->closed(); }, 10s));
  // A free slot shows that the cleanup got this far; the closed channel alone would not.
  ASSERT_TRUE(testing::waitFor([&] { return inbox->openChats() == 0; }, 10s));
  EXPECT_TRUE(incoming().empty());
  EXPECT_TRUE(inbox->List().empty());
}

TEST_F(MessageChannel, TheVisitEndingClosesTheChannel) {
  auto dc = greeted();
  EXPECT_EQ(inbox->openChats(), 1);
  // The context stands for the visit, and cancelling it must close the channel and give back the
  // slot without any frame from the visitor.
  cancel();
  ASSERT_TRUE(testing::waitFor([&] { return dc->closed() && inbox->openChats() == 0; }, 10s));
}

TEST_F(MessageChannel, AReturningVisitorGetsHistoryAndLiveReplies) {
  auto [s, token] = newConversation();
  std::string ref = inbox->List()[0].ref;
  // 350 messages, written at once: the first from the visitor, then replies.
  auto rec = decodeRecord(tmp.read("home/Ambrel/Inbox/" + ref + "/conversation.json"));
  ASSERT_TRUE(rec);
  // One visitor message plus 349 replies make 350, with reply n at index n + 1.
  for (int i = 0; i < 349; i++)
    rec->messages.push_back({"o" + std::to_string(i), "owner", "r" + std::to_string(i), clock.now(), {}, false});
  // Written straight to the record on disk, which avoids 349 separate Reply calls.
  ASSERT_TRUE(writeFileAtomic(dir() + "/" + ref + "/conversation.json", encodeRecord(*rec), 0600));
  // Ends the session that started the conversation, so that being shown as connected later is due
  // to the new channel.
  inbox->endSession(s);
  auto dc = connect("192.0.2.44");
  text(*dc, R"({"v":1,"type":"hello","token":")" + token + "\"}");
  auto w = last(*dc);
  ASSERT_EQ(w.type, "welcome");
  EXPECT_FALSE(w.needForm);
  // History holds the newest 200 of the 350, indexes 150 to 349. Index 150 is reply 149, hence
  // r149 first and r348 last.
  ASSERT_EQ(w.history.size(), 200u);
  EXPECT_EQ(w.history.front().text, "r149");
  EXPECT_EQ(w.history.back().text, "r348");
  EXPECT_EQ(w.history.back().from, "owner");
  EXPECT_EQ(w.history.back().time.back(), 'Z');
  EXPECT_TRUE(inbox->List()[0].here);

  // The reply is already among the channel's texts when Reply returns, so no wait is needed here.
  ASSERT_TRUE(inbox->Reply(ref, "live answer"));
  auto r = last(*dc);
  ASSERT_EQ(r.type, "reply");
  EXPECT_EQ(r.text, "live answer");
  EXPECT_EQ(r.time, formatRFC3339UTC(clock.now()));
  // Acknowledging the id that came with the reply is what marks that message as seen in the
  // owner's record.
  text(*dc, R"({"v":1,"type":"ack","id":")" + r.id + "\"}");
  EXPECT_TRUE(inbox->Get(ref)->messages.back().seen);
  text(*dc, R"({"v":1,"type":"msg","id":"m9","text":"thanks"})");
  EXPECT_EQ(last(*dc).type, "stored");
  // A returning visitor keeps the token they came with and writes into the same conversation.
  EXPECT_EQ(last(*dc).token, "");
  EXPECT_EQ(inbox->List().size(), 1u);
  // A token that matches nothing asks for the form.
  auto other = connect();
  // Well formed but unknown, so the visitor is treated as new; a token of the wrong length or
  // letter case closes the channel instead.
  text(*other, R"({"v":1,"type":"hello","token":")" + std::string(32, 'b') + "\"}");
  EXPECT_TRUE(last(*other).needForm);
}

TEST_F(MessageChannel, TheNinthChatIsRefusedAndMayStillWrite) {
  std::vector<std::shared_ptr<FakeChannel>> open;
  // Hello alone takes a slot, so no form or message is needed to fill them all.
  for (int i = 0; i < kChatSlots; i++) {
    open.push_back(connect("198.51.100." + std::to_string(i)));
    text(*open.back(), R"({"v":1,"type":"hello"})");
  }
  auto ninth = connect("192.0.2.9");
  text(*ninth, R"({"v":1,"type":"hello"})");
  EXPECT_EQ(last(*ninth).type, "refused");
  EXPECT_EQ(last(*ninth).code, "limit");
  EXPECT_EQ(last(*ninth).reason, "Too many people are messaging right now. Try again in a few minutes.");
  EXPECT_FALSE(ninth->closed());
  EXPECT_EQ(inbox->openChats(), kChatSlots);

  // A refused hello leaves the channel greeted without a slot: another hello
  // is still a second one, and form and message go through their own checks.
  auto again = connect("192.0.2.10");
  text(*again, R"({"v":1,"type":"hello"})");
  EXPECT_EQ(last(*again).type, "refused");
  text(*again, R"({"v":1,"type":"hello"})");
  EXPECT_TRUE(again->closed());
  EXPECT_TRUE(sink->contains("reason=\"second hello\""));

  text(*ninth, R"({"v":1,"type":"msg","id":"m0","text":"before the form"})");
  EXPECT_EQ(last(*ninth).type, "refused");
  EXPECT_EQ(last(*ninth).code, "form");
  // Written while the channel is open: the block list applies to the next form without a new
  // connection.
  ASSERT_TRUE(writeFileAtomic(dir() + "/blocked.txt", "email ann@example.com\n", 0600));
  text(*ninth, R"({"v":1,"type":"form","name":"Ann","email":"ann@example.com"})");
  EXPECT_EQ(last(*ninth).type, "refused");
  EXPECT_EQ(last(*ninth).code, "blocked");
  // A refused form can be followed by another on the same channel.
  text(*ninth, R"({"v":1,"type":"form","name":"Nina","email":"nina@example.com"})");
  ASSERT_EQ(last(*ninth).type, "ready");
  text(*ninth, R"({"v":1,"type":"msg","id":"m1","text":"hello without a chat slot"})");
  auto stored = last(*ninth);
  ASSERT_EQ(stored.type, "stored");
  EXPECT_EQ(stored.token.size(), 32u);
  auto list = inbox->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].last, "hello without a chat slot");
  EXPECT_TRUE(list[0].here);
  // It never took a slot, so its end gives none back; it leaves the
  // registry of connected visitors all the same.
  EXPECT_EQ(inbox->openChats(), kChatSlots);
  ninth->close();
  waitEnded(*ninth);
  EXPECT_EQ(inbox->openChats(), kChatSlots);
  // Registrations are looked up by the hash of the token, and none may remain once the serving
  // task has ended.
  EXPECT_EQ(inbox->subscriberCount(tokenHash(stored.token)), 0u);
  EXPECT_FALSE(inbox->List()[0].here);

  // This channel did hold a slot, so its end makes room for one more visitor.
  open[0]->close();
  waitEnded(*open[0]);
  auto tenth = connect();
  text(*tenth, R"({"v":1,"type":"hello"})");
  EXPECT_EQ(last(*tenth).type, "welcome");
}

TEST_F(MessageChannel, OnlyTheFirstMessageChannelOfAVisitIsServed) {
  auto visit = std::make_shared<Visit>(ctx, Logger(sink), [] { return std::string("198.51.100.7"); },
                                       std::make_shared<VisitStats>());
  auto handler = MessageChannelHandler(inbox);
  auto first = std::make_shared<FakeChannel>(kMessageLabel);
  auto second = std::make_shared<FakeChannel>(kMessageLabel);
  // Both calls pass the same visit, and the visit is what the handler's limit of one channel
  // applies to.
  handler(visit, first);
  handler(visit, second);
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(first->closed());
  EXPECT_TRUE(visit->stayOpen());
  // The chat is recorded once, although two channels were opened.
  EXPECT_EQ(visit->stats()->PathList(), std::vector<std::string>{"(chat)"});
  // These channels did not come from connect() and have no handle to wait on, so the test waits
  // for the first answer itself.
  first->deliver(R"({"v":1,"type":"hello"})");
  ASSERT_TRUE(testing::waitFor([&] { return !first->texts().empty(); }, 10s));
  EXPECT_EQ(last(*first).type, "welcome");
  cancel();
  // The handler runs its work in the visit's own task group, which TearDown does not wait for.
  visit->tasks().wait();
}

TEST_F(MessageChannel, ManyVisitorsAtOnceLoseNothing) {
  constexpr int kVisitors = 8;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<FakeChannel>> chans;
  // Connecting on the main thread leaves each thread with one channel of its own. Eight visitors
  // fit in the chat slots.
  for (int i = 0; i < kVisitors; i++) chans.push_back(connect("198.51.100." + std::to_string(i)));
  for (int i = 0; i < kVisitors; i++) {
    threads.emplace_back([&, i] {
      auto& dc = *chans[i];
      text(dc, R"({"v":1,"type":"hello"})");
      // The shared name means conversations have to be kept apart by something other than the
      // visitor's name; the emails differ.
      text(dc, R"({"v":1,"type":"form","name":"Same Name","email":"v)" + std::to_string(i) + R"(@example.com"})");
      for (int m = 0; m < 3; m++) {
        // Each visitor sends p.png three times, so stored names within one conversation have to be
        // made distinct while others write at the same moment.
        text(dc, R"({"v":1,"type":"msg","id":"m)" + std::to_string(m) + R"(","text":"from )" + std::to_string(i) +
                     R"(","files":[{"name":"p.png","size":)" + std::to_string(kPng.size()) + "}]}");
        sendFile(dc, kPng);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = inbox->List();
  // Eight conversations of three messages with one file each, so 24 files are compared below.
  ASSERT_EQ(list.size(), size_t(kVisitors));
  std::set<std::string> refs, emails;
  for (const auto& c : list) {
    refs.insert(c.ref);
    emails.insert(c.email);
    auto d = inbox->Get(c.ref);
    ASSERT_EQ(d->messages.size(), 3u);
    for (const auto& m : d->messages) {
      ASSERT_EQ(m.files.size(), 1u);
      // Reads the name from the record, since the second and third p.png are stored under other
      // names.
      EXPECT_EQ(tmp.read("home/Ambrel/Inbox/" + c.ref + "/" + m.files[0].name), kPng);
    }
  }
  EXPECT_EQ(refs.size(), size_t(kVisitors));
  EXPECT_EQ(emails.size(), size_t(kVisitors));
  EXPECT_TRUE(incoming().empty());
}

// The channel's steady clock, stepped by the test; the serving task looks at
// it every few milliseconds.
struct SteppedClock {
  // Fixed at construction, so time stands still until step() is called.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Atomic because the test steps it while serving tasks read it.
  std::atomic<int64_t> ns{0};
  std::chrono::steady_clock::time_point now() const { return base + std::chrono::nanoseconds(ns.load()); }
  void step(std::chrono::steady_clock::duration d) { ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

class QuietAndBusyChannels : public MessageChannel {
 protected:
  void SetUp() override {
    MessageChannel::SetUp();
    // The lambda keeps a pointer to the fixture. That holds because TearDown waits for the serving
    // tasks before steady is destroyed.
    options.now = [this] { return steady.now(); };
    // A step of the test clock wakes nobody, so the serving task looks again every 5 ms of real
    // time.
    options.recheck = 5ms;
  }
  // Made for polling: unlike last(), it gives false when nothing has been sent or the text does
  // not decode. An empty reason matches any.
  bool lastIs(const FakeChannel& dc, const std::string& type, const std::string& reason = "") {
    auto t = dc.texts();
    if (t.empty()) return false;
    auto f = decodeNodeFrame(t.back());
    return f && f->type == type && (reason.empty() || f->reason == reason);
  }
  SteppedClock steady;
};

TEST_F(QuietAndBusyChannels, AQuietSessionGivesItsSlotBackAndABusyOneKeepsIt) {
  // Eight visitors who say hello and nothing more would hold every slot.
  std::vector<std::shared_ptr<FakeChannel>> quiet;
  for (int i = 0; i < kChatSlots - 1; i++) {
    quiet.push_back(connect("198.51.100." + std::to_string(i)));
    text(*quiet.back(), R"({"v":1,"type":"hello"})");
  }
  // The busy visitor takes the last slot, which is why the next one to arrive is refused.
  auto busy = greeted("192.0.2.30");
  EXPECT_EQ(inbox->openChats(), kChatSlots);
  auto late = connect("192.0.2.31");
  text(*late, R"({"v":1,"type":"hello"})");
  EXPECT_EQ(last(*late).reason, refusal::kSlots);

  // Stops one minute short of the idle limit, so the message sent now counts as recent activity
  // for the busy visitor.
  steady.step(kChatIdle - 1min);
  // Acknowledgements alone do not keep a slot.
  for (auto& q : quiet) text(*q, R"({"v":1,"type":"ack","id":"keepalive"})");
  text(*busy, R"({"v":1,"type":"msg","id":"m1","text":"still typing"})");
  ASSERT_EQ(last(*busy).type, "stored");
  // Quiet channels are now idle for kChatIdle + 1 minute, the busy one for 2 minutes.
  steady.step(2min);  // the quiet ones are past the limit, the busy one is not
  for (auto& q : quiet)
    ASSERT_TRUE(testing::waitFor([&] { return lastIs(*q, "refused", refusal::kSlots); }, 10s));
  EXPECT_EQ(last(*quiet[0]).code, "limit");
  EXPECT_EQ(inbox->openChats(), 1);
  EXPECT_TRUE(sink->contains("msg=\"chat slot given back\""));
  // Losing the slot does not close the channel, so the visitor can come back on it without another
  // hello.
  EXPECT_FALSE(quiet[0]->closed());
  EXPECT_TRUE(inbox->List()[0].here);  // the busy visitor is still connected

  // A slot is free for a newcomer.
  auto newcomer = connect("192.0.2.32");
  text(*newcomer, R"({"v":1,"type":"hello"})");
  EXPECT_EQ(last(*newcomer).type, "welcome");
  EXPECT_EQ(inbox->openChats(), 2);
  // The quiet visitor who comes back takes a slot again and goes on.
  text(*quiet[0], R"({"v":1,"type":"form","name":"Quinn","email":"quinn@example.com"})");
  // The form itself takes the slot: busy, newcomer and this visitor make three.
  EXPECT_EQ(last(*quiet[0]).type, "ready");
  EXPECT_EQ(inbox->openChats(), 3);

  // The busy one, quiet in turn, gives its slot back and is no longer shown
  // as connected; replies wait for its return.
  steady.step(kChatIdle);
  ASSERT_TRUE(testing::waitFor([&] { return lastIs(*busy, "refused", refusal::kSlots); }, 10s));
  // The busy visitor's is the only conversation, because the returning one has sent a form but no
  // message.
  EXPECT_FALSE(inbox->List()[0].here);
  // A message takes a slot again and restores the visitor's presence, with no new form.
  text(*busy, R"({"v":1,"type":"msg","id":"m2","text":"back"})");
  EXPECT_EQ(last(*busy).type, "stored");
  EXPECT_TRUE(inbox->List()[0].here);
}

TEST_F(QuietAndBusyChannels, AnAttachmentInFlightIsNotQuiet) {
  stall = 10min;  // longer than the idle limit, to tell the two apart
  auto dc = greeted();
  text(*dc, R"({"v":1,"type":"msg","id":"m","files":[{"name":"a.png","size":)" + std::to_string(kPng.size()) + "}]}");
  ASSERT_EQ(last(*dc).type, "send");
  bytes(*dc, kPng.substr(0, 100));
  // Past the idle limit but without a chunk for less than the stall limit, so an idle check that
  // ignored transfers would take the slot here.
  steady.step(kChatIdle + 1min);
  // Nothing happens until the transfer stalls; then the channel closes.
  bytes(*dc, kPng.substr(100, 100));
  EXPECT_EQ(last(*dc).type, "send");
  EXPECT_EQ(inbox->openChats(), 1);
  // Counted from the last chunk, this alone passes the stall limit.
  steady.step(stall + 1s);
  ASSERT_TRUE(testing::waitFor([&] { return dc->closed(); }, 10s));
  waitEnded(*dc);
  EXPECT_EQ(inbox->openChats(), 0);
  EXPECT_TRUE(incoming().empty());
  // The space set aside for the declared size is given back even though the file never completed.
  EXPECT_EQ(inbox->reservedBytes(), 0);
}

TEST_F(QuietAndBusyChannels, AFrameFloodIsRateLimitedThenClosedBesideAnHonestChat) {
  // Both chats run on the same stopped clock, so neither regains any allowance until the test
  // steps it.
  auto honest = greeted("192.0.2.40");
  auto flood = greeted("198.51.100.41");
  text(*flood, R"({"v":1,"type":"msg","id":"m0","text":"first"})");
  ASSERT_EQ(last(*flood).type, "stored");
  // The burst is spent (hello, form, msg and the acks), without a reply.
  size_t answered = flood->texts().size();
  // Hello, form and message were already counted, so the last of these acks go over the burst.
  // They are delivered without waiting in between, as a flood would be.
  for (int i = 0; i < kFrameBurst; i++) flood->deliver(R"({"v":1,"type":"ack","id":"x)" + std::to_string(i) + "\"}");
  ASSERT_TRUE(testing::waitFor([&] { return handle(*flood)->settled(); }, 10s));
  EXPECT_EQ(flood->texts().size(), answered);
  // Over the rate, a message or a form is refused with the rate sentence.
  text(*flood, R"({"v":1,"type":"msg","id":"m1","text":"over"})");
  EXPECT_EQ(last(*flood).type, "refused");
  EXPECT_EQ(last(*flood).id, "m1");
  EXPECT_EQ(last(*flood).code, "limit");
  EXPECT_EQ(last(*flood).reason, refusal::kRate);
  // The rate comes back with time.
  steady.step(kFrameEvery);
  // One kFrameEvery of time is enough for one more message.
  text(*flood, R"({"v":1,"type":"msg","id":"m2","text":"paced"})");
  EXPECT_EQ(last(*flood).type, "stored");
  // The honest chat goes on meanwhile.
  text(*honest, R"({"v":1,"type":"msg","id":"h1","text":"hello"})");
  EXPECT_EQ(last(*honest).type, "stored");
  // Going on over the rate closes the channel.
  for (int i = 0; i < kFrameOverrun; i++) flood->deliver(R"({"v":1,"type":"ack","id":"y)" + std::to_string(i) + "\"}");
  waitEnded(*flood);
  EXPECT_TRUE(flood->closed());
  EXPECT_TRUE(sink->contains("reason=\"too many frames\""));
  // The remaining slot is the honest visitor's.
  EXPECT_EQ(inbox->openChats(), 1);
  text(*honest, R"({"v":1,"type":"msg","id":"h2","text":"still here"})");
  EXPECT_EQ(last(*honest).type, "stored");
  EXPECT_FALSE(honest->closed());
}

// Holds the serving task inside the answer to hello, fills the queue behind it up to the bound and
// then past it. On release the channel must close as flooded without working through what was
// queued.
TEST_F(MessageChannel, AQueueThatOverflowsClosesTheChannelAsFlooded) {
  // The serving task is held up (the owner's name is slow to come); what
  // arrives meanwhile is queued up to the bound, and beyond it the channel
  // closes. A slow chat elsewhere loses nothing.
  options.queueBytes = 256 * 1024;
  std::mutex mu;
  std::condition_variable cv;
  // hold keeps the callback waiting and held tells the test that it has got there; both are
  // guarded by mu.
  bool hold = true, held = false;
  inbox->setOwnerName([&] {
    std::unique_lock lock(mu);
    if (hold) {
      held = true;
      cv.notify_all();
      // Waiting releases mu, so the test can see held and later clear hold.
      cv.wait(lock, [&] { return !hold; });
    }
    return std::string("Ann");
  });
  auto dc = connect("198.51.100.50");
  // Not sent through text(), which would wait for a task that cannot settle while it is held.
  dc->deliver(R"({"v":1,"type":"hello"})");
  {
    std::unique_lock lock(mu);
    // Once the callback is reached, hello has left the queue and the chunks below are all that
    // waits in it.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held; }));
  }
  const std::string chunk(kMaxChunkBytes, 'a');
  // 15 × 16384 = 245760 bytes, under the bound of 262144.
  for (int i = 0; i < 15; i++) dc->deliver(chunk, true);  // 240 KiB and a little: under the bound
  auto h = handle(*dc);
  EXPECT_FALSE(h->settled());
  // The sixteenth chunk brings the payload alone to 16 × 16384 = 262144 bytes, and the test
  // expects this to count as a flood.
  dc->deliver(chunk, true);
  EXPECT_FALSE(h->settled());
  {
    std::lock_guard lock(mu);
    // Changed under the lock, so the waiting callback cannot miss it between its check and its
    // sleep.
    hold = false;
  }
  cv.notify_all();
  waitEnded(*dc);
  EXPECT_TRUE(dc->closed());
  EXPECT_TRUE(sink->contains("level=WARN msg=\"message channel flooded, closing\""));
  // Nothing queued before the flood was acted on: the hello had its answer,
  // the chunks none (they would have closed the channel for another reason).
  EXPECT_FALSE(sink->contains("binary frame without a message"));
  EXPECT_EQ(inbox->openChats(), 0);
  // Nothing more is taken.
  size_t n = dc->texts().size();
  dc->deliver(R"({"v":1,"type":"form","name":"A","email":"a@example.com"})");
  EXPECT_EQ(dc->texts().size(), n);

  // An honest visitor's attachment far larger than the bound arrives whole:
  // the bound is on what waits, not on what passes.
  auto ok = greeted("192.0.2.51");
  // 1208 + 1048576 = 1049784 bytes, about four times the bound. sendFile waits for each chunk to
  // be handled, so the queue stays short throughout.
  std::string big = kPng + std::string(1 << 20, '\x03');
  text(*ok, R"({"v":1,"type":"msg","id":"m","files":[{"name":"big.png","size":)" + std::to_string(big.size()) + "}]}");
  sendFile(*ok, big);
  ASSERT_EQ(last(*ok).type, "stored");
  // The flooded channel never stored a message, so the first conversation listed is this
  // visitor's.
  EXPECT_EQ(tmp.read("home/Ambrel/Inbox/" + inbox->List()[0].ref + "/big.png"), big);
}

}  // namespace
}  // namespace ambrel
