// Fakes for the settings server's tests: an engine with counters, a desktop
// that records what it was asked and answers the folder dialog as told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "system/system.h"
#include "settings/ui_server.h"

namespace ambrel::testing {

class FakeEngine : public UIEngine {
 public:
  // Atomic, so a test can change these while a server thread reads them.
  std::atomic<int64_t> served{0}, active{0};
  std::atomic<bool> connected{false};
  std::atomic<int> port{0};
  // Stays at -1 until SetMaxVisits is called, which tells "never set" from a limit of 0.
  std::atomic<int> maxSet{-1};
  int64_t VisitsServed() const override { return served; }
  int64_t ActiveVisits() const override { return active; }
  bool Connected() const override { return connected; }
  int Port() const override { return port; }
  void SetMaxVisits(int max) override { maxSet = max; }
};

class RecordingSystem : public System {
 public:
  // What the next folder dialogs answer; empty text with cancel=true is a cancel.
  struct Answer {
    std::string path;
    bool cancel = false;
    std::string error;
  };

  Result<std::unique_ptr<Inhibitor>> inhibitSleep() override { return fail("not available on this system"); }
  Result<bool> autostartEnabled() override { return false; }
  Status setAutostart(bool) override { return fail("not available on this system"); }

  // Counts itself as open and wakes waitOpen before it blocks, so a test can tell that the dialog
  // is really up.
  Result<std::string> pickFolder(const std::string& start) override {
    std::unique_lock lock(mu_);
    picks.push_back(start);
    ++open_;
    cv_.notify_all();
    // The wait gives up mu_ while it sleeps; otherwise release() and waitOpen() could not get in.
    // Without a hold it passes straight through.
    cv_.wait(lock, [&] { return !holdDialog_; });
    --open_;
    // Read after the wait, so the answer in force at release counts. A cancel wins over an error
    // text, and an error over a path.
    Answer a = answer;
    if (a.cancel) return fail("no folder chosen", ErrorKind::NoFolderChosen);
    if (!a.error.empty()) return fail(a.error);
    return a.path;
  }
  // The path is recorded before the failure is decided, so failed attempts show up in
  // openedSoFar() too.
  Status openFolder(const std::string& path) override {
    std::lock_guard lock(mu_);
    opened.push_back(path);
    if (openFails) return fail("exec xdg-open: no such file or directory");
    return ok();
  }
  Status openFile(const std::string& path) override { return ok(); }
  Status openBrowser(const std::string& url) override { return ok(); }
  Status moveToTrash(const std::string& path) override { return ok(); }

  // Holding: pickFolder blocks until release().
  void hold() {
    std::lock_guard lock(mu_);
    holdDialog_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holdDialog_ = false;
    cv_.notify_all();
  }
  // Gives false when no dialog opens within the timeout.
  bool waitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_ > 0; });
  }
  std::vector<std::string> picksSoFar() {
    std::lock_guard lock(mu_);
    return picks;
  }
  std::vector<std::string> openedSoFar() {
    std::lock_guard lock(mu_);
    return opened;
  }

  // Set these between calls: a test writes them without mu_, while pickFolder and openFolder read
  // them under it.
  Answer answer;
  bool openFails = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdDialog_ = false;
  int open_ = 0;
  std::vector<std::string> picks;
  std::vector<std::string> opened;
};

}  // namespace ambrel::testing
