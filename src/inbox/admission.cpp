// The checks a visitor's message passes before anything is written, and the
// store of an admitted message with its attachments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "inbox/filetype.h"
#include "protocol/visitor_email.h"
#include "inbox/inbox.h"
#include "inbox/text.h"
#include "visits/webrtc.h"

namespace ambrel {

namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr auto kConvWindow = hours(1);
constexpr auto kMsgWindow = minutes(10);
constexpr auto kFileWindow = hours(1);
constexpr size_t kMsgsPerWindow = 30;
constexpr size_t kConvsPerIP = 5;
constexpr size_t kConvsPerNode = 50;
// 50 * 1024 * 1024 bytes, counted per conversation, or per address for a visitor who has no
// conversation yet.
constexpr int64_t kFileBytesPerHour = 52428800;
// Above this number of keys in one map, trimMapsLocked sweeps out the stale ones.
constexpr size_t kMapKeys = 10000;

Error offRefusal() { return errRefused("internal", refusal::kOff); }

// Expects the oldest entry first and stops at the first one still inside the window. With a window
// of 10 minutes at 12:10, entries from 11:58 and 12:00 go, since an age equal to the window counts
// as old, and one from 12:01 stays.
template <class T, class TimeOf>
void dropOld(std::vector<T>& list, SysTime now, SysTime::duration window, TimeOf timeOf) {
  size_t i = 0;
  while (i < list.size() && now - timeOf(list[i]) >= window) i++;
  list.erase(list.begin(), list.begin() + static_cast<long>(i));
}

void dropOldTimes(std::vector<SysTime>& list, SysTime now, SysTime::duration window) {
  dropOld(list, now, window, [](SysTime t) { return t; });
}

// "Spam/abc" and "abc" both give "abc", so a block rule for a folder matches wherever the
// conversation is filed.
std::string folderOf(const std::string& ref) { return ref.rfind("Spam/", 0) == 0 ? ref.substr(5) : ref; }

// Tests code points, not bytes: É is stored as C3 89 in UTF-8, and its second byte would look like
// a control character if taken alone.
bool hasControlRune(std::string_view s) {
  for (uint32_t cp : decodeRunes(s))
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  return false;
}

// Creates dst or fails, and never overwrites an existing file. placeFileLocked relies on the Exist
// error to move on to its next candidate name.
Status copyExclusive(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoError(errno, "open", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may change errno, so the reason open failed is kept first.
    int e = errno;
    ::close(in);
    return fail(errnoError(e, "open", dst));
  }
  char buf[65536];
  Status st = ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = fail(errnoError(errno, "read", src));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked: if it accepts 40000 of 65536, the next round sends
    // the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = fail(errnoError(errno, "write", dst));
        break;
      }
      off += w;
    }
    // The break after a write error leaves just the inner loop; this one ends the copy.
    if (!st) break;
  }
  ::close(in);
  // The caller deletes the source once this function succeeds, so the data has to reach the disk
  // before that.
  if (st && ::fsync(out) != 0) st = fail(errnoError(errno, "sync", dst));
  if (!st) {
    ::close(out);
    ::unlink(dst.c_str());
    return st;
  }
  if (::close(out) != 0) return fail(errnoError(errno, "close", dst));
  return ok();
}

}  // namespace

