/*
 * Draws the square icon at whatever size is asked for, by testing sample points against simple
 * shapes instead of scaling an image. drawIcon works in unit coordinates, so the proportions are
 * the same at each size.
 */
#include "desktop/linux/gui/icons.h"

#include <algorithm>
#include <cmath>

namespace ambrel::gui {

namespace {

struct Rgb {
  double r, g, b;
};
constexpr Rgb kDark{0x1d, 0x1a, 0x2b};
constexpr Rgb kLavender{0xbf, 0xae, 0xff};
constexpr Rgb kRose{0xff, 0x93, 0xb0};

// Coverage of one sample point (unit square coordinates) by each layer.
bool inRoundedSquare(double x, double y) {
  // Inside the straight edges dx and dy are 0; only in a corner do both count, giving the distance
  // to the corner circle's centre.
  const double r = 0.22;
  double dx = std::max({r - x, 0.0, x - (1 - r)});
  double dy = std::max({r - y, 0.0, y - (1 - r)});
  return x >= 0 && x <= 1 && y >= 0 && y <= 1 && dx * dx + dy * dy <= r * r;
}

}  // namespace

std::vector<uint32_t> drawIcon(int size, IconTone tone) {
  const Rgb ink = tone == IconTone::Live ? kLavender : kRose;
  const int n = 4;  // samples per axis
  std::vector<uint32_t> px(static_cast<size_t>(size) * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double a = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          double u = (x + (sx + 0.5) / n) / size, v = (y + (sy + 0.5) / n) / size;
          if (!inRoundedSquare(u, v)) continue;
          double d = std::hypot(u - 0.5, v - 0.5);
          bool lit = d <= 0.13 || (d >= 0.27 && d <= 0.36);
          const Rgb& c = lit ? ink : kDark;
          a += 1;
          r += c.r;
          g += c.g;
          b += c.b;
        }
      }
      if (a == 0) continue;
      auto ch = [&](double sum) { return static_cast<uint32_t>(std::lround(sum / a)); };
      // Alpha is the covered share: 8 of 16 samples give 128. Colours average covered samples
      // only, so edges do not darken.
      uint32_t alpha = static_cast<uint32_t>(std::lround(255.0 * a / (n * n)));
      px[static_cast<size_t>(y) * size + x] = alpha << 24 | ch(r) << 16 | ch(g) << 8 | ch(b);
    }
  }
  return px;
}

}  // namespace ambrel::gui
