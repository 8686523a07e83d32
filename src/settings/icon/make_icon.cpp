// Draws the application icon and writes it as one ICO file holding PNG
// images of 16, 24, 32, 48, 64, 128 and 256 pixels square: a dark rounded
// square with a lavender border and, inside, two lavender discs joined by a
// bar running from lower left to upper right.
//   make_icon <out.ico> [<out-256.png>]
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Channels are doubles on the 0..255 scale, so render() can average them and round only once at
// the end.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{0x17, 0x18, 0x22};
constexpr Rgb kLavender{0xb9, 0xb2, 0xff};

// Signed distances in units of the icon's side (0..1); negative inside.
double roundedBox(double x, double y, double half, double radius) {
  // qx and qy measure from the edge of an inner box of half - radius, the part left once the
  // corners are taken off. With half 0.47 and radius 0.2 that box reaches 0.27 from the centre.
  double qx = std::fabs(x - 0.5) - (half - radius);
  double qy = std::fabs(y - 0.5) - (half - radius);
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  // The root covers points beyond the inner box and rounds the corners; the min term counts only
  // when both distances are negative. At (0.97, 0.5) this gives 0.2 + 0 - 0.2 = 0, the edge; at
  // the centre 0 - 0.27 - 0.2 = -0.47.
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
}
double disc(double x, double y, double cx, double cy, double r) { return std::hypot(x - cx, y - cy) - r; }
double segment(double x, double y, double ax, double ay, double bx, double by, double r) {
  double px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  // t is the nearest point along the line from a to b. The clamp stops it at the ends, which gives
  // the bar round caps. a and b must differ, or this divides by zero.
  double t = std::clamp((px * dx + py * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - dx * t, py - dy * t) - r;
}

// Colour and coverage of one sample point.
void sample(double x, double y, double side, double& r, double& g, double& b, double& a) {
  double outer = roundedBox(x, y, 0.47, 0.2);
  if (outer > 0) {
    r = g = b = a = 0;
    return;
  }
  // The border is at least one pixel wide at the small sizes.
  double border = std::max(0.045, 1.0 / side);
  // outer is zero or negative here, so this asks how deep the point lies. At 16 px the border is
  // 1/16 = 0.0625 of the side, at 256 px it is 0.045, about 11.5 pixels.
  bool onBorder = outer > -border;
  // The smallest of the distances is the union of the shapes. y grows downwards, so (0.33, 0.67)
  // is the lower left disc. The last argument of segment() is half the bar's thickness.
  double mark = std::min({disc(x, y, 0.33, 0.67, 0.12), disc(x, y, 0.67, 0.33, 0.12),
                          segment(x, y, 0.33, 0.67, 0.67, 0.33, std::max(0.045, 0.6 / side))});
  const Rgb& c = (onBorder || mark < 0) ? kLavender : kBackground;
  r = c.r;
  g = c.g;
  b = c.b;
  a = 255;
}

// Returns side * side RGBA pixels, top row first, with colour not multiplied by alpha, as PNG
// expects. Edges are smoothed by averaging 4 x 4 samples per pixel.
std::vector<uint8_t> render(int side) {
  constexpr int kSub = 4;
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * side * 4);
  for (int py = 0; py < side; ++py) {
    for (int px = 0; px < side; ++px) {
      double sr = 0, sg = 0, sb = 0, sa = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          // Samples sit at the centres of the sub-cells: in pixel 0 they fall at 0.125, 0.375,
          // 0.625 and 0.875 of a pixel.
          double x = (px + (sx + 0.5) / kSub) / side, y = (py + (sy + 0.5) / kSub) / side;
          double r, g, b, a;
          sample(x, y, side, r, g, b, a);
          // Weighting by alpha keeps the black of transparent samples out of the edge colour. With
          // 8 of 16 samples lavender and the rest outside, alpha is 2040 / 16, rounded to 128,
          // while red stays 185.
          sr += r * a;
          sg += g * a;
          sb += b * a;
          sa += a;
        }
      }
      uint8_t* p = &rgba[(static_cast<size_t>(py) * side + px) * 4];
      double n = kSub * kSub;
      p[3] = static_cast<uint8_t>(std::lround(sa / n));
      // A pixel with no coverage would divide by zero; it keeps the zeros the vector was made
      // with.
      if (sa > 0) {
        p[0] = static_cast<uint8_t>(std::lround(sr / sa));
        p[1] = static_cast<uint8_t>(std::lround(sg / sa));
        p[2] = static_cast<uint8_t>(std::lround(sb / sa));
      }
    }
  }
  return rgba;
}

// libpng calls this with each piece of output; the io pointer is the string encodePNG()
// registered.
void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Must be passed although it does nothing: given a null flush function, libpng falls back to one
// that treats the io pointer as a FILE*.
void pngFlush(png_structp) {}

bool encodePNG(const std::vector<uint8_t>& rgba, int side, std::string& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) return false;
  // libpng reports errors by jumping back here. The jump runs no destructors, so keep C++ objects
  // that own memory out of the code below. out may then hold part of an image.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) png_write_row(png, const_cast<uint8_t*>(&rgba[static_cast<size_t>(y) * side * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Low byte first, as ICO requires, whatever the host's byte order: 0x0102 becomes 02 01.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

bool writeFile(const char* path, const std::string& data) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose() can fail while writing buffered data, so its result counts too. It comes first in the
  // test so the file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_icon <out.ico> [<out-256.png>]\n");
    return 2;
  }
  // Keep 256 last: images.back() is what goes to the optional PNG file.
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  std::vector<std::string> images;
  for (int side : sizes) {
    std::string png;
    if (!encodePNG(render(side), side, png)) {
      std::fprintf(stderr, "make_icon: could not encode %d px\n", side);
      return 1;
    }
    images.push_back(std::move(png));
  }
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, static_cast<unsigned>(images.size()));
  // Image data follows the 6-byte header and one 16-byte entry per image: 6 + 16 * 7 = 118 for the
  // first.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    int side = sizes[i];
    // Width and height have one byte each, and ICO writes 256 as 0.
    ico.push_back(static_cast<char>(side >= 256 ? 0 : side));
    ico.push_back(static_cast<char>(side >= 256 ? 0 : side));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) ico += img;
  if (!writeFile(argv[1], ico) || (argc > 2 && !writeFile(argv[2], images.back()))) {
    std::fprintf(stderr, "make_icon: could not write\n");
    return 1;
  }
  return 0;
}
