/*
 * Serves a visitor's chat over one data channel: callbacks queue the frames, a serving task takes
 * them one at a time and turns them into Inbox calls, and the results go back as frames. The
 * visitor must say hello first; a form or a resumed conversation then opens the way for messages.
 * A message with attachments stays pending while binary chunks fill temporary files, one declared
 * file after another, and is stored once the last is complete. Owner replies bypass the queue and
 * go from the session straight to sendFrame. The serving loop finishes only through end, which
 * takes the session out of the Inbox.
 */
#include "inbox/message_channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/files.h"
#include "inbox/filetype.h"
#include "inbox/frames.h"

namespace ambrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An admitted message whose attachments are still arriving. Chunks carry no file name, so
// files[idx] is the one being received, curN its bytes so far and fd/curPath its temporary file;
// got holds the finished ones. Whoever drops a Pending must close fd and unlink both curPath and
// the files in got.
struct Pending {
  std::string id;
  std::string text;
  std::vector<DeclaredFile> files;
  size_t idx = 0;
  int fd = -1;
  std::string curPath;
  int64_t curN = 0;
  std::string head;
  bool sniffed = false;
  FileKind kind = FileKind::Unknown;
  std::vector<ReceivedFile> got;
  int64_t discard = 0;  // bytes still to throw away; 0 while receiving
};

class MsgChannel;

// The Inbox's view of this channel; replies come through it from any thread.
class MsgSession : public ChatSession {
 public:
  // The reference back is weak because the channel owns the session; a strong one would keep both
  // alive for ever.
  explicit MsgSession(std::weak_ptr<MsgChannel> ch) : ch_(std::move(ch)) {}
  void deliverReply(const ConvMessageRec& m) override;

 private:
  std::weak_ptr<MsgChannel> ch_;
};

// One channel. The stack's thread calls enqueue and closeEvent, which only
// touch the queue (under qmu_); the serving task (serve) owns everything
// else and handles the queued events one at a time. Sends are serialised by
// sendMu_ (owner replies come from the settings page's threads).
class MsgChannel : public MessageChannel, public std::enable_shared_from_this<MsgChannel> {
 public:
  MsgChannel(VisitChannelPtr dc, InboxPtr inbox, std::function<std::string()> ip, Logger log,
             MessageChannelOptions opts)
      : dc_(std::move(dc)), inbox_(std::move(inbox)), ipFn_(std::move(ip)), log_(std::move(log)), opts_(opts) {
    if (!opts_.now) opts_.now = [] { return SteadyClock::now(); };
  }

  // ---- the stack's thread ----

  void enqueue(std::string_view data, bool binary) {
    {
      std::lock_guard lock(qmu_);
      if (stopped_) return;
      // The fixed part of the cost makes empty or tiny frames use up the budget too, so the number
      // of queued entries is bounded as well as their bytes.
      size_t cost = data.size() + kQueueEntryCost;
      if (queuedBytes_ + cost <= opts_.queueBytes) {
        queue_.push_back(Event{binary, std::string(data)});
        queuedBytes_ += cost;
        qcv_.notify_all();
        return;
      }
      // The serving task is this far behind: nothing more is taken, and it
      // closes the channel once it looks.
      stopped_ = true;
      flooded_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      qcv_.notify_all();
    }
  }

  // Leaves stopped_ and the queue alone: serve looks at the queue before closeEvent_, so frames
  // that came before the close are still handled.
  void closeEvent() {
    std::lock_guard lock(qmu_);
    closeEvent_ = true;
    qcv_.notify_all();
  }

  // ---- any thread ----

  bool settled() const override {
    std::lock_guard lock(qmu_);
    // A flood or a close counts as unsettled until the serving task has acted on it and set
    // ended_.
    return (queue_.empty() && !busy_ && !flooded_ && !closeEvent_) || ended_;
  }
  bool ended() const override {
    std::lock_guard lock(qmu_);
    return ended_;
  }

  void sendFrame(const NodeFrame& f) {
    // Encoding happens before the lock, so a reply from another thread waits only for the send
    // itself.
    std::string text = Encode(f);
    std::lock_guard lock(sendMu_);
    (void)dc_->sendText(text);
  }

