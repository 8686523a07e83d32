// Recording fakes for the visit code: a data channel whose buffered amount is
// under the test's control, and an opener over an in-memory file set.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "visits/channel.h"
#include "visits/fetch.h"

namespace ambrel::testing {

// All state sits behind mu_, which is not recursive. Callbacks are therefore taken out under the
// lock and called after it is released, so a callback can send, close or read the buffered amount
// without deadlock.
class FakeChannel : public VisitChannel {
 public:
  struct Sent {
    bool binary;
    std::string data;
  };

  explicit FakeChannel(std::string label = "ambrel-fetch-v1") : label_(std::move(label)) {}

  std::string label() const override { return label_; }
  Status sendText(std::string_view data) override { return record(data, false); }
  Status sendBinary(std::string_view data) override { return record(data, true); }
  size_t bufferedAmount() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  void setBufferedAmountLowThreshold(size_t bytes) override {
    std::lock_guard lock(mu_);
    threshold_ = bytes;
  }
  void onBufferedAmountLow(std::function<void()> cb) override {
    std::lock_guard lock(mu_);
    onLow_ = std::move(cb);
  }
  void onMessage(std::function<void(std::string_view, bool)> cb) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(cb);
  }
  void onClose(std::function<void()> cb) override {
    {
      std::lock_guard lock(mu_);
      // Until the closing thread has taken the callback, even after close() was called, it is
      // enough to store it. Once closeRan_ is set nobody would pick it up, so it runs right here
      // on the caller's thread.
      if (!closeRan_) {
        onClose_ = std::move(cb);
        return;
      }
    }
    if (cb) cb();  // installed after the close: at once, as the stack does
  }
  // As on the stack, the close callback never runs inside close(): it runs
  // soon after, on a thread of its own.
  void close() override {
    std::lock_guard lock(mu_);
    // A second close does nothing, so the callback runs at most once. closed_ is set at once, so
    // sends fail even before the callback has run.
    if (closed_) return;
    closed_ = true;
    closers_.emplace_back([this] {
      std::function<void()> cb;
      {
        std::lock_guard lock(mu_);
        // Taking the callback and setting closeRan_ under one lock means a concurrent onClose()
        // either gets its callback in before this or sees the flag; none is lost.
        cb = std::move(onClose_);
        onClose_ = nullptr;
        closeRan_ = true;
      }
      if (cb) cb();
    });
  }
  ~FakeChannel() override {
    for (auto& t : closers_) {
      // The callback can hold the last reference to the channel, and then this destructor runs on
      // the closing thread itself. A thread can't join itself, so it is detached; the others are
      // joined because they use this object.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else if (t.joinable()) t.join();
    }
  }
  // Whether the close callback has run.
  bool closeRan() const {
    std::lock_guard lock(mu_);
    return closeRan_;
  }

