/*
 * Reads an archive back through libarchive and lists a folder tree as sorted relative paths, so
 * tests can compare either with a plain expected list.
 */
#include "archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>

namespace ambrel::testing {

std::vector<Listed> listArchive(const std::string& gz) {
  std::vector<Listed> out;
  struct ::archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // EXPECT, since ASSERT would return without a value from a function that returns a vector.
  EXPECT_EQ(archive_read_open_memory(a, gz.data(), gz.size()), ARCHIVE_OK);
  struct ::archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Listed l;
    l.name = archive_entry_pathname(e);
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: l.kind = 'd'; break;
      case AE_IFREG: l.kind = 'f'; break;
      case AE_IFLNK: l.kind = 'l'; break;
      default: l.kind = 'o';
    }
    l.perm = archive_entry_perm(e);
    l.size = archive_entry_size(e);
    l.mtime = archive_entry_mtime(e);
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) l.body.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(l));
  }
  archive_read_free(a);
  return out;
}

std::vector<std::string> ArchiveTest::treeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // The link test comes first: is_directory follows links, so a link to a folder would otherwise
    // be listed with a slash instead of as "ldir@".
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration order is unspecified, so sorting makes trees comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ambrel::testing