  // ---- the serving task ----

  void serve(const ContextPtr& ctx) {
    auto token = ctx->token();
    lastActivity_ = opts_.now();
    lastRefill_ = lastActivity_;
    for (;;) {
      Event ev;
      bool haveEvent = false, closeSeen = false, flooded = false, cancelled = false;
      {
        std::unique_lock lock(qmu_);
        busy_ = false;
        for (;;) {
          // Every reason to wake is tested again under qmu_ before sleeping, so nothing that
          // arrived while the last event was being handled is missed.
          if (!queue_.empty() || flooded_ || closeEvent_ || token.stop_requested()) break;
          auto deadline = nextDeadline();
          if (!deadline) {
            qcv_.wait(lock, token, [&] { return !queue_.empty() || flooded_ || closeEvent_; });
            continue;
          }
          auto now = opts_.now();
          if (now >= *deadline) break;
          // The deadline is measured with opts_.now, which may be a supplied clock that doesn't
          // run in step with the real wait. Sleeping at most opts_.recheck at a time makes the
          // loop read that clock again.
          auto sleep = std::min<SteadyClock::duration>(*deadline - now, opts_.recheck);
          qcv_.wait_for(lock, token, sleep, [&] { return !queue_.empty() || flooded_ || closeEvent_; });
        }
        // The order decides what wins: a flood discards everything, queued frames go before a
        // close, and a close goes before cancellation. With none of them, the loop was left
        // because a deadline passed, and timers runs.
        if (flooded_) {
          flooded = true;
        } else if (!queue_.empty()) {
          ev = std::move(queue_.front());
          queue_.pop_front();
          // Must take off exactly what enqueue added, or the budget would drift; the size is read
          // from ev because the queue entry is gone by now.
          queuedBytes_ -= ev.data.size() + kQueueEntryCost;
          busy_ = true;
          haveEvent = true;
        } else if (closeEvent_) {
          closeSeen = true;
        } else if (token.stop_requested()) {
          cancelled = true;
        }
      }
      // Comes before the branches because each of them may reach end, which passes session_ to the
      // Inbox.
      ensureSession();
      if (flooded) {
        log_.warn("message channel flooded, closing");
        closeWith("");
      } else if (closeSeen) {
        end();
      } else if (cancelled) {
        closed_ = true;
        dc_->close();
        end();
      } else if (haveEvent) {
        if (!closed_) handle(ev.data, ev.binary);
      } else {
        timers();
      }
      if (ended_) break;
    }
    std::lock_guard lock(qmu_);
    busy_ = false;
  }

 private:
  using SteadyClock = std::chrono::steady_clock;

  struct Event {
    bool binary = false;
    std::string data;
  };

  // The next time a timer is due: the stall of a transfer, or the idle
  // limit of a session holding a slot with nothing in flight.
  std::optional<SteadyClock::time_point> nextDeadline() const {
    if (closed_) return std::nullopt;
    // The stall limit takes the place of the idle limit while a transfer is armed, so a slow
    // upload never costs the visitor the chat slot.
    if (stallArmed_) return stallAt_;
    if (session_ && session_->slot) return lastActivity_ + opts_.idle;
    return std::nullopt;
  }

  void timers() {
    if (closed_) return;
    auto now = opts_.now();
    if (stallArmed_) {
      if (now < stallAt_) return;
      stallArmed_ = false;
      log_.info("closing message channel", {{"reason", "attachment stalled"}});
      closed_ = true;
      dropPending();
      dc_->close();
      end();
      return;
    }
    if (session_ && session_->slot && now >= lastActivity_ + opts_.idle) {
      // Only the slot is given back; the channel stays open. idledOut_ makes handle ask for a slot
      // again when the next accepted frame comes.
      if (!inbox_->releaseChatSlot(session_)) return;
      idledOut_ = true;
      log_.info("chat slot given back", {{"reason", "idle"}});
      refused("", errRefused("limit", refusal::kSlots));
    }
  }