// Call with mu_ held. The parsed rules are kept until the file's modification time or size
// changes, and the reference points into that cache, so it must not be used after the lock is
// given up. Without a folder or a file there are no rules.
const BlockedRules& Inbox::blockedLocked() {
  static const BlockedRules kEmpty{};
  std::string path = pathJoin(dir_, "blocked.txt");
  struct stat st {};
  if (dir_.empty() || ::stat(path.c_str(), &st) != 0) return kEmpty;
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (blocked_.parsed && blocked_.modTimeNs == mtime && blocked_.size == st.st_size) return blocked_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kEmpty;
  std::string data;
  char buf[65536];
  while (data.size() < kBlockedFileLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kBlockedFileLimit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  blocked_ = parseBlockedRules(data);
  // These values were taken before the file was read. If it is changed during the read, the next
  // stat differs from them and the rules are parsed again.
  blocked_.modTimeNs = mtime;
  blocked_.size = st.st_size;
  return blocked_;
}

Status Inbox::checkIP(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return fail(offRefusal());
  if (blockedLocked().blocks("", ip, "")) return fail(errRefused("blocked", refusal::kBlocked));
  return ok();
}

// Calling it again for a session that has its slot changes nothing. Both limits are tested before
// any counter moves, so a refusal leaves nothing to undo.
Status Inbox::openChatSlot(const ChatSessionPtr& s) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return fail(offRefusal());
  if (s->slot) return ok();
  if (openChat_ >= kChatSlots) return fail(errRefused("limit", refusal::kSlots));
  // One address gets the share of the slots that it gets of the visits.
  std::string addr = addressKey(s->ip);
  if (!addr.empty()) {
    auto it = chatByAddr_.find(addr);
    if (it != chatByAddr_.end() && it->second >= VisitSlots::perAddressLimit(kChatSlots))
      return fail(errRefused("limit", refusal::kSlots));
    chatByAddr_[addr]++;
  }
  openChat_++;
  s->slot = true;
  // Kept so that giveBackSlot lowers the very counter that was raised here. It is empty when the
  // address gave no key, and then only the total was counted.
  s->slotAddr = addr;
  if (!s->tokenHash.empty()) subs_[s->tokenHash][s.get()] = s;
  return ok();
}

namespace {
// The caller holds mu_ and has checked s.slot; a second call for the same slot would lower the
// total twice. An address whose count falls to zero is erased, so the map holds just addresses
// with open chats.
void giveBackSlot(int& open, std::map<std::string, int>& byAddr, ChatSession& s) {
  open--;
  s.slot = false;
  if (s.slotAddr.empty()) return;
  auto it = byAddr.find(s.slotAddr);
  if (it != byAddr.end() && --it->second < 1) byAddr.erase(it);
  s.slotAddr.clear();
}
}  // namespace

// Gives true to the one call that returns the slot. An upload reservation is left standing, unlike
// in endSession.
bool Inbox::releaseChatSlot(const ChatSessionPtr& s) {
  std::lock_guard lock(mu_);
  if (!s->slot) return false;
  giveBackSlot(openChat_, chatByAddr_, *s);
  detachLocked(s.get());
  return true;
}

void Inbox::endSession(const ChatSessionPtr& s) {
  std::lock_guard lock(mu_);
  if (s->slot) giveBackSlot(openChat_, chatByAddr_, *s);
  releaseReservationLocked(*s);
  detachLocked(s.get());
}

void Inbox::releaseReservation(const ChatSessionPtr& s) {
  std::lock_guard lock(mu_);
  releaseReservationLocked(*s);
}

// Call with mu_ held. It uses the key noted at admission, because the session may have changed its
// token since. Clearing the amount makes a second call harmless.
void Inbox::releaseReservationLocked(ChatSession& s) {
  if (s.reservedBytes == 0) return;
  reservedAll_ -= s.reservedBytes;
  auto it = reservedByKey_.find(s.reservedKey);
  if (it != reservedByKey_.end() && (it->second -= s.reservedBytes) <= 0) reservedByKey_.erase(it);
  s.reservedBytes = 0;
  s.reservedKey.clear();
}

// An unknown token is not an error: the result comes back with found unset and the session stays
// unattached. The block rules are checked before attaching, so a blocked visitor never gets that
// far.
Result<ResumeResult> Inbox::resume(const ChatSessionPtr& s, const std::string& token) {
  std::lock_guard lock(mu_);
  if (dir_.empty()) return fail(offRefusal());
  ResumeResult r;
  std::string hash = tokenHash(token);
  auto e = findByHashLocked(hash);
  if (!e) return r;
  if (blockedLocked().blocks(e->rec.email, s->ip, folderOf(e->ref))) return fail(errRefused("blocked", refusal::kBlocked));
  attachLocked(s, hash);
  s->convEmail = e->rec.email;
  s->convFolder = folderOf(e->ref);
  r.found = true;
  auto& msgs = e->rec.messages;
  // Only the newest kHistoryItems messages are sent: if the limit were 50, a conversation of 120
  // would start at index 70.
  size_t from = msgs.size() > kHistoryItems ? msgs.size() - kHistoryItems : 0;
  // The IDs are collected before the messages are moved into the result, which leaves the moved
  // strings without a dependable value.
  for (size_t i = from; i < msgs.size(); i++)
    if (msgs[i].from == "owner" && !msgs[i].seen) s->unseen.insert(msgs[i].id);
  r.history.assign(std::make_move_iterator(msgs.begin() + static_cast<long>(from)), std::make_move_iterator(msgs.end()));
  return r;
}

