// The Inbox routes of the settings server over a real Inbox in a temporary
// folder, with a desktop that records what it was asked to open and a trash
// that can be refused.
#include "settings/ui_inbox.h"

#include <sys/stat.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "inbox/fixture.h"
#include "inbox/inbox.h"
#include "settings/fakes.h"
#include "settings/ui_requests.h"
#include "settings/ui_handlers.h"
#include "site/public_folder.h"
#include "support/test_support.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::RecordingSession;
using testing::RecordingSystem;
using testing::TempDir;
using testing::headerOf;
using testing::readFileOrEmpty;

// The wrong key used further down has the same 32 characters in length, so it is refused for its
// content and not for its size.
const std::string kKey = "0123456789abcdef0123456789abcdef";
// Given both to the server and to every request made by call(), so the Host header matches what
// the server was built with.
const std::string kHost = "localhost:7466";

// The recording desktop, with a trash that moves folders into a folder of
// its own like the real one, or refuses as a volume without a trash does,
// and a file opener that can fail.
class InboxSystem : public RecordingSystem {
 public:
  explicit InboxSystem(std::string trashDir) : trashDir_(std::move(trashDir)) {}
  Status openFile(const std::string& path) override {
    std::lock_guard lock(mu_);
    files_.push_back(path);
    if (openFileFails) return fail("exec xdg-open: no such file or directory");
    return ok();
  }
  // The call is recorded before a refusal is decided, so an empty trashCalls() proves that the
  // trash was not even tried.
  Status moveToTrash(const std::string& path) override {
    std::lock_guard lock(mu_);
    trashCalls_.push_back(path);
    if (refuseTrash) return fail("move to trash: no trash available for this folder", ErrorKind::NoTrash);
    std::string dest = trashDir_ + "/" + baseName(path);
    // A rename moves the whole folder in one step. It works because the trash and the Inbox lie
    // under the same temporary folder, and rename cannot cross file systems.
    if (::rename(path.c_str(), dest.c_str()) != 0) return fail("rename failed");
    return ok();
  }
  std::vector<std::string> filesOpened() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<std::string> trashCalls() {
    std::lock_guard lock(mu_);
    return trashCalls_;
  }
  // Atomic because tests flip these directly, without taking the lock.
  std::atomic<bool> refuseTrash{false};
  std::atomic<bool> openFileFails{false};

 private:
  // The base class keeps its own mutex private, so this one guards just the two lists added here.
  std::mutex mu_;
  std::string trashDir_;
  std::vector<std::string> files_, trashCalls_;
};