  void ensureSession() {
    if (session_) return;
    // Created here and not in the constructor, because weak_from_this gives an empty pointer until
    // a shared_ptr owns the channel. The address is read once and kept for the session.
    session_ = std::make_shared<MsgSession>(weak_from_this());
    session_->ip = ipFn_ ? ipFn_() : std::string();
  }

  // Whether a text frame may be acted on: a burst, then a steady rate.
  bool takeFrameToken(SteadyClock::time_point now) {
    if (now > lastRefill_) {
      // Whole intervals only. If 2.5 intervals have passed, gained is 2 and lastRefill_ moves on
      // by 2, so the remaining half counts next time. A full bucket sets lastRefill_ to now, so
      // quiet time can't be saved up beyond the burst.
      auto gained = (now - lastRefill_) / kFrameEvery;
      if (gained > 0) {
        tokens_ = static_cast<int>(std::min<int64_t>(kFrameBurst, tokens_ + static_cast<int64_t>(gained)));
        lastRefill_ = tokens_ == kFrameBurst ? now : lastRefill_ + gained * kFrameEvery;
      }
    }
    if (tokens_ == 0) return false;
    tokens_--;
    return true;
  }

  void handle(std::string_view data, bool binary) {
    auto now = opts_.now();
    // Binary frames cost no token; the sizes declared in the admitted message limit them instead.
    if (binary) {
      lastActivity_ = now;
      return handleBinary(data);
    }
    if (pending_) {
      // While bytes are being discarded the visitor has already been told of the refusal, so a
      // text frame simply ends the discarding. Its reservation was given back by refuseFiles, so
      // dropPending releases a second time and releaseReservation must accept that.
      if (pending_->discard == 0) return closeWith("text frame in the middle of an attachment");
      dropPending();
    }
    bool allowed = takeFrameToken(now);
    if (allowed) {
      // Counts only consecutive frames over the rate; a single allowed frame starts the count
      // afresh.
      overrun_ = 0;
    } else if (++overrun_ >= kFrameOverrun) {
      return closeWith("too many frames");
    }
    auto f = DecodeVisitorFrame(data);
    if (!f) return closeWith("malformed frame");
    if (!hello_ && f->type != "hello") return closeWith("expected hello");
    // A hello passes even over the rate, because onHello itself closes the channel on a second
    // one.
    if (!allowed && f->type != "hello") {
      // Nothing of an over-the-rate frame is acted on; a message or a form
      // gets the answer the visitor waits for.
      if (f->type == "msg") return refused(f->id, errRefused("limit", refusal::kRate));
      if (f->type == "form") return refused("", errRefused("limit", refusal::kRate));
      return;
    }
    // An acknowledgement keeps nothing going: a visitor who only sends
    // those is quiet.
    if (f->type != "ack") lastActivity_ = now;
    if (f->type == "hello") return onHello(*f);
    // A session that gave its slot back while quiet asks for one again when
    // the visitor is back; without one it goes on as after a refused hello.
    if (idledOut_ && !session_->slot && inbox_->openChatSlot(session_)) idledOut_ = false;
    if (f->type == "form") return onForm(*f);
    if (f->type == "msg") return onMsg(*f);
    inbox_->ack(session_, f->id);
  }

  // Closes the channel and ends the session. An empty reason is a flood,
  // logged on its own.
  void closeWith(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    if (!reason.empty()) log_.info("closing message channel", {{"reason", reason}});
    dropPending();
    dc_->close();
    end();
  }

  void end() {
    // Read without qmu_ because only the serving task writes ended_. The guard lets closeWith,
    // timers and serve all call end while the session is ended just once.
    if (ended_) return;
    closed_ = true;
    dropPending();
    inbox_->endSession(session_);
    // Taken only after endSession, so the Inbox is never called with qmu_ held, and a caller that
    // sees ended() true knows the session has left the Inbox.
    std::lock_guard lock(qmu_);
    ended_ = true;
    stopped_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }

  void refused(const std::string& id, const Error& e) {
    NodeFrame f;
    f.type = "refused";
    f.id = id;
    // Only a refusal carries a sentence meant for the visitor. Any other error may hold paths or
    // system text, so it goes to the log and the visitor gets the general sentence.
    if (isRefusal(e)) {
      f.code = refusalCode(e);
      f.reason = refusalReason(e);
    } else {
      f.code = "internal";
      f.reason = refusal::kWrong;
      log_.warn("message refused", {{"error", e}});
    }
    sendFrame(f);
  }

