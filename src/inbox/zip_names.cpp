/*
 * Collects entry names from the raw bytes of a zip archive, working from its end backwards. The
 * end record, or its zip64 form, gives the place and size of the central directory; each directory
 * entry then leads to a local header, whose name is compared with the directory's. Offsets and
 * lengths come from the archive itself, so each is checked against the bytes available before it
 * is used. The core sees the data only through readAt and relies on getting exactly the length it
 * asked for.
 */
#include "inbox/zip_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"

namespace ambrel {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 65535;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kUnicodePathExtra = 0x7075;

// Does no bounds check: the caller must know that the bytes are there. The cast to uint8_t keeps a
// byte of 0x80 or more from being sign-extended where char is signed.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }
uint64_t le64(std::string_view b, size_t at) { return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32; }

Error damaged() { return Error("damaged zip directory"); }

// The names carried by Unicode path extra fields (version 1, CRC, name).
void unicodePaths(std::string_view extra, std::vector<std::string>& out) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = le16(extra, at);
    size_t len = le16(extra, at + 2);
    // A field running past the end stops the scan, but names found before it are kept; zip64Offset
    // treats the same case as a failure.
    if (at + 4 + len > extra.size()) break;
    // Five bytes, the version and the CRC, come before the name and are skipped without being
    // compared: a field of length 12 gives a name of 7 bytes.
    if (id == kUnicodePathExtra && len >= 5) out.emplace_back(extra.substr(at + 4 + 5, len - 5));
    at += 4 + len;
  }
}

