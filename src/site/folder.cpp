/*
 * Keeps the served folder and its Site together in an immutable State that readers reach through
 * an atomic pointer. Swap does all its checks and opens the new Site before storing that pointer,
 * and closes the old Site only afterwards.
 */
#include "site/folder.h"

#include "base/files.h"
#include "base/strings.h"
#include "config/state.h"
#include "site/public_folder.h"

namespace ambrel {

Folder::Folder(std::string dataDir, std::string dir, std::shared_ptr<Site> site)
    : dataDir_(std::move(dataDir)) {
  states_.push_back(std::make_shared<const State>(State{std::move(dir), std::move(site)}));
  // The release store pairs with the acquire load in current(), so a reader that sees the pointer
  // sees a complete State.
  cur_.store(states_.back().get(), std::memory_order_release);
}

Folder::~Folder() = default;

const Folder::State* Folder::current() const { return cur_.load(std::memory_order_acquire); }

std::string Folder::Dir() const { return current()->dir; }

std::shared_ptr<Site> Folder::currentSite() const { return current()->site; }

// Each call loads the state anew, so Dir() followed by Open() can span a switch and concern two
// folders.
Result<File> Folder::Open(std::string_view requestPath) { return current()->site->Open(requestPath); }

void Folder::setConflict(ConflictFn fn) {
  std::lock_guard lock(swapMu_);
  conflict_ = std::move(fn);
}

Status Folder::Swap(std::string_view path) {
  std::lock_guard lock(swapMu_);
  std::string_view trimmed = trimSpace(path);
  if (trimmed.empty()) return fail("public folder path is empty", ErrorKind::Invalid);
  std::string candidate = absPath(trimmed);
  const State* old = current();
  if (samePath(candidate, old->dir)) return ok();
  if (auto st = CheckPublicDir(candidate, dataDir_); !st) return st;
  if (conflict_) {
    // Runs with swapMu_ held, so the check must not call Swap or setConflict on this Folder: the
    // mutex is not recursive.
    if (auto st = conflict_(candidate); !st) return st;
  }
  if (auto st = EnsurePublicDir(candidate); !st) return st;
  auto site = Site::open(candidate);
  if (!site) return fail(site.error());
  // Every published state stays alive for the life of the Folder (one small
  // record per switch), so readers need no reference count of their own.
  states_.push_back(std::make_shared<const State>(State{candidate, *site}));
  cur_.store(states_.back().get(), std::memory_order_release);
  if (auto st = SavePublicDir(dataDir_, candidate); !st) {
    old->site->Close();
    return st;
  }
  // An error from this close comes after the switch: the new folder is already served and saved.
  return old->site->Close();
}

Status Folder::Close() { return current()->site->Close(); }

Result<std::shared_ptr<Folder>> OpenPublicFolder(const std::string& dir, const std::string& dataDir) {
  auto site = Site::open(dir);
  if (!site) return fail(site.error());
  return std::make_shared<Folder>(dataDir, dir, *site);
}

}  // namespace ambrel
