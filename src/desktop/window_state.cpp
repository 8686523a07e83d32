/*
 * Keeps the window's rectangle as a small JSON object. Loading yields a complete, plausible
 * placement or nothing, so callers need a single fallback.
 */
#include "desktop/window_state.h"

#include <climits>

#include "base/files.h"
#include "base/json.h"

namespace ambrel {

namespace {
constexpr size_t kWindowStateLimit = 4096;
}

std::optional<WindowPlacement> loadWindowPlacement(const std::string& dataDir) {
  auto text = readBounded(pathJoin(dataDir, kWindowStateFile), kWindowStateLimit);
  if (!text) return std::nullopt;
  auto doc = json::decode(*text, kWindowStateLimit);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Read as 64-bit so that the range check below can reject numbers that the casts to int would
  // mangle.
  int64_t l = 0, t = 0, r = 0, b = 0;
  WindowPlacement p;
  if (!json::get(*doc, "Left", l) || !json::get(*doc, "Top", t) || !json::get(*doc, "Right", r) ||
      !json::get(*doc, "Bottom", b) || !json::get(*doc, "Maximized", p.Maximized))
    return std::nullopt;
  for (int64_t v : {l, t, r, b})
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  p.Left = static_cast<int>(l);
  p.Top = static_cast<int>(t);
  p.Right = static_cast<int>(r);
  p.Bottom = static_cast<int>(b);
  // Subtracts in 64 bits, since extreme edges would overflow int. Left 100 and Right 499 give 399,
  // one short of the minimum, and are refused.
  if (static_cast<int64_t>(r) - l < kMinWindowWidth || static_cast<int64_t>(b) - t < kMinWindowHeight)
    return std::nullopt;
  return p;
}

Status saveWindowPlacement(const std::string& dataDir, const WindowPlacement& p) {
  json::Json doc = json::Json::object();
  doc["Left"] = p.Left;
  doc["Top"] = p.Top;
  doc["Right"] = p.Right;
  doc["Bottom"] = p.Bottom;
  doc["Maximized"] = p.Maximized;
  return writeFileAtomic(pathJoin(dataDir, kWindowStateFile), json::encode(doc) + "\n", 0600);
}

}  // namespace ambrel