// The local header offset from a zip64 extra field, when the 32-bit one is saturated.
bool zip64Offset(std::string_view extra, bool sizeSat, bool csizeSat, uint64_t& offset) {
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = le16(extra, at);
    size_t len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) return false;
    if (id == kZip64Extra) {
      // The 64-bit sizes come first, but only those whose 32-bit field is saturated are present.
      // With both, the offset is 16 bytes into the data and the field needs at least 24; with
      // neither, it is at the start and 8 are enough.
      size_t field = at + 4 + (sizeSat ? 8 : 0) + (csizeSat ? 8 : 0);
      if (field + 8 > at + 4 + len) return false;
      offset = le64(extra, field);
      return true;
    }
    at += 4 + len;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> zipRecordedNames(uint64_t size, const ZipReadAt& readAt, size_t maxEntries) {
  if (size < kEndSize) return fail(damaged());
  // The end record is followed only by a comment of at most 65535 bytes, so this much of the tail
  // must contain it.
  uint64_t tailLen = std::min<uint64_t>(size, kEndSize + kMaxComment);
  auto tail = readAt(size - tailLen, static_cast<size_t>(tailLen));
  if (!tail) return fail(tail.error());
  // The end record: the last signature whose comment reaches the end exactly.
  size_t endAt = std::string::npos;
  // Starts at the last place where a whole record fits and goes down to 0. In a 1000-byte archive
  // without a comment, the first try is 978, and 978 + 22 + 0 = 1000 matches.
  for (size_t i = tail->size() - kEndSize + 1; i-- > 0;) {
    if (le32(*tail, i) == kEndSig && i + kEndSize + le16(*tail, i + 20) == tail->size()) {
      endAt = i;
      break;
    }
  }
  if (endAt == std::string::npos) return fail(damaged());
  uint64_t endPos = size - tailLen + endAt;
  uint64_t entries = le16(*tail, endAt + 10);
  uint64_t dirSize = le32(*tail, endAt + 12);
  uint64_t dirOff = le32(*tail, endAt + 16);
  // A saturated field means that the real value is in the zip64 end record, found through the
  // 20-byte locator just before the end record. All three values are then taken from there.
  if (entries == 0xFFFF || dirSize == 0xFFFFFFFF || dirOff == 0xFFFFFFFF) {
    if (endPos < 20) return fail(damaged());
    auto loc = readAt(endPos - 20, 20);
    if (!loc) return fail(loc.error());
    if (le32(*loc, 0) != kEnd64LocatorSig) return fail(damaged());
    uint64_t end64 = le64(*loc, 8);
    // The order matters: the first test keeps the unsigned subtraction from wrapping.
    if (end64 > size || size - end64 < 56) return fail(damaged());
    auto rec = readAt(end64, 56);
    if (!rec) return fail(rec.error());
    if (le32(*rec, 0) != kEnd64Sig) return fail(damaged());
    entries = le64(*rec, 32);
    dirSize = le64(*rec, 40);
    dirOff = le64(*rec, 48);
  }
  if (entries > maxEntries) return fail(Error("too many zip entries"));
  // Written as a subtraction because the sum of two 64-bit values from the archive could wrap and
  // pass.
  if (dirOff > size || dirSize > size - dirOff) return fail(damaged());
  auto dir = readAt(dirOff, static_cast<size_t>(dirSize));
  if (!dir) return fail(dir.error());
  std::vector<std::string> names;
  size_t at = 0;
  for (uint64_t k = 0; k < entries; k++) {
    if (at + 46 > dir->size() || le32(*dir, at) != kCentralSig) return fail(damaged());
    uint32_t csize = le32(*dir, at + 20);
    uint32_t usize = le32(*dir, at + 24);
    size_t nameLen = le16(*dir, at + 28);
    size_t extraLen = le16(*dir, at + 30);
    size_t commentLen = le16(*dir, at + 32);
    uint64_t localOff = le32(*dir, at + 42);
    // The fixed part is 46 bytes; a name of 5 and an extra of 9 make this entry 60 bytes long.
    // Checked before the views are cut, so they cover the full lengths.
    if (at + 46 + nameLen + extraLen + commentLen > dir->size()) return fail(damaged());
    std::string_view name = std::string_view(*dir).substr(at + 46, nameLen);
    std::string_view extra = std::string_view(*dir).substr(at + 46 + nameLen, extraLen);
    names.emplace_back(name);
    unicodePaths(extra, names);
    if (localOff == 0xFFFFFFFF && !zip64Offset(extra, usize == 0xFFFFFFFF, csize == 0xFFFFFFFF, localOff))
      return fail(damaged());
    at += 46 + nameLen + extraLen + commentLen;
    // The local header's own name, which a streaming unzip tool acts on.
    if (localOff > size || size - localOff < 30) return fail(damaged());
    auto head = readAt(localOff, 30);
    if (!head) return fail(head.error());
    if (le32(*head, 0) != kLocalSig) return fail(damaged());
    size_t lName = le16(*head, 26);
    size_t lExtra = le16(*head, 28);
    if (size - localOff - 30 < lName + lExtra) return fail(damaged());
    auto rest = readAt(localOff + 30, lName + lExtra);
    if (!rest) return fail(rest.error());
    std::string_view lv = *rest;
    // A local name is added only when it differs from the directory's; Unicode path names are
    // added even when they repeat one.
    if (lv.substr(0, lName) != name) names.emplace_back(lv.substr(0, lName));
    unicodePaths(lv.substr(lName), names);
  }
  return names;
}

Result<std::vector<std::string>> zipRecordedNamesOfFile(const std::string& path, size_t maxEntries) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    int e = errno;
    ::close(fd);
    return fail(errnoError(e, "stat", path));
  }
  // pread may return fewer bytes than asked, so it repeats until n are there. Reaching the end
  // early, as when the file shrank after fstat, is an error, which keeps the exact-length promise
  // of ZipReadAt.
  auto readAt = [&](uint64_t off, size_t n) -> Result<std::string> {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errnoError(errno, "read", path));
      if (r == 0) return fail(Error("unexpected end of " + path));
      got += static_cast<size_t>(r);
    }
    return buf;
  };
  auto names = zipRecordedNames(static_cast<uint64_t>(st.st_size), readAt, maxEntries);
  ::close(fd);
  return names;
}

}  // namespace ambrel