// Returns the trimmed values, which are the ones checked. The name's limit counts characters
// rather than bytes, and the checks that need no shared state run before the mutex is taken.
Result<VisitorForm> Inbox::checkForm(const std::string& nameIn, const std::string& emailIn, const std::string& ip) {
  VisitorForm f{std::string(trimSpace(nameIn)), std::string(trimSpace(emailIn))};
  if (f.name.empty() || runeCount(f.name) > 80 || hasControlRune(f.name))
    return fail(errRefused("form", fmt::format("Please enter your name (up to {} characters).", 80)));
  if (!ValidVisitorEmail(f.email)) return fail(errRefused("form", refusal::kEmail));
  std::lock_guard lock(mu_);
  if (dir_.empty()) return fail(offRefusal());
  if (blockedLocked().blocks(f.email, ip, "")) return fail(errRefused("blocked", refusal::kBlocked));
  return f;
}

// Decides from the declared sizes, before the files arrive. On success it only reserves their
// bytes; the message and any new conversation are counted in storeVisitorMessage, so one that
// never arrives uses up no allowance.
Status Inbox::admitMessage(const ChatSessionPtr& s, const std::string& text, const std::vector<DeclaredFile>& files) {
  if (runeCount(text) > kMaxTextChars)
    return fail(errRefused("limit", fmt::format("That message is too long (up to {} characters).", kMaxTextChars)));
  int64_t total = 0;
  for (const auto& f : files) {
    if (f.size > kMaxFileBytes) return fail(errRefused("limit", clipRunes(f.name, 60) + " is larger than 10 MB."));
    total += f.size;
  }
  SysTime t = now();
  // The free-space query runs without the mutex (it may be slow on a
  // network volume); its answer is judged below, in the order of the checks.
  std::optional<Result<uint64_t>> free;
  if (total > 0) {
    std::string dir;
    {
      std::lock_guard lock(mu_);
      if (dir_.empty()) return fail(offRefusal());
      dir = dir_;
    }
    free = opts_.freeSpace(dir);
  }
  std::lock_guard lock(mu_);
  // The inbox may have been switched off while the mutex was released for the free-space query.
  if (dir_.empty()) return fail(offRefusal());
  // An earlier reservation of this session is dropped first, otherwise it would count against the
  // new message.
  releaseReservationLocked(*s);
  bool attached = !s->tokenHash.empty();
  std::string email = attached ? s->convEmail : (s->form ? s->form->email : "");
  std::string folder = attached ? s->convFolder : "";
  if (blockedLocked().blocks(email, s->ip, folder)) return fail(errRefused("blocked", refusal::kBlocked));
  // A visitor without a conversation is counted by address. storeVisitorMessage builds the same
  // key, so both must change together.
  std::string key = attached ? s->tokenHash : "ip:" + s->ip;
  auto& msgs = convMsgs_[key];
  dropOldTimes(msgs, t, kMsgWindow);
  // Worked out before the erase below, which destroys the list that msgs refers to. The lookup
  // creates an entry for a new key, and erasing an empty one keeps the map from filling with them.
  // The 31st message within ten minutes is refused.
  bool tooMany = msgs.size() >= kMsgsPerWindow;
  if (msgs.empty()) convMsgs_.erase(key);
  if (tooMany) return fail(errRefused("limit", refusal::kRate));
  // Only a message that would start a conversation is held to these limits, five an hour per
  // address and 50 for the whole node.
  if (!attached) {
    auto& byIP = ipConv_[s->ip];
    dropOldTimes(byIP, t, kConvWindow);
    dropOldTimes(nodeConv_, t, kConvWindow);
    bool refuse = byIP.size() >= kConvsPerIP || nodeConv_.size() >= kConvsPerNode;
    if (byIP.empty()) ipConv_.erase(s->ip);
    if (refuse) return fail(errRefused("limit", refusal::kNewConvs));
  }
  if (total > 0) {
    // What was stored within the hour and what other uploads under the
    // same key were admitted for and are still arriving.
    auto& sizes = convFile_[key];
    dropOld(sizes, t, kFileWindow, [](const SizeAt& x) { return x.at; });
    int64_t sum = 0;
    for (const auto& x : sizes) sum += x.bytes;
    if (sizes.empty()) convFile_.erase(key);
    if (auto r = reservedByKey_.find(key); r != reservedByKey_.end()) sum += r->second;
    // With 30 MiB stored and 15 MiB still arriving, another 5 MiB just fits, because the sum may
    // equal the limit of 50 MiB.
    if (sum + total > kFileBytesPerHour) return fail(errRefused("limit", refusal::kFileVolume));
    // A failed query counts as a full disk. Bytes promised to other sessions are taken off the
    // free space first, and the signed type lets the difference go below zero instead of wrapping
    // round.
    if (!*free || static_cast<int64_t>(**free) - reservedAll_ < total + kMinFreeBytes)
      return fail(errRefused("disk", refusal::kDisk));
    reservedByKey_[key] += total;
    reservedAll_ += total;
    s->reservedKey = key;
    s->reservedBytes = total;
  }
  return ok();
}

