// A settings folder, a public folder and a folder outside both, with helpers
// to export into memory, restore from memory and list an archive's entries.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/node_archive.h"
#include "support/test_support.h"

namespace ambrel::testing {

struct Listed {
  std::string name;
  char kind = '?';  // 'd' folder, 'f' file, 'l' link, 'o' other
  unsigned perm = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string body;
};

// Every entry of a gzip-compressed tar, read with libarchive.
std::vector<Listed> listArchive(const std::string& gz);

class ArchiveTest : public ::testing::Test {
 public:
  std::string data() const { return tmp.sub("data"); }
  std::string pub() const { return tmp.sub("public"); }
  std::string outside() const { return tmp.sub("outside"); }

 protected:
  void SetUp() override {
    ::mkdir(data().c_str(), 0700);
    ::mkdir(pub().c_str(), 0755);
    ::mkdir(outside().c_str(), 0755);
  }

  std::string exportToMemory(const std::string& dataDir, const std::string& publicDir) {
    std::string out;
    auto st = archive::Export([&](std::string_view b) -> Status { out.append(b); return ok(); }, dataDir, publicDir);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return out;
  }

  Status restoreFromMemory(const std::string& bytes, archive::RestoreOptions opts = {}) {
    return restoreInto(bytes, data(), pub(), std::move(opts));
  }

  static Status restoreInto(const std::string& bytes, const std::string& d, const std::string& p,
                            archive::RestoreOptions opts = {}) {
    return archive::Restore(sourceOf(bytes), d, p, opts);
  }

  // Each call reads `bytes` from the start.
  static archive::ReaderSource sourceOf(const std::string& bytes) {
    return [&bytes]() -> Result<archive::Reader> {
      auto pos = std::make_shared<size_t>(0);
      return archive::Reader([&bytes, pos](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, bytes.size() - *pos);
        std::memcpy(buf, bytes.data() + *pos, k);
        *pos += k;
        return k;
      });
    };
  }

  static unsigned permOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  // Every path below root (relative, sorted), folders ending in "/".
  static std::vector<std::string> treeOf(const std::string& root);

  TempDir tmp;
};

}  // namespace ambrel::testing
