// Rooted, read-only access to one folder: which request paths are acceptable,
// which names are never served, how a directory maps to its index.html, and a
// listing of what the folder would serve and what it holds back.
//
// Every open below a Site is resolved by the kernel relative to the folder's
// handle (openat2 with RESOLVE_BENEATH on Linux), so neither the path nor a
// symbolic link met on the way, however nested or raced, leads outside.
// Whatever may not be served is answered exactly like a missing file.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "net/byte_source.h"

namespace ambrel {

// Longest file or folder name, and longest request path, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxRequestPathBytes = 4096;

// The two fixed errors of opening. "not found" covers everything that may not
// be served; "is a directory" only leaves Open when an index.html is itself a
// directory (callers treat it as an internal failure).
Error errNotFound();      // "not found", ErrorKind::NotFound
Error errIsDirectory();   // "is a directory"
bool isNotFound(const Error& e);
bool isDirectoryError(const Error& e);

// True when the name is empty, begins with ".", is one of the agent
// instruction files ("agents.md", "claude.md", any letter case under Unicode
// simple folding), or is longer than 255 bytes.
bool HiddenName(std::string_view name);
// Only the agent-file part of the rule: the name equals a hidden name ignoring case.
bool isAgentFileName(std::string_view name);

// Cleans a request path ("/docs/index.html" gives "docs/index.html", "/"
// gives ""). `second` is false when the path is refused: longer than 4096
// bytes, holding a backslash or NUL, not beginning with "/", a doubled slash,
// a segment longer than 255 bytes, a segment beginning with ".", or a segment
// that is a hidden name. One trailing slash is allowed. No decoding is done.
std::pair<std::string, bool> cleanPath(std::string_view requestPath);

// One open regular file, owned by the caller. Movable, not copyable; the
// descriptor is closed by close() or the destructor.
class File : public ByteSource {
 public:
  File() = default;
  File(int fd, std::string name, int64_t size, SysTime modTime)
      : Name(std::move(name)), Size(size), ModTime(modTime), fd_(fd) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Cleaned relative path of the file actually opened ("index.html" for the
  // root, "docs/index.html" for a request of the directory docs).
  std::string Name;
  int64_t Size = 0;   // bytes, when opened
  SysTime ModTime{};  // last modification

  // Reads at the current position; 0 at the end.
  Result<size_t> read(void* buf, size_t n);
  // Reads at an offset without moving the position (pread); 0 at the end.
  Result<size_t> readAt(void* buf, size_t n, int64_t offset) override;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END; gives the new position.
  Result<int64_t> seek(int64_t offset, int whence);
  Status close() override;
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The one operation through which visitors and the preview read the public
// folder. Implementations are safe for concurrent use.
class Opener {
 public:
  virtual ~Opener() = default;
  // A request path in plain (already percent-decoded) form, such as "/docs/".
  virtual Result<File> Open(std::string_view requestPath) = 0;
  // The folder being served, when the opener can tell it (Folder does).
  virtual std::optional<std::string> ServedDir() const { return std::nullopt; }
};

// A servable file of a listing. Path is "/" followed by the slash-separated
// path from the folder's root.
struct Entry {
  std::string Path;
  int64_t Size = 0;
  bool operator==(const Entry&) const = default;
};

// An item the folder holds but never serves, with the reason: "dotfile",
// "agent instruction file", "name too long" or "not a regular file".
struct Skipped {
  std::string Path;
  std::string Reason;
  bool operator==(const Skipped&) const = default;
};

struct Listing {
  std::vector<Entry> entries;    // sorted by Path, byte-wise
  std::vector<Skipped> skipped;  // sorted by Path, byte-wise
  std::optional<Error> error;    // the walk stopped here; the lists hold what came before
};

// One open rooted handle on a folder.
class Site : public Opener {
 public:
  // Opens the folder as a rooted handle; the error of the open is passed back.
  static Result<std::shared_ptr<Site>> open(const std::string& dir);
  ~Site() override;

  // Cleans the path, maps "/" and directories to their index.html (one level)
  // and opens a regular file beneath the folder; see errNotFound/errIsDirectory.
  Result<File> Open(std::string_view requestPath) override;
  // Walks the whole folder (see site.cpp for the rules).
  Listing List() const;
  // A new descriptor of the folder itself (O_RDONLY | O_DIRECTORY), owned by
  // the caller, for work that stays beneath it one name at a time.
  Result<int> openRoot() const;
  // Closes the rooted handle. Files opened earlier stay readable; opens racing
  // with Close either finish against this folder or fail with "not found",
  // never against another handle. Closing twice is harmless.
  Status Close();

  const std::string& dir() const { return dir_; }

 private:
  struct Handle;
  explicit Site(std::string dir, std::shared_ptr<Handle> h);
  Result<File> openFile(const std::string& rel) const;

  // A reference to the handle, taken under a short lock held only for the
  // copy; the descriptor closes when the last reference goes.
  std::shared_ptr<Handle> handle() const;

  std::string dir_;
  mutable std::mutex handleMu_;
  std::shared_ptr<Handle> handle_;
};

// The path the kernel gives for an open descriptor (its real path, links
// resolved); "" when it cannot tell.
std::string descriptorPath(int fd);
// Whether the file at `realPath` is hidden below the folder `realRoot` (both
// real paths): a component of the path between them is a hidden name
// (HiddenName), or the path does not lie below the root at all (a root that
// can't be named, or was deleted, hides everything). The root itself is not
// hidden.
bool hiddenBelow(std::string_view realRoot, std::string_view realPath);

// Opens one relative, already cleaned path (no leading slash) beneath an open
// directory descriptor, refusing any escape. Exposed for the fuzz target and
// tests; gives the descriptor or an errno value.
int openBeneath(int dirfd, const std::string& rel, int flags, int& err);
// Whether openat2 is in use (false when the kernel lacks it and the
// component-by-component walk is used instead).
bool openat2Available();
// For tests: force the component-by-component walk.
void forceBeneathWalkForTesting(bool on);

}  // namespace ambrel
