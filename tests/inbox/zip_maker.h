// Builds zip archives for the attachment tests with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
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

// A zip archive written byte by byte, for names that no archive writer at
// hand would produce: each entry stored uncompressed, with its own "version
// made by" system (0 MS-DOS, 3 Unix), a local header name that may differ
// from the central directory's, and an optional Unicode path extra field.
struct RawZipItem {
  std::string name;
  std::string data;
  uint8_t madeBy = 3;
  std::string localName;    // "" for the same as name
  std::string unicodePath;  // "" for none
};

inline uint32_t crc32Of(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline std::string makeRawZip(const std::vector<RawZipItem>& items) {
  auto put16 = [](std::string& o, uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& o, uint32_t v) {
    put16(o, v & 0xFFFF);
    put16(o, v >> 16);
  };
  std::string out, dir;
  for (const auto& it : items) {
    std::string local = it.localName.empty() ? it.name : it.localName;
    uint32_t crc = crc32Of(it.data);
    std::string extra;
    if (!it.unicodePath.empty()) {
      put16(extra, 0x7075);
      put16(extra, static_cast<uint32_t>(5 + it.unicodePath.size()));
      extra += '\x01';
      put32(extra, crc32Of(local));
      extra += it.unicodePath;
    }
    uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);  // version needed
    put16(out, 0);   // flags
    put16(out, 0);   // stored
    put16(out, 0);   // time
    put16(out, 0x21);  // date: 1980-01-01
    put32(out, crc);
    put32(out, static_cast<uint32_t>(it.data.size()));
    put32(out, static_cast<uint32_t>(it.data.size()));
    put16(out, static_cast<uint32_t>(local.size()));
    put16(out, static_cast<uint32_t>(extra.size()));
    out += local + extra + it.data;
    put32(dir, 0x02014b50);
    put16(dir, static_cast<uint32_t>(it.madeBy) << 8 | 20);
    put16(dir, 20);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0x21);
    put32(dir, crc);
    put32(dir, static_cast<uint32_t>(it.data.size()));
    put32(dir, static_cast<uint32_t>(it.data.size()));
    put16(dir, static_cast<uint32_t>(it.name.size()));
    put16(dir, static_cast<uint32_t>(extra.size()));
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    // External attributes: a Unix mode in the high half for Unix, the DOS
    // attribute byte (0x20, archive) for MS-DOS.
    put32(dir, it.madeBy == 3 ? (0100644u << 16) : 0x20u);
    put32(dir, offset);
    dir += it.name + extra;
  }
  uint32_t dirOff = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(items.size()));
  put16(out, static_cast<uint32_t>(items.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dirOff);
  put16(out, 0);
  return out;
}

inline std::string officeTypes(const std::string& mainType) {
  return "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Override PartName=\"/main.xml\" ContentType=\"" +
         mainType + "\"/></Types>";
}

inline const std::string kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline const std::string kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

}  // namespace ambrel::testing
