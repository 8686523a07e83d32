// The Inbox: the folder where visitors' messages are kept, one sub-folder per
// conversation with its record (conversation.json), its transcript
// (messages.txt) and its attachments. It holds the owner's operations, the
// admission checks of the message channel, the store of a visitor's message
// and the registry of visitors connected right now.
//
// Threads: every method may be called from any thread. One mutex guards the
// state and every file operation in the folder; it is never held while a
// callback runs or while anything is sent to a visitor.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "inbox/blocked.h"
#include "inbox/folder_size.h"

namespace ambrel {

inline constexpr int64_t kMinFreeBytes = 104857600;  // attachments need this much left over
inline constexpr size_t kMaxConversations = 10000;   // scan cap
inline constexpr size_t kMaxRecordBytes = 16777216;
inline constexpr size_t kMaxConvMessages = 2000;
inline constexpr size_t kMaxTextChars = 4000;
inline constexpr int64_t kMaxFileBytes = 10485760;
inline constexpr int kChatSlots = 8;
// A chat slot whose session has had no frame and no attachment in flight
// for this long is given back.
inline constexpr std::chrono::minutes kChatIdle{5};
inline constexpr size_t kHistoryItems = 200;
inline constexpr size_t kSizeWalkCap = 200000;
// How old the Inbox folder's size may be before a call of Stats walks it again.
inline constexpr std::chrono::milliseconds kSizeMaxAge{10000};

// Refusal codes and the sentences shown to visitors.
namespace refusal {
inline constexpr const char* kOff = "This site isn't taking messages right now.";
inline constexpr const char* kGone = "This conversation no longer exists. Start a new one.";
inline constexpr const char* kNotSaved = "Your message couldn't be saved. Please try again later.";
inline constexpr const char* kFileNotSaved = "Your file couldn't be saved. Please try again later.";
inline constexpr const char* kWrong = "Something went wrong. Please try again.";
inline constexpr const char* kSlots = "Too many people are messaging right now. Try again in a few minutes.";
inline constexpr const char* kNewConvs = "Too many new conversations right now. Please try again later.";
inline constexpr const char* kRate = "You've sent a lot of messages. Please wait a few minutes.";
inline constexpr const char* kFileVolume = "You've sent a lot of files. Please wait an hour before sending more.";
inline constexpr const char* kFull = "This conversation is full. Start a new one.";
inline constexpr const char* kBlocked = "Messages from you aren't being accepted.";
inline constexpr const char* kEmail = "Please enter a valid email address, so you can get a reply.";
inline constexpr const char* kFormFirst = "Please enter your name and email first.";
inline constexpr const char* kDisk = "Files can't be received right now. You can still send text.";
}  // namespace refusal

// errRefused: an error of kind Refused carrying the short code and the
// sentence for the visitor ("code" + US + "sentence" in its text; read them
// with refusalCode and refusalReason).
Error errRefused(std::string code, std::string reason);
bool isRefusal(const Error& e);
std::string refusalCode(const Error& e);
std::string refusalReason(const Error& e);

struct ConvMessageRec {
  std::string id;
  std::string from;  // "visitor" or "owner"
  std::string text;
  SysTime time{};
  std::vector<std::string> files;
  bool seen = false;
};

// conversation.json. A zero time (SysTime{}) is written as 0001-01-01T00:00:00Z.
struct ConvRecord {
  int version = 1;
  std::string tokenSha256;
  std::string name;
  std::string email;
  std::string ip;
  SysTime created{};
  SysTime updated{};
  SysTime ownerReadAt{};
  std::vector<ConvMessageRec> messages;
};

std::string encodeRecord(const ConvRecord& r);  // indented, with the final newline
Result<ConvRecord> decodeRecord(std::string_view text);
// One transcript block of messages.txt.
std::string transcriptBlock(const ConvRecord& r, const ConvMessageRec& m);

struct ConvFile {
  std::string name;
  int64_t size = 0;
  bool image = false;
  bool missing = false;
};

struct ConvSummary {
  std::string ref;
  std::string name;
  std::string email;
  bool spam = false;
  SysTime created{};
  SysTime updated{};
  int unread = 0;
  std::string last;
  std::string lastBy;
  bool here = false;
  int files = 0;
};

struct ConvMessage {
  std::string id, from, text;
  SysTime time{};
  std::vector<ConvFile> files;
  bool seen = false;
};

struct ConvDetail {
  ConvSummary summary;
  std::string ip;
  std::vector<ConvMessage> messages;
};

struct InboxStats {
  std::string dir;
  std::string problem;
  int64_t size = 0;
  int64_t free = -1;
  bool filesOK = false;
  int64_t minFree = kMinFreeBytes;
  int unread = 0;
  std::vector<std::string> blockedBad;
  std::string blockedFile;
};

struct VisitorForm {
  std::string name;
  std::string email;
};

struct DeclaredFile {
  std::string name;
  int64_t size = 0;
};

// An attachment that arrived completely and passed the checks.
struct ReceivedFile {
  std::string tmp;   // its temporary file in .incoming
  std::string name;  // declared by the visitor
  std::string ext;   // chosen by the node
  int64_t size = 0;
};

// A visitor's message channel as the Inbox sees it. The fields are read and
// written only by the session's own (serialised) handler and by the Inbox
// methods it calls; deliverReply may be called from any thread.
class ChatSession {
 public:
  virtual ~ChatSession() = default;
  // Pushes an owner message to the visitor; failures are the session's business.
  virtual void deliverReply(const ConvMessageRec& m) = 0;