  // The browser's side.
  void deliver(std::string_view data, bool binary = false) {
    std::function<void(std::string_view, bool)> cb;
    {
      std::lock_guard lock(mu_);
      // Copied, not moved, since more messages may follow. closed_ is not checked, so a test can
      // deliver a message after the close.
      cb = onMessage_;
    }
    if (cb) cb(data, binary);
  }
  // When on, every binary message sent stays in the buffered amount until drain().
  void holdSends(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  void drain(size_t to = 0) {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu_);
      // The low callback fires only on a crossing from above the threshold to it or below. With a
      // threshold of 100 and 150 buffered, drain(120) is silent, drain(50) fires, and another
      // drain(0) is silent again.
      bool wasAbove = buffered_ > threshold_;
      buffered_ = std::min(buffered_, to);
      if (wasAbove && buffered_ <= threshold_) cb = onLow_;
    }
    if (cb) cb();
  }
  void failSends(bool on) {
    std::lock_guard lock(mu_);
    failSends_ = on;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t threshold() const {
    std::lock_guard lock(mu_);
    return threshold_;
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : sent_)
      if (!s.binary) out.push_back(s.data);
    return out;
  }
  size_t binaryBytes() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : sent_)
      if (s.binary) n += s.data.size();
    return n;
  }

 private:
  // Both kinds of send end here. A closed channel is reported before a forced failure, and a
  // refused send leaves no trace in sent_.
  Status record(std::string_view data, bool binary) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("data channel closed", ErrorKind::Closed);
    if (failSends_) return fail("send failed");
    sent_.push_back({binary, std::string(data)});
    // Only binary data counts, so the buffered amount is exactly the body bytes held since the
    // last drain; heads and done messages don't disturb the sums.
    if (hold_ && binary) buffered_ += data.size();
    return ok();
  }

  mutable std::mutex mu_;
  std::string label_;
  size_t buffered_ = 0;
  size_t threshold_ = 0;
  bool hold_ = false;
  bool closed_ = false;
  bool closeRan_ = false;
  bool failSends_ = false;
  std::vector<std::thread> closers_;
  std::vector<Sent> sent_;
  std::function<void()> onLow_;
  std::function<void()> onClose_;
  std::function<void(std::string_view, bool)> onMessage_;
};

// Counts itself in a shared counter from construction to destruction, so a test can see whether
// the server has let go of its files. The counter is shared and so can outlive the opener.
class MemoryFile : public ServedFile {
 public:
  MemoryFile(std::string name, std::string data, std::shared_ptr<std::atomic<int>> open)
      : name_(std::move(name)), data_(std::move(data)), open_(std::move(open)) {
    ++*open_;
  }
  ~MemoryFile() override { --*open_; }
  std::string name() const override { return name_; }
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  Result<size_t> read(void* buf, size_t n) override {
    // Checked only where a read starts. With failAt_ at 16384, a 16384-byte read from 0 succeeds
    // and the next one fails. A negative value turns failures off.
    if (failAt_ >= 0 && pos_ >= static_cast<size_t>(failAt_)) return fail("input/output error");
    // pos_ never passes the end, so the subtraction can't wrap. At the end k is 0, which is how
    // the end of the file shows.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  long failAt_ = -1;

 private:
  std::string name_;
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<std::atomic<int>> open_;
};

// Maps request paths to files: "/" and "/dir/" give the folder's index.html,
// names starting with "." are not found.
class MemoryOpener : public FetchOpener {
 public:
  void add(const std::string& name, std::string data) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(data);
  }
  // Reads of this file fail after `at` bytes.
  void failReadsOf(const std::string& name, long at) {
    std::lock_guard lock(mu_);
    failAt_[name] = at;
  }
  // "/" becomes "index.html" and "/docs/" becomes "docs/index.html". "/.env" and "/a/.b" are
  // refused before the lookup, with the same error as a missing name, even if such a file was
  // added.
  Result<std::unique_ptr<ServedFile>> open(std::string_view requestPath) override {
    std::lock_guard lock(mu_);
    std::string p(requestPath);
    if (p.empty() || p[0] != '/') return fail("not found", ErrorKind::NotFound);
    p = p.substr(1);
    if (p.empty() || p.back() == '/') p += "index.html";
    if (p[0] == '.' || p.find("/.") != std::string::npos) return fail("not found", ErrorKind::NotFound);
    auto it = files_.find(p);
    if (it == files_.end()) return fail("not found", ErrorKind::NotFound);
    // The file gets its own copy of the content, so a later add() under the same name doesn't
    // change a file already open.
    auto f = std::make_unique<MemoryFile>(p, it->second, openFiles);
    if (auto fa = failAt_.find(p); fa != failAt_.end()) f->failAt_ = fa->second;
    return std::unique_ptr<ServedFile>(std::move(f));
  }
  std::shared_ptr<std::atomic<int>> openFiles = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, long> failAt_;
};

}  // namespace ambrel::testing
