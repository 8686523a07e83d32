// The attachment inspector: any bytes, as the first bytes and as a whole
// file (a zip container included), are either accepted with one of the
// node's own extensions or refused with one of the two errors, without
// crashing or reading out of bounds. Names made from the same bytes always
// come out safe.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/files.h"
#include "inbox/filetype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ambrel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string path = [] {
    char dir[] = "/tmp/ambrel-attachment-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    return std::string(dir) + "/f";
  }();
  FileKind k = sniffKind(in);
  (void)looksLikeText(in);
  if (!writeFileAtomic(path, in, 0600)) std::abort();
  static const std::set<std::string> exts = {".jpg", ".png", ".gif", ".webp", ".heic", ".pdf",
                                             ".zip", ".docx", ".xlsx", ".pptx", ".txt", ".csv"};
  // Every kind is tried on the same file: a lying first-bytes verdict must not matter.
  for (FileKind kind : {k, FileKind::Zip, FileKind::Text}) {
    auto r = finishKind(path, kind, in.substr(0, 64));
    if (r && !exts.count(*r)) __builtin_trap();
    if (!r && r.error().message() != kKindRefused && r.error().message() != kArchivePrograms) __builtin_trap();
  }
  std::string base = safeFileBase(in);
  if (base.empty() || base.find('/') != std::string::npos || base.find('\\') != std::string::npos ||
      base[0] == '.' || base == "..")
    __builtin_trap();
  (void)typeRefusal(in);
  return 0;
}