  std::string ip;
  std::string tokenHash;  // the conversation it is attached to; "" while none
  std::string convEmail, convFolder;
  std::optional<VisitorForm> form;
  bool slot = false;

  // Guarded by the Inbox's mutex:
  std::string slotAddr;            // the address key its chat slot is counted under
  std::set<std::string> unseen;    // owner messages shown to it and not yet acknowledged
  std::string reservedKey;         // rate key of the attachment bytes admitted and not yet stored
  int64_t reservedBytes = 0;
};
using ChatSessionPtr = std::shared_ptr<ChatSession>;

struct ResumeResult {
  bool found = false;
  std::vector<ConvMessageRec> history;  // the last 200, oldest first
};

struct InboxOptions {
  // Free bytes for the current user on the volume of a path.
  std::function<Result<uint64_t>(const std::string&)> freeSpace;
  // The clock of every time the Inbox records and of the rate windows.
  std::function<SysTime()> now;
  // Moves a folder to the trash (the desktop's System::moveToTrash).
  std::function<Status(const std::string&)> moveToTrash;
  // The home folder, for the default Inbox folder.
  std::function<Result<std::string>()> home;
};

class Inbox {
 public:
  // Never fails: a folder that cannot be used leaves messages off, with the
  // reason in Problem().
  static std::shared_ptr<Inbox> OpenInbox(const std::string& dataDir, std::function<std::string()> publicDir,
                                          Logger log, InboxOptions options = {});
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Set during start-up.
  void setConflict(std::function<Status(const std::string&)> conflict);
  void setOnMessage(std::function<void(const std::string& name, const std::string& text)> onMessage);
  void setOwnerName(std::function<std::string()> ownerName);
  std::string ownerName() const;

  std::string Dir() const;
  std::string Problem() const;
  Status SetDir(const std::string& path);
  Status CheckPublicCandidate(const std::string& path) const;

  std::vector<ConvSummary> List();
  std::vector<ConvSummary> Recent(size_t count);
  int Unread();
  InboxStats Stats();
  // Stats and List from one scan, as the settings page's Inbox route wants
  // them both.
  std::pair<InboxStats, std::vector<ConvSummary>> StatsAndList();
  Result<ConvDetail> Get(const std::string& ref);
  Status Reply(const std::string& ref, const std::string& text);
  Result<std::string> SetSpam(const std::string& ref, bool spam);
  Status Block(const std::string& ref);
  Status Delete(const std::string& ref, bool permanent);
  Result<std::string> FilePath(const std::string& ref, const std::string& name);
  Result<std::string> ConvDir(const std::string& ref);

  // ---- the message channel's side ----
  Status checkIP(const std::string& ip);
  // Takes a chat slot (at most kChatSlots, and a share of them per visitor
  // address). A session attached to a conversation is registered again as
  // connected to it.
  Status openChatSlot(const ChatSessionPtr& s);
  // Gives back the slot of a session that has gone quiet; it stays attached
  // to its conversation but no longer counts as connected. False when it
  // held no slot.
  bool releaseChatSlot(const ChatSessionPtr& s);
  // At the end of a channel: gives back its slot (if it holds one) and
  // removes it from the registry of connected visitors.
  void endSession(const ChatSessionPtr& s);
  Result<ResumeResult> resume(const ChatSessionPtr& s, const std::string& token);
  Result<VisitorForm> checkForm(const std::string& name, const std::string& email, const std::string& ip);
  // Admits a message. The declared attachment bytes are reserved against
  // the free space and the hourly file volume until the message is stored
  // (storeVisitorMessage counts them), refused or dropped (releaseReservation).
  Status admitMessage(const ChatSessionPtr& s, const std::string& text, const std::vector<DeclaredFile>& files);
  void releaseReservation(const ChatSessionPtr& s);
  // The new conversation token, or "" for an existing conversation.
  Result<std::string> storeVisitorMessage(const ChatSessionPtr& s, const std::string& text,
                                          const std::vector<ReceivedFile>& files);
  // Marks an owner message seen. Only a message shown to this session and
  // not yet acknowledged by it leads to a lookup and a write; anything else
  // is answered from the session's own state.
  void ack(const ChatSessionPtr& s, const std::string& id);
  // The folder for attachments still arriving (created when missing).
  Result<std::string> incomingDir();

  // Sessions registered for a conversation right now (for tests and the page).
  size_t subscriberCount(const std::string& tokenHash) const;
  int openChats() const;
  // How many folder scans have run (each reads every conversation's record
  // status); tests use it to show that a path does not scan.
  uint64_t scanCount() const;
  // Bytes of attachments admitted and not yet stored or given up.
  int64_t reservedBytes() const;