// Makes a reference fit for a query: letters, digits and "-._~" pass, and other bytes become %XX.
// "Ann <b>" turns into "Ann%20%3Cb%3E".
std::string urlEscape(const std::string& s) {
  std::string out;
  // Unsigned, since isalnum has no defined result for a negative char, and a byte above 127 would
  // otherwise print as more than two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two digits and the closing zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Joins just the text parts; a body served from a file needs bytesOf.
std::string textOf(const HttpResponse& res) {
  std::string s;
  for (const auto& p : res.body) s += p.text;
  return s;
}

// Every byte of a response body, file ranges included.
std::string bytesOf(const HttpResponse& res) {
  std::string out;
  for (const auto& p : res.body) {
    if (!p.fromFile) {
      out += p.text;
      continue;
    }
    // Sized to the part's own length, so a read of bytes 4 to 11 asks for exactly eight. A short
    // read fails the test instead of passing with zero bytes at the end.
    std::string buf(static_cast<size_t>(p.length), '\0');
    auto n = res.file->readAt(buf.data(), buf.size(), p.offset);
    EXPECT_TRUE(n && *n == buf.size());
    out += buf;
  }
  return out;
}

class InboxRoutes : public ::testing::Test {
 protected:
  // The folders come first, then the server, and the Inbox last, because openInbox() hands the
  // Inbox to a server that must already exist.
  void SetUp() override {
    data_ = tmp_.sub("settings");
    pub_ = tmp_.sub("public");
    ASSERT_TRUE(mkdirAll(data_, 0700));
    ASSERT_TRUE(mkdirAll(tmp_.sub("trash"), 0700));
    ASSERT_TRUE(EnsurePublicDir(pub_));
    cfg_.Server = "http://service.test/";
    cfg_.DataDir = data_;
    cfg_.PublicDir = pub_;
    cfg_.PreviewAddr = "127.0.0.1:7465";
    cfg_.UIAddr = "127.0.0.1:7466";
    system_ = std::make_shared<InboxSystem>(tmp_.sub("trash"));
    UIOptions opts;
    opts.system = system_;
    opts.presenceFailing = [] { return false; };
    // The Inbox routes are mounted through the options, so they run behind the server's own key
    // check.
    opts.routes.push_back([](UIServer& s) { mountInboxRoutes(s); });
    server_ = std::make_unique<UIServer>(kKey, kHost, "127.0.0.1:7466", cfg_, Logger(log_), opts);
    openInbox();
  }

  // Can be called again within a test: a new Inbox is opened over the same data folder and takes
  // the old one's place in the server. This lets a test change pub_ first and see how the opening
  // reacts.
  void openInbox(std::string home = "") {
    if (home.empty()) home = tmp_.sub("home");
    InboxOptions o;
    // Captured by value, as the function outlives this call and its parameter.
    o.home = [home]() -> Result<std::string> { return home; };
    // A fixed 2^40 bytes, so the outcome does not depend on how full the test machine's disk is.
    o.freeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t(1) << 40; };
    // A clock that moves a second at every reading, so the order of
    // conversations is certain.
    o.now = [this] { return clockBase_ + std::chrono::seconds(ticks_.fetch_add(1)); };
    auto sys = system_;
    o.moveToTrash = [sys](const std::string& p) { return sys->moveToTrash(p); };
    // The public folder is passed as a function that reads pub_ when asked, so it follows later
    // changes to the member.
    inbox_ = Inbox::OpenInbox(data_, [this] { return pub_; }, Logger(log_), o);
    server_->SetInbox(inbox_);
    // The summary function holds the Inbox weakly, so it does not keep a replaced Inbox alive.
    // Once the Inbox is gone it answers an empty summary.
    std::weak_ptr<Inbox> weak = inbox_;
    server_->SetInboxSummary([weak] {
      auto in = weak.lock();
      return in ? inboxSummaryOf(*in) : UIInboxSummary{};
    });
  }

  // The default place under the test's home. It stays the same when a test moves the Inbox, so
  // compare with inbox_->Dir() to learn the folder in use.
  std::string inboxDir() const { return tmp_.sub("home/Ambrel/Inbox"); }

  // A visitor's conversation with a text message and, when given, files
  // stored as the message channel stores them. Gives its reference.
  std::string converse(const std::string& name, const std::string& text,
                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // The form goes through the Inbox's own check first, and the name and address it returns are
    // the ones stored with the messages.
    auto s = std::make_shared<RecordingSession>();
    auto form = inbox_->checkForm(name, "Ann@Example.com", s->ip);
    EXPECT_TRUE(form);
    s->form = form ? *form : VisitorForm{};
    EXPECT_TRUE(inbox_->storeVisitorMessage(s, text, {}));
    // Files arrive as a second message with no text. A conversation with files therefore has two
    // messages and two unread, which later counts rely on.
    if (!files.empty()) {
      std::vector<ReceivedFile> received;
      // Files are first written to the Inbox's incoming folder, and the message then refers to
      // them by path and by the name the visitor gave.
      std::string incoming = *inbox_->incomingDir();
      int n = 0;
      for (const auto& [fname, content] : files) {
        // Numbered, so that several files in one message do not overwrite each other.
        std::string p = incoming + "/.incoming-t" + std::to_string(n++);
        EXPECT_TRUE(writeFileAtomic(p, content, 0600));
        // The extension starts at the last dot. A file name given to converse() must contain one,
        // or substr throws.
        received.push_back({p, fname, fname.substr(fname.rfind('.')), static_cast<int64_t>(content.size())});
      }
      EXPECT_TRUE(inbox_->storeVisitorMessage(s, "", received));
    }
    // Keeps the session alive for the whole test, so the visitor counts as here and the replies
    // sent to it can be read.
    sessions_.push_back(s);
    // The reference is found by name, so use a different name for each conversation within a test.
    for (const auto& c : inbox_->List())
      if (c.name == name) return c.ref;
    ADD_FAILURE() << "no conversation for " << name;
    return "";
  }

  // The right key is sent unless headers are given. Passing {} sends no key at all, and a list of
  // other headers must include the key itself.
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {{kUIKeyHeader, kKey}}) {
    HttpRequest req = testing::uiRequest(method, target, kHost);
    for (auto& h : headers) req.headers.push_back(h);
    req.body = body;
    // Runs the handler directly in the calling thread, with no socket; a request that opens a held
    // dialog therefore blocks its caller.
    return server_->ServeHTTP(req);
  }
  HttpResponse post(const std::string& path, const Json& body) { return call("POST", path, json::encode(body)); }
  // A body that is not JSON fails the test but gives a null value, so the remaining checks still
  // run.
  Json jsonOf(const HttpResponse& res) {
    auto j = json::decode(textOf(res), 1 << 24);
    EXPECT_TRUE(j) << textOf(res);
    return j ? *j : Json();
  }
  Json state() { return jsonOf(call("GET", "/api/state")); }

  TempDir tmp_;
  // The Inbox reads pub_ through a function, so a new value matters to it at once; cfg_ keeps the
  // value from SetUp.
  std::string data_, pub_;
  Config cfg_;
  std::shared_ptr<InboxSystem> system_;
  std::shared_ptr<MemorySink> log_ = std::make_shared<MemorySink>();
  std::unique_ptr<UIServer> server_;
  InboxPtr inbox_;
  std::vector<std::shared_ptr<RecordingSession>> sessions_;
  // Starts an hour back, and each reading adds one second, so it would take about 3600 readings to
  // reach the present.
  SysTime clockBase_ = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::atomic<int64_t> ticks_{0};
};

