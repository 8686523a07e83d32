// Export of a whole node (settings folder and public folder) into one
// gzip-compressed tar archive, and restore of such an archive into the
// folders of this computer. An archive may come from someone else: the
// settings that choose folders and services are vetted before anything is
// written (restored_settings.h).
//
// The archive holds "data/..." (the settings folder) then "public/..." (the
// public folder), each tree depth-first with the names of a folder sorted,
// folders before their contents. Restoring accepts only that shape, refuses
// links and special entries, bounds the number and size of entries, never
// writes through a link it finds in the target folders, and puts every file
// in place through a temporary file and a rename, so an interrupted restore
// leaves each file whole (old or new).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel::archive {

inline constexpr int kMaxEntries = 20000;
inline constexpr int64_t kMaxEntrySize = int64_t{256} << 20;  // 256 MiB
inline constexpr int64_t kMaxTotalSize = int64_t{1} << 30;    // 1 GiB

inline constexpr std::string_view kDataPrefix = "data/";
inline constexpr std::string_view kPublicPrefix = "public/";

// Receives the compressed archive piece by piece.
using Writer = std::function<Status(std::string_view bytes)>;
// Fills up to n bytes of buf; 0 at the end of the input.
using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
// Gives a Reader from the start of the archive; a restore asks twice (the
// settings check, then the writing).
using ReaderSource = std::function<Result<Reader>()>;

struct ExportOptions {
  // A file left out of the walk, by device and inode: the archive being
  // written, when it lies inside one of the two folders. 0/0 leaves nothing out.
  uint64_t skipDev = 0;
  uint64_t skipIno = 0;
};

// Writes the archive of dataDir and publicDir. Symbolic links, devices and
// other special files are left out; links are never followed.
Status Export(const Writer& out, const std::string& dataDir, const std::string& publicDir,
              const ExportOptions& opts = {});
// Writes to an open file; that file itself is left out of the archive.
Status Export(int fd, const std::string& dataDir, const std::string& publicDir);

struct RestoreLimits {
  int maxEntries = kMaxEntries;
  int64_t maxEntrySize = kMaxEntrySize;
  int64_t maxTotalSize = kMaxTotalSize;
};

struct RestoreOptions {
  bool force = false;  // replace an existing identity.json
  RestoreLimits limits;
  // Bring each batch of files to disk before renaming it into place, so that
  // even a power cut leaves whole files; off only where speed matters more
  // than that (fuzzing).
  bool durable = true;
  // Called after each entry is read and handled (for progress), with its name.
  std::function<void(std::string_view name)> onEntry;
  // When set, receives the status lines naming the folders and service
  // addresses the restored settings choose (VetRestoredSettings).
  std::vector<std::string>* report = nullptr;
  // The home folder the settings are judged against; unset: the user's.
  std::optional<std::string> home;
};

// Reads the archive into dataDir and publicDir, which must exist. The
// archive is read twice: first its settings files that choose folders and
// services (ambrelnode.conf, public_dir, inbox_dir, protected.json) are
// checked as the next run would check them, and a refusal ends the restore
// before anything is written; then everything is written, each of those
// files only if it is what the first pass read.
Status Restore(const ReaderSource& source, const std::string& dataDir, const std::string& publicDir,
               const RestoreOptions& opts = {});
Status Restore(int fd, const std::string& dataDir, const std::string& publicDir, const RestoreOptions& opts = {});

// "data/" or "public/" and the relative path after it, when the name is one an
// export can hold: non-empty, clean (no ".", "..", doubled or trailing
// separators once one trailing "/" is removed), not absolute, no backslash.
struct ExportName {
  std::string top;  // "data/" or "public/"
  std::string rel;
  bool ok = false;
};
ExportName splitExportName(std::string_view name);

}  // namespace ambrel::archive
