/*
 * Turns a text into a square greyscale PNG of its QR code, held in memory. The code is drawn black
 * on white at a whole number of pixels per module, then libpng writes the picture through a
 * callback that appends to a string.
 */
#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <memory>
#include <vector>

#include "settings/ui_handlers.h"

namespace ambrel {

namespace {
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
}  // namespace

Result<std::string> qrPNG(const std::string& text, int size) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                  QRcode_free);
  // The encoder reads a C string and would stop at the first NUL, giving a code for a shortened
  // text, so such a text is refused.
  if (!code || text.find('\0') != std::string::npos) return fail("the address does not fit in a QR code");
  const int modules = code->width;
  // Four modules of quiet zone where they fit, fewer for long texts.
  int quiet = 4;
  while (quiet > 0 && modules + 2 * quiet > size) --quiet;
  if (modules + 2 * quiet > size) return fail("the QR code is larger than the image");
  // Rounds down, and the centring takes up the remainder. For size 256 and 21 modules, 256 / 29
  // gives 8 pixels a module, and the offset is (256 - 168) / 2 = 44.
  const int scale = size / (modules + 2 * quiet);
  const int offset = (size - modules * scale) / 2;

  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, 255);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * size + offset + x * scale];
        std::memset(row, 0, static_cast<size_t>(scale));
      }
    }
  }

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return fail("png: out of memory");
  }
  // libpng reports errors by jumping back here. Keep objects with destructors declared above this
  // point, as a jump would skip theirs.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("png: encoding failed");
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, &pixels[static_cast<size_t>(y) * size]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace ambrel