// A conversation whose record lists a file the node would never store
// itself (as if an older version or a hand edit had put it there).
std::string handMadeConversation(const std::string& inboxDir) {
  ConvRecord r;
  // Only the length is right for a SHA-256 in hex; no visitor's token is meant to match it.
  r.tokenSha256 = std::string(64, 'a');
  r.name = "Old";
  r.email = "old@example.com";
  r.created = r.updated = std::chrono::system_clock::now();
  // The message lists run.sh, so the open route finds it in the record and has to refuse it for
  // its kind.
  r.messages.push_back({"0011223344556677", "visitor", "", r.created, {"run.sh"}, false});
  // The folder's name is the conversation's reference, which is why the function returns it.
  EXPECT_TRUE(mkdirAll(inboxDir + "/hand made", 0700));
  EXPECT_TRUE(writeFileAtomic(inboxDir + "/hand made/conversation.json", encodeRecord(r), 0600));
  EXPECT_TRUE(writeFileAtomic(inboxDir + "/hand made/run.sh", "#!/bin/sh\n", 0600));
  return "hand made";
}

// Each row pins a status and its exact text, and the order of checks shows in them. The file route
// looks at the kind of name first: conversation.json gets "no preview", while other.png, a picture
// name that the record lacks, gets the plain 404. The name "../" plus the reference plus
// "/photo.png" leads to a real file, yet it is refused because it is not a listed name. Deleting
// "Spam" is refused too, since that folder is part of the Inbox and not a conversation.
TEST_F(InboxRoutes, RefusalsAndErrorsOfEveryRoute) {
  std::string png = *qrPNG("picture", 64);
  std::string ref = converse("Ann", "hello", {{"photo.png", png}, {"report.pdf", "%PDF-1.4 x"}});
  std::string hand = handMadeConversation(inboxDir());
  // Escaped for the query strings only; the JSON bodies carry the reference as it is, which works
  // while it holds no quotes or backslashes.
  std::string r = urlEscape(ref);
  // At 70000 characters the whole body is refused as a bad request. The 4001-character reply gets
  // the "too long" text instead, so the size of the body is checked before the length of the
  // reply.
  std::string big = "{\"ref\":\"" + ref + "\",\"text\":\"" + std::string(70000, 'a') + "\"}";
  const std::vector<std::pair<std::string, std::string>> noKey = {};
  // As long as the real key but with other content.
  const std::vector<std::pair<std::string, std::string>> wrongKey = {{kUIKeyHeader, std::string(32, '0')}};
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;  // the exact answer text, line feed left out
  } cases[] = {
      {"GET", "/api/inbox/conv?ref=nope", "", {}, 404, "that conversation no longer exists"},
      {"GET", "/api/inbox/conv?ref=..%2Fsettings", "", {}, 404, "that conversation no longer exists"},
      {"GET", "/api/inbox/conv", "", {}, 404, "that conversation no longer exists"},
      {"GET", "/api/inbox/file?ref=" + r + "&name=report.pdf", "", {}, 404, "no preview for this file"},
      {"GET", "/api/inbox/file?ref=" + r + "&name=other.png", "", {}, 404, "404 page not found"},
      {"GET", "/api/inbox/file?ref=" + r + "&name=conversation.json", "", {}, 404, "no preview for this file"},
      {"GET", "/api/inbox/file?ref=nope&name=photo.png", "", {}, 404, "404 page not found"},
      {"POST", "/api/inbox/reply", "{\"ref\":\"" + ref + "\",\"text\":\"  \\n \"}", {}, 400, "the reply is empty"},
      {"POST", "/api/inbox/reply", "{\"ref\":\"" + ref + "\",\"text\":\"" + std::string(4001, 'x') + "\"}", {}, 400,
       "the reply is too long (up to 4000 characters)"},
      {"POST", "/api/inbox/reply", "{\"ref\":\"nope\",\"text\":\"hi\"}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/reply", "not json", {}, 400, "bad request"},
      {"POST", "/api/inbox/reply", "[1,2]", {}, 400, "bad request"},
      {"POST", "/api/inbox/reply", "{\"ref\":5}", {}, 400, "bad request"},
      {"POST", "/api/inbox/reply", big, {}, 400, "bad request"},
      {"POST", "/api/inbox/spam", "{\"ref\":\"nope\",\"spam\":true}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/spam", "{\"ref\":\"" + ref + "\",\"spam\":\"yes\"}", {}, 400, "bad request"},
      {"POST", "/api/inbox/block", "{\"ref\":\"nope\"}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/delete", "{\"ref\":\"nope\"}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/delete", "{\"ref\":\"Spam\"}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/show", "{\"ref\":\"nope\"}", {}, 404, "that conversation no longer exists"},
      {"POST", "/api/inbox/open", "{\"ref\":\"" + ref + "\",\"name\":\"gone.jpg\"}", {}, 404,
       "That file is no longer in the conversation's folder."},
      {"POST", "/api/inbox/open", "{\"ref\":\"" + ref + "\",\"name\":\"../" + ref + "/photo.png\"}", {}, 404,
       "That file is no longer in the conversation's folder."},
      {"POST", "/api/inbox/open", "{\"ref\":\"" + hand + "\",\"name\":\"run.sh\"}", {}, 409,
       "This kind of file isn't opened from here. Use Show in folder to look at it."},
      {"POST", "/api/inbox/folder", "{\"path\":\"  \\t \"}", {}, 400, "a folder path is required"},
      {"POST", "/api/inbox/folder", "{}", {}, 400, "a folder path is required"},
      {"POST", "/api/inbox/folder", "{\"path\":\"" + pub_ + "/inbox\"}", {}, 400,
       "Not applied \u2014 refusing " + pub_ + "/inbox as the Inbox folder: it overlaps your public folder " + pub_ +
           ", so messages could become public; pick a folder outside it, such as ~/Ambrel/Inbox"},
      // The key is checked before anything else, and never taken from the
      // query of a POST.
      {"POST", "/api/inbox/delete", "{\"ref\":\"" + ref + "\",\"permanent\":true}", wrongKey, 401,
       "missing or wrong key"},
      {"POST", "/api/inbox/delete?key=" + kKey, "{\"ref\":\"" + ref + "\",\"permanent\":true}", noKey, 401,
       "missing or wrong key"},
      {"POST", "/api/inbox/reply", "not json", noKey, 401, "missing or wrong key"},
      {"GET", "/api/inbox/file?ref=" + r + "&name=photo.png", "", wrongKey, 401, "missing or wrong key"},
      {"GET", "/api/inbox", "", noKey, 401, "missing or wrong key"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // An empty header list means "send the right key", except in rows that expect 401, where it
    // means no key.
    if (headers.empty() && c.status != 401) headers = {{kUIKeyHeader, kKey}};
    auto res = call(c.method, c.target, c.body, headers);
    std::string where = c.method + " " + c.target.substr(0, 120) + " " + c.body.substr(0, 80);
    EXPECT_EQ(res.status, c.status) << where << " answered " << textOf(res);
    // Error answers are plain text closed by exactly one line feed.
    EXPECT_EQ(textOf(res), c.text + "\n") << where;
  }
  // Nothing above changed anything: the conversation, its files and the
  // block list are as they were, and nothing was opened.
  EXPECT_TRUE(isDir(inboxDir() + "/" + ref));
  // The text and the message with the files; no refused reply was added.
  EXPECT_EQ(inbox_->Get(ref)->messages.size(), 2u);
  EXPECT_TRUE(system_->openedSoFar().empty());
  EXPECT_TRUE(system_->filesOpened().empty());
  EXPECT_TRUE(system_->trashCalls().empty());
  EXPECT_EQ(inbox_->Dir(), inboxDir());
}

