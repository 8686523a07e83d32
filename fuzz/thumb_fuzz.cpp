// Untrusted picture bytes through the whole thumbnail path: the header
// probe, the scaled decode, orientation and the encoder. Any input must end
// in a thumbnail or "no thumbnail for this file", within the size bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sharing/image_codec.h"
#include "sharing/thumbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ambrel::jpegOrientation(in);
  (void)ambrel::tiffOrientation(in);
  auto hd = ambrel::probeImage(in);
  // Keep single runs fast: the bound on pixels is the node's, not the fuzzer's.
  if (hd.width > 0 && hd.height > 0 && hd.width > 4000000 / hd.height) return 0;
  auto t = ambrel::makeThumb(in);
  if (t) {
    auto out = ambrel::probeImage(*t);
    if (out.format != ambrel::ImageFormat::Jpeg || out.width > 360 || out.height > 360) __builtin_trap();
  }
  return 0;
}
