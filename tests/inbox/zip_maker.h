// Builds zip archives for the attachment tests with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace ambrel::testing {

struct ZipItem {
  std::string name;
  std::string data;
  unsigned mode = S_IFREG | 0644;
};

inline std::string makeZip(const std::vector<ZipItem>& items) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> buf(64u << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_mode(e, it.mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    archive_write_header(a, e);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

inline std::string officeTypes(const std::string& mainType) {
  return "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Override PartName=\"/main.xml\" ContentType=\"" +
         mainType + "\"/></Types>";
}

inline const std::string kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline const std::string kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

}  // namespace ambrel::testing