  static std::string DefaultInboxDirFor(const std::string& home);

 private:
  struct ConvEntry {
    std::string ref;
    bool spam = false;
    ConvRecord rec;
  };
  // One conversation as a scan meets it; the record is valid only while the
  // scan's callback runs.
  struct ConvView {
    const std::string& ref;
    bool spam;
    const ConvRecord& rec;
  };
  struct SizeAt {
    SysTime at;
    int64_t bytes;
  };

  Inbox(std::string dataDir, std::function<std::string()> publicDir, Logger log, InboxOptions options);

  Status checkDir(const std::string& path) const;
  // Completes transcripts whose last block a crash cut short.
  void repairTranscripts();
  Status prepare(const std::string& dir) const;
  // Visits the conversations in scan order (the Inbox folder's, then
  // Spam's, at most kMaxConversations) until fn returns false.
  void scanLocked(const std::function<bool(const ConvView&)>& fn) const;
  std::optional<ConvEntry> findByRefLocked(const std::string& ref) const;
  // By token hash through the index, checked against the record on disk;
  // a stale index entry (a folder moved by hand) is put right by a scan.
  std::optional<ConvEntry> findByHashLocked(const std::string& hash) const;
  // The conversation at a reference, read through the record cache.
  std::optional<ConvEntry> loadLocked(const std::string& ref) const;
  // The parsed record of a conversation whose record file has status st
  // (through the cache); null when unreadable. scratch holds an uncached one.
  const ConvRecord* recordLocked(const std::string& ref, const std::string& path, const struct stat& st,
                                 ConvRecord& scratch, uint64_t gen) const;
  void releaseReservationLocked(ChatSession& s);
  std::string refPathLocked(const std::string& ref) const;
  Status writeRecordLocked(const std::string& ref, const ConvRecord& r) const;
  void appendTextLocked(const std::string& ref, const ConvRecord& r, const ConvMessageRec& m) const;
  Result<std::string> newConvDirLocked(SysTime t, const std::string& name) const;
  Result<std::string> placeFileLocked(const std::string& ref, const ReceivedFile& f) const;
  const BlockedRules& blockedLocked();
  // `clip`: the characters of the last message kept (the list's 120, the
  // settings page's recent conversations 160).
  ConvSummary summaryLocked(const ConvView& e, size_t clip = 120) const;
  // Stats, and the summaries of List into list when it is given.
  InboxStats statsWith(std::vector<ConvSummary>* list);
  void attachLocked(const ChatSessionPtr& s, const std::string& hash);
  void detachLocked(ChatSession* s);
  void trimMapsLocked(SysTime now);
  SysTime now() const;

  const std::string dataDir_;
  const std::function<std::string()> publicDir_;
  const Logger log_;
  const InboxOptions opts_;

  mutable std::mutex hooksMu_;
  std::function<Status(const std::string&)> conflict_;
  std::function<void(const std::string&, const std::string&)> onMessage_;
  std::function<std::string()> ownerName_;

  mutable std::mutex mu_;
  std::string dir_;
  std::string problem_;
  std::map<std::string, std::map<ChatSession*, ChatSessionPtr>> subs_;
  int openChat_ = 0;
  std::map<std::string, int> chatByAddr_;
  std::map<std::string, int64_t> reservedByKey_;
  int64_t reservedAll_ = 0;
  std::map<std::string, std::vector<SysTime>> ipConv_;
  std::vector<SysTime> nodeConv_;
  std::map<std::string, std::vector<SysTime>> convMsgs_;
  std::map<std::string, std::vector<SizeAt>> convFile_;
  BlockedRules blocked_;

  // Parsed records by reference, valid while the file keeps its inode, time
  // and size (every write replaces the file), so that a scan reads only what
  // changed. Bounded by the bytes of record text it stands for; what a whole
  // scan did not meet (its generation is older) is dropped after it.
  struct CachedRecord {
    uint64_t ino = 0;
    int64_t mtimeNs = 0;
    int64_t size = 0;
    uint64_t gen = 0;
    ConvRecord rec;
  };
  mutable std::unordered_map<std::string, CachedRecord> recCache_;
  mutable size_t recCacheBytes_ = 0;
  mutable uint64_t scanGen_ = 0;
  mutable uint64_t scans_ = 0;

  // Conversation reference by token hash: rebuilt by every whole scan,
  // updated when the node creates, moves or deletes a conversation, and
  // checked against the record at each use.
  mutable std::unordered_map<std::string, std::string> byHash_;
  mutable bool indexBuilt_ = false;

  // The folder's size for Stats, taken without mu_ held.
  FolderSize size_{kSizeWalkCap, kSizeMaxAge};
};

using InboxPtr = std::shared_ptr<Inbox>;

// The visitor's conversation token hash: SHA-256 as 64 lower-case hex digits.
std::string tokenHash(const std::string& token);

}  // namespace ambrel