  void onHello(const VisitorFrame& f) {
    if (hello_) return closeWith("second hello");
    // Set before the checks: after a refused hello the channel stays open, and a further hello
    // still counts as the second.
    hello_ = true;
    if (auto st = inbox_->checkIP(session_->ip); !st) return refused("", st.error());
    if (auto st = inbox_->openChatSlot(session_); !st) return refused("", st.error());
    NodeFrame w;
    w.type = "welcome";
    w.owner = inbox_->ownerName();
    if (!f.token.empty()) {
      auto r = inbox_->resume(session_, f.token);
      if (!r) return refused("", r.error());
      if (r->found) {
        for (const auto& m : r->history) w.history.push_back(historyItem(m));
        return sendFrame(w);
      }
    }
    // Reached without a token and also with one whose conversation wasn't found; both visitors
    // start with the form.
    w.needForm = true;
    sendFrame(w);
  }

  void onForm(const VisitorFrame& f) {
    // A non-empty tokenHash means the session is attached to a conversation. Until then a form may
    // be sent again, and the newer one replaces the older.
    if (!session_->tokenHash.empty()) return closeWith("form for an existing conversation");
    auto form = inbox_->checkForm(f.name, f.email, session_->ip);
    if (!form) return refused("", form.error());
    session_->form = *form;
    NodeFrame r;
    r.type = "ready";
    sendFrame(r);
  }

  void onMsg(const VisitorFrame& f) {
    if (session_->tokenHash.empty() && !session_->form) return refused(f.id, errRefused("form", refusal::kFormFirst));
    std::vector<DeclaredFile> files = f.files.value_or(std::vector<DeclaredFile>{});
    // Success reserves the declared bytes, so from here a message with files must end in commit,
    // dropPending or refuseFiles.
    if (auto st = inbox_->admitMessage(session_, f.text, files); !st) return refused(f.id, st.error());
    if (files.empty()) return commit(f.id, f.text, {});
    pending_ = Pending{};
    pending_->id = f.id;
    pending_->text = f.text;
    pending_->files = std::move(files);
    // The first temporary file is opened before "send" goes out, since that frame invites the
    // visitor's bytes.
    if (auto st = openNextFile(); !st) {
      dropPending();
      return refused(f.id, st.error());
    }
    NodeFrame s;
    s.type = "send";
    s.id = f.id;
    sendFrame(s);
  }

  Status openNextFile() {
    auto dir = inbox_->incomingDir();
    if (!dir) return fail(dir.error());
    std::string tmpl = pathJoin(*dir, ".incoming-XXXXXXXXXXXX");
    // mkostemp writes the chosen name over the X's, so it needs a writable copy ending in a zero
    // byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(errnoError(errno, "create", tmpl));
    pending_->fd = fd;
    pending_->curPath = name.data();
    pending_->curN = 0;
    pending_->head.clear();
    pending_->sniffed = false;
    pending_->kind = FileKind::Unknown;
    armStall(true);
    return ok();
  }

