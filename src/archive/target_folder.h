// One of the two folders a restore writes into, reached without ever
// following a link below it: every component is opened relative to the folder
// above it with O_NOFOLLOW, and a link met on the way refuses the entry.
// Files are written to a temporary name in their folder and renamed over the
// target in batches, after the batch's data reached the disk, so whatever
// stops a restore leaves each file whole, old or new.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel::archive {

class TargetFolder {
 public:
  // Opens root (a link naming the root itself is followed: the owner chose it).
  static Result<TargetFolder> open(const std::string& root, bool durable = true);
  TargetFolder(TargetFolder&&) noexcept;
  TargetFolder& operator=(TargetFolder&&) = delete;
  TargetFolder(const TargetFolder&) = delete;
  ~TargetFolder();

  const std::string& root() const { return root_; }

  // Removes the temporary files an interrupted restore left anywhere below
  // the folder (regular files with the temporary-name pattern only, never
  // through a link); answers how many went.
  Result<int> removeLeftovers();

  // Makes sure rel (components joined by "/") is a folder, creating what is
  // missing with mode 0755. `entry` names the archive entry in messages.
  Status makeFolder(std::string_view rel, std::string_view entry);

  // A file being written: create() it, write() its bytes, then finish().
  class File {
   public:
    File() = default;
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    ~File();  // removes the temporary file unless finished
    Status write(const char* data, size_t n);

   private:
    friend class TargetFolder;
    int fd_ = -1;
    int dirfd_ = -1;  // owned duplicate of the parent folder
    std::string tmp_, name_, path_;
    size_t bytes_ = 0;
  };
  Result<File> create(std::string_view rel, std::string_view entry, mode_t mode);
  // Closes the file and queues it for the rename; `urgent` renames the queue now.
  Status finish(File f, bool urgent);
  // Brings every queued file to disk and renames it into place.
  Status flush();
  // Makes the renames so far durable too (a no-op when not durable).
  Status syncRenames();

 private:
  TargetFolder(std::string root, int fd, bool durable) : root_(std::move(root)), rootfd_(fd), durable_(durable) {}
  // The folder holding the components [0, n) of parts, opened (and created).
  Result<int> folderFd(const std::vector<std::string_view>& parts, size_t n, std::string_view entry);
  Result<int> openChild(int parent, const std::string& name, const std::string& path, std::string_view entry);
  void closeOpened(size_t keep);

  std::string root_;
  int rootfd_ = -1;
  bool durable_ = true;
  // The folders of the last path, kept open: entries come depth-first, so the
  // next entry mostly shares them.
  std::vector<std::pair<std::string, int>> opened_;
  std::vector<File> queued_;
  size_t queuedBytes_ = 0;
};

}  // namespace ambrel::archive