// Erases just the keys whose entries have all left the window, so a map full of recent ones may
// stay above the limit.
void Inbox::trimMapsLocked(SysTime t) {
  auto trim = [&](auto& map, SysTime::duration window, auto timeOf) {
    if (map.size() <= kMapKeys) return;
    for (auto it = map.begin(); it != map.end();) {
      bool allOld = true;
      for (const auto& x : it->second)
        if (t - timeOf(x) < window) allOld = false;
      it = allOld ? map.erase(it) : std::next(it);
    }
  };
  trim(ipConv_, kConvWindow, [](SysTime x) { return x; });
  trim(convMsgs_, kMsgWindow, [](SysTime x) { return x; });
  trim(convFile_, kFileWindow, [](const SizeAt& x) { return x.at; });
}

// With base "photo" and ext ".jpg" it tries "photo.jpg", then "photo (2).jpg", up to number 999.
// link fails if the name exists, so no attachment is overwritten. When linking fails for another
// reason, such as a temporary file on a different file system, the file is copied instead.
Result<std::string> Inbox::placeFileLocked(const std::string& ref, const ReceivedFile& f) const {
  std::string base = safeFileBase(f.name);
  std::string folder = refPathLocked(ref);
  for (int n = 1; n <= 999; n++) {
    std::string cand = n == 1 ? base + f.ext : fmt::format("{} ({}){}", base, n, f.ext);
    std::string dst = pathJoin(folder, cand);
    if (::link(f.tmp.c_str(), dst.c_str()) == 0) {
      ::unlink(f.tmp.c_str());
      return cand;
    }
    if (errno == EEXIST) continue;
    auto st = copyExclusive(f.tmp, dst);
    if (st) {
      ::unlink(f.tmp.c_str());
      return cand;
    }
    if (st.error().is(ErrorKind::Exist)) continue;
    return fail(st.error());
  }
  return fail("could not name the attachment");
}