// Two orders are held here: the key is checked before the missing Inbox is reported, and the
// missing Inbox is reported before the body is read.
TEST_F(InboxRoutes, WithoutAnInboxEveryRouteAnswers503AfterTheKey) {
  server_->SetInbox(nullptr);
  const char* gets[] = {"/api/inbox", "/api/inbox/conv?ref=x", "/api/inbox/file?ref=x&name=a.png"};
  for (auto* target : gets) {
    auto res = call("GET", target);
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(textOf(res), "messages are not available\n");
  }
  const char* posts[] = {"reply", "spam", "block", "delete", "show", "open", "folder", "pick-folder"};
  for (auto* p : posts) {
    std::string path = std::string("/api/inbox/") + p;
    // A body that is not JSON still answers 503 and not 400.
    EXPECT_EQ(call("POST", path, "not json").status, 503) << path;
    // Without a key the answer is 401, so a caller who lacks it does not learn that messages are
    // off.
    EXPECT_EQ(call("POST", path, "{}", {}).status, 401) << path;
  }
  // The pick-folder request stopped before it reached the desktop.
  EXPECT_TRUE(system_->picksSoFar().empty());
}

TEST_F(InboxRoutes, ListReadAndReply) {
  std::string png = *qrPNG("picture", 64);
  std::string ref = converse("Ann <b>", "hello there", {{"photo.png", png}});
  auto listed = call("GET", "/api/inbox");
  auto list = jsonOf(listed);
  // Written as text for speed, the answer is what the JSON encoder would
  // write: members in this order, the same escapes, one line feed.
  EXPECT_EQ(textOf(listed), json::encode(list) + "\n");
  // The member order is read from the decoded answer, which works because this Json type keeps
  // members in the order they were written.
  std::vector<std::string> keys;
  for (auto it = list["conversations"][0].begin(); it != list["conversations"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ref", "name", "email", "spam", "created", "updated", "unread", "last",
                                            "last_by", "here", "files"}));
  ASSERT_EQ(list["conversations"].size(), 1u);
  auto c = list["conversations"][0];
  EXPECT_EQ(c["ref"], ref);
  EXPECT_EQ(c["name"], "Ann <b>");
  EXPECT_EQ(c["email"], "Ann@Example.com");
  // The text and the attachment are separate messages, so both count.
  EXPECT_EQ(c["unread"], 2);
  // The last message has no text, so the list names its file instead.
  EXPECT_EQ(c["last"], "Attached: photo.png");
  EXPECT_EQ(c["last_by"], "visitor");
  EXPECT_EQ(c["files"], 1);
  EXPECT_EQ(c["here"], true);
  EXPECT_EQ(c["spam"], false);
  EXPECT_TRUE(parseRFC3339(c["updated"].get<std::string>()));
  auto stats = list["stats"];
  EXPECT_EQ(stats["dir"], inboxDir());
  EXPECT_FALSE(stats.contains("problem"));
  EXPECT_EQ(stats["unread"], 2);
  EXPECT_EQ(stats["files_ok"], true);
  // 100 MiB, that is 100 * 1024 * 1024.
  EXPECT_EQ(stats["min_free"], 104857600);
  EXPECT_TRUE(stats["blocked_bad"].is_null());
  EXPECT_EQ(stats["blocked_file"], inboxDir() + "/blocked.txt");
  // More than the picture alone, as the conversation's own files take space as well.
  EXPECT_GT(stats["size"].get<int64_t>(), static_cast<int64_t>(png.size()));
  EXPECT_EQ(list["can_pick_folder"], true);

  // Opening marks it read.
  auto d = jsonOf(call("GET", "/api/inbox/conv?ref=" + urlEscape(ref)));
  // Already 0 in the answer that opens the conversation, so it is marked as read before the answer
  // is written.
  EXPECT_EQ(d["unread"], 0);
  EXPECT_EQ(d["ip"], "198.51.100.7");
  ASSERT_EQ(d["messages"].size(), 2u);
  EXPECT_EQ(d["messages"][0]["text"], "hello there");
  // Empty members are left out: a message without attachments has no files member, not an empty
  // list.
  EXPECT_FALSE(d["messages"][0].contains("files"));
  EXPECT_FALSE(d["messages"][0].contains("seen"));
  auto f = d["messages"][1]["files"][0];
  EXPECT_EQ(f["name"], "photo.png");
  EXPECT_EQ(f["size"], static_cast<int64_t>(png.size()));
  EXPECT_EQ(f["image"], true);
  EXPECT_FALSE(f.contains("missing"));
  EXPECT_EQ(jsonOf(call("GET", "/api/inbox"))["stats"]["unread"], 0);

  // Spaces at both ends are trimmed, but the line feed inside stays. The transcript then indents
  // both lines by two spaces.
  auto res = post("/api/inbox/reply", {{"ref", ref}, {"text", "  Thanks, Ann!\nSee you  "}});
  EXPECT_EQ(res.status, 204) << textOf(res);
  std::string transcript = readFileOrEmpty(inboxDir() + "/" + ref + "/messages.txt");
  EXPECT_NE(transcript.find("] You:\n  Thanks, Ann!\n  See you\n"), std::string::npos) << transcript;
  // The reply also reached the waiting visitor, exactly once.
  EXPECT_EQ(sessions_[0]->replies().size(), 1u);
  d = jsonOf(call("GET", "/api/inbox/conv?ref=" + urlEscape(ref)));
  EXPECT_EQ(d["messages"][2]["from"], "owner");
  EXPECT_EQ(d["last_by"], "owner");

  // Blocking appends the sender's address, in lower case.
  EXPECT_EQ(post("/api/inbox/block", {{"ref", ref}}).status, 204);
  // The line feeds on both sides make this match a whole line. The list above keeps the address as
  // it was typed; only the block list lowers it.
  EXPECT_NE(readFileOrEmpty(inboxDir() + "/blocked.txt").find("\nemail ann@example.com\n"), std::string::npos);
}

