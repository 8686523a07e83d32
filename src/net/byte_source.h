// What an HTTP response body reads its bytes from: an open file, usually.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace ambrel {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at an offset; 0 at the end.
  virtual Result<size_t> readAt(void* buf, size_t n, int64_t offset) = 0;
  virtual Status close() = 0;
};

}  // namespace ambrel
