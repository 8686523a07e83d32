// The settings window's size and remembered placement (`window.json` in the
// settings folder).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ambrel {

// The window's normal (not maximised) rectangle in screen coordinates.
struct WindowPlacement {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool Maximized = false;
  int width() const { return Right - Left; }
  int height() const { return Bottom - Top; }
  bool operator==(const WindowPlacement&) const = default;
};

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

inline constexpr int kMinWindowWidth = 400;
inline constexpr int kMinWindowHeight = 300;

// 92% of the work area, at most 1280 by 840; 1280 or 840 where a dimension
// of the work area is not positive.
inline ScreenRect defaultWindowSize(int workWidth, int workHeight) {
  auto dim = [](int work, int most) {
    if (work <= 0) return most;
    long v = static_cast<long>(work) * 92 / 100;
    return v > most ? most : static_cast<int>(v);
  };
  return {0, 0, dim(workWidth, 1280), dim(workHeight, 840)};
}

// Whether the rectangle shares at least one pixel with a monitor.
inline bool touchesMonitor(const WindowPlacement& p, const std::vector<ScreenRect>& monitors) {
  for (const auto& m : monitors) {
    if (p.Left < m.x + m.width && p.Right > m.x && p.Top < m.y + m.height && p.Bottom > m.y) return true;
  }
  return false;
}

inline constexpr const char* kWindowStateFile = "window.json";

// The saved placement, or nothing when the file is missing, damaged, or its
// rectangle is smaller than 400 by 300.
std::optional<WindowPlacement> loadWindowPlacement(const std::string& dataDir);
// Writes window.json (0600).
Status saveWindowPlacement(const std::string& dataDir, const WindowPlacement& p);

}  // namespace ambrel
