/*
 * Builds tar streams in memory and packs or unpacks them with gzip. Each entry becomes a 512-byte
 * header block plus a body padded with zeros to the next 512-byte boundary, appended to the shared
 * buffer in call order. Nothing checks that the entries make sense together, and the closing zero
 * blocks are present only if end() is called. The gzip helpers work on whole strings and throw
 * std::runtime_error when zlib reports failure.
 */
#include "tar_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace ambrel::testing {

namespace {

void octal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

std::string block(const std::string& name, char type, uint64_t size, const std::string& link) {
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
  octal(&h[100], 8, type == '5' ? 0755 : 0644);
  octal(&h[108], 8, 0);
  octal(&h[116], 8, 0);
  octal(&h[124], 12, size);
  octal(&h[136], 12, 1700000000);
  // The checksum is summed with its own field read as eight spaces, so this fill must come before
  // the loop. The result is stored as six octal digits, a NUL and a space.
  std::memset(&h[148], ' ', 8);
  h[156] = type;
  std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(&h[257], "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Rounds up to whole blocks: 3 bytes become 512, 512 stay 512, and an empty body adds no block.
std::string pad(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

}  // namespace

TarBuilder& TarBuilder::entry(const std::string& name, char type, const std::string& body, int64_t size,
                              const std::string& link) {
  if (name.size() > 100) {
    std::string rec = " path=" + name + "\n";
    size_t len = rec.size();
    // A PAX record starts with its own total length, digits included, so the length is recomputed
    // until it is stable. For a 101-byte name the rest is 108 bytes: 108 gives 111, and 111 gives
    // 111 again.
    for (;;) {
      size_t total = std::to_string(len).size() + rec.size();
      if (total == len) break;
      len = total;
    }
    rec = std::to_string(len) + rec;
    tar_ += block("PaxHeader/x", 'x', rec.size(), "");
    tar_ += pad(rec);
  }
  // Only the header uses the declared size; the body is written at its real length, so the two can
  // disagree.
  uint64_t declared = size < 0 ? body.size() : static_cast<uint64_t>(size);
  tar_ += block(name, type, declared, link);
  tar_ += pad(body);
  return *this;
}

TarBuilder& TarBuilder::end() {
  tar_ += std::string(1024, '\0');
  return *this;
}

std::string TarBuilder::gz() const { return gzipBytes(tar_); }

std::string gzipBytes(const std::string& in) {
  z_stream z{};
  // Window bits 31 are zlib's 15-bit window plus 16, which selects the gzip wrapper.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string gunzipBytes(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) throw std::runtime_error("inflateInit2");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r;
  // Input cut short cannot hang this loop: once inflate makes no progress it returns Z_BUF_ERROR,
  // which throws.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) throw std::runtime_error("inflate");
    out.append(buf, sizeof buf - z.avail_out);
  } while (r != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

}  // namespace ambrel::testing