  void handleBinary(std::string_view data) {
    if (!pending_) return closeWith("binary frame without a message");
    if (data.empty() || data.size() > kMaxChunkBytes) return closeWith("bad chunk size");
    auto& p = *pending_;
    int64_t len = static_cast<int64_t>(data.size());
    // Returns before armStall, so the unwanted rest must arrive within the time left on the stall
    // timer. Reaching exactly zero ends the pending message and the channel can be used again.
    if (p.discard > 0) {
      p.discard -= len;
      if (p.discard < 0) return closeWith("more bytes than declared");
      if (p.discard == 0) dropPending();
      return;
    }
    const DeclaredFile& cur = p.files[p.idx];
    // A chunk can't span two files. With 8 of 10 bytes received, a chunk of 3 would make 11 and
    // closes the channel.
    if (p.curN + len > cur.size) return closeWith("more bytes than declared");
    armStall(true);
    // write may take fewer bytes than it is given, so the loop goes on with the rest.
    for (std::string_view rest = data; !rest.empty();) {
      ssize_t n = ::write(p.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Logged here because refused doesn't log refusals, and the system's error would otherwise
        // be lost.
        log_.warn("message refused", {{"error", errnoError(errno, "write", p.curPath)}});
        return refuseFiles(errRefused("internal", refusal::kFileNotSaved));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    p.curN += len;
    if (p.head.size() < kSniffBytes) p.head.append(data.substr(0, kSniffBytes - p.head.size()));
    bool complete = p.curN == cur.size;
    // The kind is judged once, as soon as enough leading bytes are there; a file shorter than
    // kSniffBytes is judged when complete. An unknown kind is thus refused before the rest is
    // written to disk.
    if (!p.sniffed && (p.head.size() >= kSniffBytes || complete)) {
      p.sniffed = true;
      p.kind = sniffKind(p.head);
      if (p.kind == FileKind::Unknown) return refuseFiles(errRefused("type", typeRefusal(cur.name)));
    }
    if (!complete) return;
    // fd becomes -1 first so that refuseFiles can't close the same descriptor twice. The result of
    // close matters because some file systems report a failed write only then.
    int fd = std::exchange(p.fd, -1);
    if (::close(fd) != 0) return refuseFiles(errRefused("internal", refusal::kFileNotSaved));
    auto ext = finishKind(p.curPath, p.kind, cur.name);
    if (!ext) {
      ::unlink(p.curPath.c_str());
      p.curPath.clear();
      bool programs = ext.error().message() == kArchivePrograms;
      return refuseFiles(errRefused("type", programs ? archiveRefusal(cur.name) : typeRefusal(cur.name)));
    }
    // Emptying curPath hands the temporary file over to got, so a later cleanup unlinks it once.
    p.got.push_back(ReceivedFile{std::exchange(p.curPath, std::string()), cur.name, *ext, cur.size});
    p.idx++;
    if (p.idx < p.files.size()) {
      if (auto st = openNextFile(); !st) return refuseFiles(st.error());
      return;
    }
    armStall(false);
    // pending_ is emptied by hand and not with dropPending, which would delete the files and
    // release the reservation before storeVisitorMessage can count it.
    Pending done = std::move(*pending_);
    pending_.reset();
    commit(done.id, done.text, done.got);
  }

  // Refuses the message but keeps the channel, since chunks already on their way must still be
  // consumed. With files of 100 and 50 bytes, refused at curN 30 of the first, 70 + 50 = 120 bytes
  // are left to discard. When nothing is left, pending_ is cleared at once.
  void refuseFiles(const Error& e) {
    auto& p = *pending_;
    int64_t left = 0;
    if (p.idx < p.files.size()) {
      left = p.files[p.idx].size - p.curN;
      for (size_t k = p.idx + 1; k < p.files.size(); k++) left += p.files[k].size;
    }
    if (p.fd >= 0) ::close(std::exchange(p.fd, -1));
    if (!p.curPath.empty()) ::unlink(std::exchange(p.curPath, std::string()).c_str());
    for (const auto& g : p.got) ::unlink(g.tmp.c_str());
    p.got.clear();
    inbox_->releaseReservation(session_);
    // Copied because p refers into pending_, which may be reset before the answer is sent.
    std::string id = p.id;
    if (left > 0) {
      p.discard = left;  // the stall timer keeps running, not restarted
    } else {
      armStall(false);
      pending_.reset();
    }
    refused(id, e);
  }

  void dropPending() {
    // Without a pending message nothing is released, so end and closeWith can call this at any
    // time.
    if (!pending_) return;
    armStall(false);
    auto& p = *pending_;
    if (p.fd >= 0) ::close(p.fd);
    if (!p.curPath.empty()) ::unlink(p.curPath.c_str());
    for (const auto& g : p.got) ::unlink(g.tmp.c_str());
    pending_.reset();
    inbox_->releaseReservation(session_);
  }

  void commit(const std::string& id, const std::string& text, const std::vector<ReceivedFile>& got) {
    auto token = inbox_->storeVisitorMessage(session_, text, got);
    if (!token) {
      // The temporary files are still this channel's to remove when storing fails. The form is
      // kept too, so the visitor can send again without filling it in.
      for (const auto& g : got) ::unlink(g.tmp.c_str());
      return refused(id, token.error());
    }
    // A token comes back only for a new conversation; the form has then served its purpose.
    if (!token->empty()) session_->form.reset();
    NodeFrame s;
    s.type = "stored";
    s.id = id;
    s.token = *token;
    sendFrame(s);
  }

  void armStall(bool on) {
    stallArmed_ = on;
    if (on) stallAt_ = opts_.now() + opts_.stall;
  }

  VisitChannelPtr dc_;
  InboxPtr inbox_;
  std::function<std::string()> ipFn_;
  Logger log_;
  MessageChannelOptions opts_;

  // The queue, shared by the stack's thread and the serving task.
  mutable std::mutex qmu_;
  // The _any variant is needed because only it can wait with a stop token, which lets cancellation
  // wake the serving task.
  std::condition_variable_any qcv_;
  std::deque<Event> queue_;
  size_t queuedBytes_ = 0;
  bool stopped_ = false;     // nothing more is queued
  bool flooded_ = false;     // the queue overflowed
  bool closeEvent_ = false;  // the channel has closed
  bool busy_ = false;        // an event is being handled
  bool ended_ = false;

  // The serving task's own state.
  std::shared_ptr<MsgSession> session_;
  bool hello_ = false;
  bool closed_ = false;
  bool idledOut_ = false;
  std::optional<Pending> pending_;
  bool stallArmed_ = false;
  SteadyClock::time_point stallAt_{};
  SteadyClock::time_point lastActivity_{};
  SteadyClock::time_point lastRefill_{};
  int tokens_ = kFrameBurst;
  int overrun_ = 0;

  std::mutex sendMu_;
};

void MsgSession::deliverReply(const ConvMessageRec& m) {
  // Holding the shared pointer keeps the channel alive during the send. If it is already gone, the
  // push is dropped silently.
  auto ch = ch_.lock();
  if (!ch) return;
  NodeFrame f;
  f.type = "reply";
  f.id = m.id;
  f.text = m.text;
  f.time = formatRFC3339UTC(m.time);
  ch->sendFrame(f);
}

}  // namespace

std::shared_ptr<MessageChannel> serveMessageChannel(const ContextPtr& ctx, const VisitChannelPtr& dc, InboxPtr inbox,
                                                    std::function<std::string()> ip, const Logger& log,
                                                    TaskGroup& tasks, MessageChannelOptions options) {
  auto ch = std::make_shared<MsgChannel>(dc, std::move(inbox), std::move(ip), log.with({{"channel", dc->label()}}),
                                         options);
  // The callbacks hold the channel weakly because it owns dc, which keeps them; strong captures
  // would form a cycle.
  std::weak_ptr<MsgChannel> weak = ch;
  dc->onMessage([weak](std::string_view data, bool binary) {
    if (auto c = weak.lock()) c->enqueue(data, binary);
  });
  dc->onClose([weak] {
    if (auto c = weak.lock()) c->closeEvent();
  });
  // The serving task holds the channel's state until the session has ended.
  tasks.spawn([ch, ctx] { ch->serve(ctx); });
  return ch;
}

ChannelHandler MessageChannelHandler(InboxPtr inbox, MessageChannelOptions options) {
  return [inbox, options](const VisitPtr& visit, const VisitChannelPtr& dc) {
    auto first = visit->Shared<std::atomic<bool>>("chat", [] { return std::make_shared<std::atomic<bool>>(false); });
    // The exchange is atomic, so of several chat channels opened in one visit only one gets false
    // and is served. Nothing here resets the flag, so a later one is closed even after the first
    // has ended.
    if (first->exchange(true)) {
      dc->close();
      return;
    }
    visit->StayOpen();
    visit->stats()->request("(chat)");
    serveMessageChannel(visit->Ctx(), dc, inbox, visit->remoteIPFunc(), visit->Log(), visit->tasks(), options);
  };
}

}  // namespace ambrel
