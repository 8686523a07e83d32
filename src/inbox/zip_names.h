// The entry names a zip archive records, byte for byte as written: the name
// in each central directory entry, in the local header it points at, and in
// any Unicode path extra field of either. Archive readers rewrite names on
// the way (a backslash in an archive made on Windows becomes a slash), so
// checks that must see what an unzip tool may act on read them here.
//
// A byte-in core: the caller supplies the archive's size and a function that
// reads a range of it. Any thread; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ambrel {

// Reads exactly n bytes at offset off, or fails.
using ZipReadAt = std::function<Result<std::string>(uint64_t off, size_t n)>;

// Every recorded name of every entry, in central directory order (an entry
// gives one to four names). Fails on a damaged or truncated directory and
// when there are more than maxEntries entries.
Result<std::vector<std::string>> zipRecordedNames(uint64_t size, const ZipReadAt& readAt, size_t maxEntries);

// The same for a file on disk.
Result<std::vector<std::string>> zipRecordedNamesOfFile(const std::string& path, size_t maxEntries);

}  // namespace ambrel
