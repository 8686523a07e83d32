// The public folder in use right now. Readers (visits, the preview, the
// settings page) load the current state with one atomic load and never lock;
// switching to another folder is serialised and publishes a new state, so a
// switch needs no restart and requests already holding a file finish reading it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "site/site.h"

namespace ambrel {

class Folder : public Opener {
 public:
  // A refusal check of a candidate folder (overlap with the Inbox or a
  // protected folder); returns the refusal as an error.
  using ConflictFn = std::function<Status(const std::string& candidate)>;

  Folder(std::string dataDir, std::string dir, std::shared_ptr<Site> site);
  ~Folder() override;

  // The current folder's absolute path (lock-free).
  std::string Dir() const;
  // Open on the current folder (lock-free).
  Result<File> Open(std::string_view requestPath) override;
  std::optional<std::string> ServedDir() const override { return Dir(); }
  // The current Site, for listing.
  std::shared_ptr<Site> currentSite() const;

  // Switches to another folder: trims and makes it absolute; the current
  // folder (same path ignoring case) is success without change; then
  // CheckPublicDir, the conflict check, EnsurePublicDir, opening the new Site,
  // publishing it, saving the choice in the settings folder (public_dir) and
  // closing the old Site. A failure before publishing leaves the old folder
  // serving; a failed save keeps the new folder for this run and is returned.
  Status Swap(std::string_view path);

  // Set by the desktop session after creation, before any Swap.
  void setConflict(ConflictFn fn);

  // Closes the current Site.
  Status Close();

 private:
  struct State {
    std::string dir;
    std::shared_ptr<Site> site;
  };

  const State* current() const;

  std::string dataDir_;
  std::mutex swapMu_;
  // The state readers see: one acquire load, no lock, no reference count.
  std::atomic<const State*> cur_{nullptr};
  std::vector<std::shared_ptr<const State>> states_;  // every state published; guarded by swapMu_
  ConflictFn conflict_;  // guarded by swapMu_
};

// Opens a Site on the folder (a failure is passed back) and gives the Folder
// serving it. Checks nothing else: the caller has applied CheckPublicDir.
Result<std::shared_ptr<Folder>> OpenPublicFolder(const std::string& dir, const std::string& dataDir);

}  // namespace ambrel