// A reference is the folder's place inside the Inbox, so marking as spam changes it, and a page
// must go on with the reference from the answer.
TEST_F(InboxRoutes, SpamAnswersTheNewReferenceAndTheOldOneIsGone) {
  std::string ref = converse("Bob", "buy now");
  // An empty folder of the same name forces the move to choose a free one, which gives the " (2)"
  // ending.
  ASSERT_TRUE(mkdirAll(inboxDir() + "/Spam/" + ref, 0700));  // the name is taken there
  auto res = post("/api/inbox/spam", {{"ref", ref}, {"spam", true}});
  ASSERT_EQ(res.status, 200) << textOf(res);
  std::string moved = jsonOf(res)["ref"];
  EXPECT_EQ(moved, "Spam/" + ref + " (2)");
  // The old reference must not lead to the moved conversation.
  EXPECT_EQ(call("GET", "/api/inbox/conv?ref=" + urlEscape(ref)).status, 404);
  EXPECT_EQ(textOf(call("GET", "/api/inbox/conv?ref=" + urlEscape(ref))), "that conversation no longer exists\n");
  auto d = jsonOf(call("GET", "/api/inbox/conv?ref=" + urlEscape(moved)));
  EXPECT_EQ(d["spam"], true);
  EXPECT_EQ(d["ref"], moved);
  // Spam does not count as unread, nor show on the settings page's card.
  EXPECT_EQ(post("/api/inbox/reply", {{"ref", moved}, {"text", "no"}}).status, 204);
  auto s = state();
  EXPECT_EQ(s["inbox"]["recent"], Json::array());
  // Back out again.
  res = post("/api/inbox/spam", {{"ref", moved}, {"spam", false}});
  ASSERT_EQ(res.status, 200);
  // The ending stays on the way back although the plain name is free again: the move keeps the
  // present folder name when nothing stands in its way.
  EXPECT_EQ(jsonOf(res)["ref"], ref + " (2)");
  EXPECT_EQ(call("GET", "/api/inbox/conv?ref=" + urlEscape(moved)).status, 404);
}