// Returns the token of a conversation this message started, or an empty string for an existing
// one. The record keeps only the token's hash, so the plain token exists just in this return
// value.
Result<std::string> Inbox::storeVisitorMessage(const ChatSessionPtr& s, const std::string& text,
                                               const std::vector<ReceivedFile>& files) {
  std::string newToken;
  std::string notifyName;
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    SysTime t = now();
    // The reservation made at admission ends here: the bytes are counted
    // below when the message is stored, and given up when it is not.
    std::string admittedKey = s->reservedKey;
    releaseReservationLocked(*s);
    if (dir_.empty()) return fail(offRefusal());
    // A message without attachments reserved nothing and so has no stored key; it is rebuilt by
    // the rule admitMessage uses.
    if (admittedKey.empty()) admittedKey = s->tokenHash.empty() ? "ip:" + s->ip : s->tokenHash;
    std::optional<ConvEntry> e;
    if (!s->tokenHash.empty()) {
      e = findByHashLocked(s->tokenHash);
      // The session still holds a token, but its conversation can no longer be found.
      if (!e) return fail(errRefused("internal", refusal::kGone));
    } else {
      if (!s->form) return fail(errRefused("form", refusal::kFormFirst));
      newToken = randomHex(16);
      auto folder = newConvDirLocked(t, s->form->name);
      if (!folder) {
        log_.error("cannot create a conversation folder", {{"error", folder.error()}});
        return fail(errRefused("internal", refusal::kNotSaved));
      }
      e = ConvEntry{*folder, false, {}};
      e->rec.version = 1;
      e->rec.tokenSha256 = tokenHash(newToken);
      e->rec.name = s->form->name;
      e->rec.email = s->form->email;
      e->rec.ip = s->ip;
      e->rec.created = t;
      e->rec.updated = t;
      ipConv_[s->ip].push_back(t);
      nodeConv_.push_back(t);
      byHash_[e->rec.tokenSha256] = e->ref;
    }
    if (e->rec.messages.size() >= kMaxConvMessages) return fail(errRefused("limit", refusal::kFull));
    ConvMessageRec m{randomHex(8), "visitor", text, t, {}, false};
    int64_t bytes = 0;
    for (const auto& f : files) {
      auto name = placeFileLocked(e->ref, f);
      if (!name) {
        log_.error("cannot store an attachment", {{"error", name.error()}});
        return fail(errRefused("internal", refusal::kFileNotSaved));
      }
      // The name actually given on disk, which may carry a number, and not the one the visitor
      // sent.
      m.files.push_back(*name);
      bytes += f.size;
    }
    e->rec.messages.push_back(m);
    e->rec.updated = t;
    // Written after the attachments are in place, so the record does not name a file that has yet
    // to be stored.
    if (auto st = writeRecordLocked(e->ref, e->rec); !st) {
      log_.error("cannot write a conversation record", {{"error", st.error()}});
      // The visitor is told nothing was saved (a full disk, say), so nothing
      // stays: not the message's attachments, nor the folder of the
      // conversation it would have started.
      std::string folder = refPathLocked(e->ref);
      for (const auto& f : m.files) ::unlink(pathJoin(folder, f).c_str());
      // rmdir removes only an empty folder, so the attachments have to go first.
      if (!newToken.empty()) ::rmdir(folder.c_str());
      return fail(errRefused("internal", refusal::kNotSaved));
    }
    appendTextLocked(e->ref, e->rec, m);
    // The session is attached only once the record is written. After a failed first message it
    // therefore has no token, and the next attempt starts a new conversation.
    if (!newToken.empty()) {
      attachLocked(s, e->rec.tokenSha256);
      s->convEmail = e->rec.email;
      s->convFolder = folderOf(e->ref);
    }
    convMsgs_[s->tokenHash].push_back(t);
    if (bytes > 0) convFile_[s->tokenHash].push_back(SizeAt{t, bytes});
    // A message that started a conversation was admitted under the visitor's
    // address: it counts there too, so that the next new conversation from
    // that address sees it.
    if (admittedKey != s->tokenHash) {
      convMsgs_[admittedKey].push_back(t);
      if (bytes > 0) convFile_[admittedKey].push_back(SizeAt{t, bytes});
    }
    trimMapsLocked(t);
    notify = !e->spam;
    notifyName = e->rec.name;
  }
  if (notify) {
    std::function<void(const std::string&, const std::string&)> cb;
    {
      // The callback is copied under its own mutex and runs with neither lock held, so it may call
      // into the inbox, and a slow one does not hold up other visitors.
      std::lock_guard lock(hooksMu_);
      cb = onMessage_;
    }
    if (cb) cb(notifyName, text);
  }
  return newToken;
}

}  // namespace ambrel