// A desktop without a trash must never turn a plain delete into a permanent one. The first request
// changes nothing, and only a second one that asks for it removes the folder.
TEST_F(InboxRoutes, DeleteWithoutTrashNeedsThePermanentRequest) {
  std::string ref = converse("Cy", "hi");
  std::string folder = inboxDir() + "/" + ref;
  system_->refuseTrash = true;
  auto res = post("/api/inbox/delete", {{"ref", ref}, {"permanent", false}});
  EXPECT_EQ(res.status, 409);
  // The text opens with "no-trash:", which sets this refusal apart from other 409 answers.
  EXPECT_EQ(textOf(res), "no-trash: move to trash: no trash available for this folder\n");
  EXPECT_TRUE(isDir(folder));
  // The log line is written for a finished deletion, not for an attempt.
  EXPECT_FALSE(log_->contains("conversation deleted"));
  res = post("/api/inbox/delete", {{"ref", ref}, {"permanent", true}});
  EXPECT_EQ(res.status, 204) << textOf(res);
  EXPECT_FALSE(pathExists(folder));
  EXPECT_TRUE(log_->contains("msg=\"conversation deleted from the Inbox dialog\" permanent=true"));
  // Deleting again finds nothing and says so instead of reporting success.
  EXPECT_EQ(post("/api/inbox/delete", {{"ref", ref}, {"permanent", true}}).status, 404);
  // Other conversations and the Inbox's own files stay.
  EXPECT_TRUE(pathExists(inboxDir() + "/blocked.txt"));
  EXPECT_TRUE(isDir(inboxDir() + "/Spam"));
}

TEST_F(InboxRoutes, DeleteMovesToTheTrash) {
  std::string ref = converse("Di", "hi");
  // Leaving out "permanent" means false, as the log line below confirms.
  auto res = post("/api/inbox/delete", {{"ref", ref}});
  EXPECT_EQ(res.status, 204) << textOf(res);
  EXPECT_EQ(system_->trashCalls(), std::vector<std::string>{inboxDir() + "/" + ref});
  // The folder arrives whole, with its record, so a deleted conversation can be taken back out of
  // the trash.
  EXPECT_TRUE(pathExists(tmp_.sub("trash/" + ref + "/conversation.json")));
  EXPECT_TRUE(log_->contains("msg=\"conversation deleted from the Inbox dialog\" permanent=false"));
  EXPECT_TRUE(jsonOf(call("GET", "/api/inbox"))["conversations"].empty());
}

// Attachments come from strangers, so the answers must keep a browser from treating one as a page:
// nosniff and a sandboxing policy go with the picture, and no copy is cached.
TEST_F(InboxRoutes, PictureAttachmentsAreServedWithRangesAndValidators) {
  std::string png = *qrPNG("picture", 64);
  std::string ref = converse("Ed", "look", {{"photo.png", png}, {"report.pdf", "%PDF-1.4 x"}});
  std::string target = "/api/inbox/file?ref=" + urlEscape(ref) + "&name=photo.png";
  auto res = call("GET", target);
  ASSERT_EQ(res.status, 200) << textOf(res);
  EXPECT_EQ(bytesOf(res), png);
  EXPECT_EQ(headerOf(res, "Content-Type"), "image/png");
  EXPECT_EQ(headerOf(res, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headerOf(res, "Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(headerOf(res, "Cache-Control"), "no-store");
  std::string modified = headerOf(res, "Last-Modified");
  ASSERT_FALSE(modified.empty());

  // An image element sends the key in the query.
  res = call("GET", target + "&key=" + kKey, "", {});
  EXPECT_EQ(res.status, 200);

  // Both ends of a range are included, so 4-11 is eight bytes, the same as substr(4, 8).
  res = call("GET", target, "", {{kUIKeyHeader, kKey}, {"Range", "bytes=4-11"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(bytesOf(res), png.substr(4, 8));
  EXPECT_EQ(headerOf(res, "Content-Range"), "bytes 4-11/" + std::to_string(png.size()));
  // A partial answer needs the same policy as the full one.
  EXPECT_EQ(headerOf(res, "Content-Security-Policy"), "default-src 'none'; sandbox");

  // A range that starts past the end gives 416; this relies on the picture being smaller than
  // 999999 bytes.
  res = call("GET", target, "", {{kUIKeyHeader, kKey}, {"Range", "bytes=999999-"}});
  EXPECT_EQ(res.status, 416);

  // The Last-Modified text goes back unchanged, so the file counts as unmodified and the answer
  // has no body.
  res = call("GET", target, "", {{kUIKeyHeader, kKey}, {"If-Modified-Since", modified}});
  EXPECT_EQ(res.status, 304);
  EXPECT_EQ(bytesOf(res), "");

  // The type comes from the name, never from the content: a picture name
  // holding other bytes is still sent as that picture type, with nosniff.
  std::string jpgRef = converse("Flo", "x", {{"odd.jpg", "<html><script>alert(1)</script>"}});
  res = call("GET", "/api/inbox/file?ref=" + urlEscape(jpgRef) + "&name=odd.jpg");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(headerOf(res, "Content-Type"), "image/jpeg");

  // A listed picture replaced by a link is not followed.
  std::string path = inboxDir() + "/" + ref + "/photo.png";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The record still lists photo.png, so the name alone passes. Only a look at the file itself can
  // refuse the link, which points outside the Inbox.
  ASSERT_EQ(::symlink((data_ + "/ui_key").c_str(), path.c_str()), 0);
  res = call("GET", target);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(textOf(res), "404 page not found\n");
}

TEST_F(InboxRoutes, OpenAndShowUseTheDesktop) {
  std::string png = *qrPNG("picture", 64);
  std::string ref = converse("Gus", "x", {{"photo.png", png}});
  EXPECT_EQ(post("/api/inbox/open", {{"ref", ref}, {"name", "photo.png"}}).status, 204);
  EXPECT_EQ(system_->filesOpened(), std::vector<std::string>{inboxDir() + "/" + ref + "/photo.png"});

  // A program that fails to start is reported to the page in general words, while the log records
  // the failure.
  system_->openFileFails = true;
  auto res = post("/api/inbox/open", {{"ref", ref}, {"name", "photo.png"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(textOf(res), "No program could open this file.\n");
  EXPECT_TRUE(log_->contains("could not open an attachment"));

  EXPECT_EQ(post("/api/inbox/show", {{"ref", ref}}).status, 204);
  EXPECT_EQ(post("/api/inbox/show", Json::object()).status, 204);
  // With a reference the conversation's folder is shown, and with an empty object the Inbox folder
  // itself.
  EXPECT_EQ(system_->openedSoFar(), (std::vector<std::string>{inboxDir() + "/" + ref, inboxDir()}));
  system_->openFails = true;
  // Unlike a file that will not open, a file manager that fails still answers 204, and just the
  // log tells of it.
  EXPECT_EQ(post("/api/inbox/show", Json::object()).status, 204);
  EXPECT_TRUE(log_->contains("could not open the file manager"));
}

TEST_F(InboxRoutes, ChangingAndPickingTheFolder) {
  converse("Hal", "in the old folder");
  std::string next = tmp_.sub("elsewhere/Inbox");
  // The spaces around the path are trimmed before it is used.
  auto res = post("/api/inbox/folder", {{"path", "  " + next + " "}});
  EXPECT_EQ(res.status, 204) << textOf(res);
  EXPECT_EQ(inbox_->Dir(), next);
  EXPECT_TRUE(log_->contains("msg=\"Inbox folder changed from the settings page\" dir=" + next));
  auto list = jsonOf(call("GET", "/api/inbox"));
  EXPECT_EQ(list["stats"]["dir"], next);
  // The conversation from the old folder is not carried over; the new folder starts empty.
  EXPECT_TRUE(list["conversations"].empty());

  system_->answer = {"/chosen/folder"};
  res = call("POST", "/api/inbox/pick-folder");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(jsonOf(res)["path"], "/chosen/folder");
  EXPECT_EQ(inbox_->Dir(), next);  // a choice is not applied
  // A cancelled dialog is not an error: it answers 204 with no path.
  system_->answer = {"", true};
  EXPECT_EQ(call("POST", "/api/inbox/pick-folder").status, 204);
  system_->answer = {"", false, "the portal failed"};
  res = call("POST", "/api/inbox/pick-folder");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(textOf(res), "the portal failed\n");
  // Each dialog starts at the folder in use. The picked, cancelled and failed cases all leave that
  // folder unchanged, so all three start at the same place.
  EXPECT_EQ(system_->picksSoFar(), (std::vector<std::string>{next, next, next}));

  // One folder dialog at a time, shared with the public folder's chooser.
  system_->answer = {"/x"};
  system_->hold();
  // Runs on another thread because the held dialog blocks the request until release().
  auto first = std::async(std::launch::async, [&] { return call("POST", "/api/pick-folder"); });
  // Without this wait the second request could arrive first and open the dialog itself, leaving
  // nothing to refuse it.
  ASSERT_TRUE(system_->waitOpen(5s));
  res = call("POST", "/api/inbox/pick-folder");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(textOf(res), "a folder dialog is already open\n");
  system_->release();
  EXPECT_EQ(first.get().status, 200);
  // The finished dialog has given up its place, so the next one is allowed.
  EXPECT_EQ(call("POST", "/api/inbox/pick-folder").status, 200);
}

// An Inbox that cannot open still answers its routes: the server stays up, the page gets the
// reason, and a new folder can be chosen without a restart.
TEST_F(InboxRoutes, MessagesOffShowTheProblemAndPickAtTheDefault) {
  // The public folder is where the Inbox would go: refused.
  pub_ = tmp_.sub("home");
  // The default folder home/Ambrel/Inbox now lies inside the public folder, so this opening must
  // refuse it. Opening itself still gives an Inbox, only one without a folder.
  openInbox();
  ASSERT_EQ(inbox_->Dir(), "");
  auto s = state();
  EXPECT_EQ(s["inbox"]["available"], false);
  EXPECT_EQ(s["inbox"]["problem"], inbox_->Problem());
  EXPECT_NE(inbox_->Problem().find("overlaps your public folder"), std::string::npos);
  EXPECT_EQ(s["inbox"]["recent"], Json::array());
  auto list = jsonOf(call("GET", "/api/inbox"));
  // Dir() is empty while messages are off, so the list names the default folder that was refused;
  // the chooser below starts there too.
  EXPECT_EQ(list["stats"]["dir"], inboxDir());
  EXPECT_EQ(list["stats"]["problem"], inbox_->Problem());
  // -1 stands for "not known", as there is no folder to measure.
  EXPECT_EQ(list["stats"]["free"], -1);
  auto res = post("/api/inbox/show", Json::object());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(textOf(res), "no Inbox folder\n");
  system_->answer = {"", true};
  EXPECT_EQ(call("POST", "/api/inbox/pick-folder").status, 204);
  EXPECT_EQ(system_->picksSoFar(), std::vector<std::string>{inboxDir()});
  // Choosing a good folder turns messages on.
  EXPECT_EQ(post("/api/inbox/folder", {{"path", tmp_.sub("messages")}}).status, 204);
  s = state();
  EXPECT_EQ(s["inbox"]["available"], true);
  EXPECT_FALSE(s["inbox"].contains("problem"));
}

TEST_F(InboxRoutes, TheStateShowsTheRecentConversations) {
  auto s = state();
  EXPECT_EQ(s["inbox"]["available"], true);
  EXPECT_EQ(s["inbox"]["unread"], 0);
  EXPECT_EQ(s["inbox"]["recent"], Json::array());
  // The server's address ends in a slash, and it must not be doubled in front of chat.js.
  EXPECT_EQ(s["inbox"]["chat_script"], "http://service.test/chat.js");
  // The clock moves with every reading, so each conversation is later than the one before, however
  // fast the loop runs.
  for (auto name : {"One", "Two", "Three", "Four"}) converse(name, std::string("from ") + name);
  s = state();
  EXPECT_EQ(s["inbox"]["unread"], 4);
  auto recent = s["inbox"]["recent"];
  // At most three are shown although all four count as unread.
  ASSERT_EQ(recent.size(), 3u);
  std::vector<std::string> names;
  for (const auto& c : recent) names.push_back(c["name"]);
  // Newest first, so "One", the oldest, is the one left out.
  EXPECT_EQ(names, (std::vector<std::string>{"Four", "Three", "Two"}));
  EXPECT_EQ(recent[0]["last"], "from Four");
  EXPECT_EQ(recent[0]["last_by"], "visitor");
  EXPECT_TRUE(recent[0].contains("here"));
}

// A long last message: the state's recent conversations keep 160
// characters of it, the Inbox list 120 (each ending in "…").
TEST_F(InboxRoutes, RecentConversationsClipTheLastMessageTo160AndTheList120) {
  // The wanted numbers count characters and include the closing mark: a clipped list entry is 119
  // characters of the message plus "…".
  struct Case {
    std::string text;
    size_t recent;  // characters shown in the state's `recent`
    size_t list;    // and in GET /api/inbox
  };
  const std::string ab = "ab";
  const Case cases[] = {
      {std::string(100, 'a'), 100, 100},
      {std::string(150, 'b'), 150, 120},
      {std::string(160, 'c'), 160, 120},
      {std::string(400, 'd'), 160, 120},
      {std::string(300, 'e') + "\xC3\xA9", 160, 120},  // counted in characters, not bytes
  };
  // Counts the bytes that do not continue a UTF-8 character, that is, those not of the form
  // 10xxxxxx. The three bytes of "…" therefore count as one.
  auto runes = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    // A new name each round lets converse() find the right conversation, and the moving clock puts
    // it first in both lists.
    converse("Visitor " + std::to_string(n++), c.text);
    auto recent = state()["inbox"]["recent"];
    ASSERT_FALSE(recent.empty());
    std::string last = recent[0]["last"];
    EXPECT_EQ(runes(last), c.recent) << last;
    auto list = jsonOf(call("GET", "/api/inbox"))["conversations"];
    ASSERT_FALSE(list.empty());
    std::string listed = list[0]["last"];
    EXPECT_EQ(runes(listed), c.list) << listed;
    // The shorter text must be the beginning of the longer one. When the list clipped the message,
    // the three bytes of "…" are cut off first: 150 letters are whole in the state, while the list
    // holds 119 and the mark. At 100 letters nothing is clipped and nothing is cut.
    EXPECT_EQ(last.rfind(listed.substr(0, listed.size() - (c.list < runes(c.text) ? 3 : 0)), 0), 0u);
  }
}

}  // namespace
}  // namespace ambrel
