// The tray's live and idle icons and the window's icon, drawn in code: a
// dark rounded square holding a ring and a dot, lavender when live, rose
// when idle.
#pragma once

#include <cstdint>
#include <vector>

namespace ambrel::gui {

enum class IconTone { Live, Idle };

inline constexpr int kTrayIconSizes[] = {16, 20, 24, 32, 48, 64};
inline constexpr int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// size*size pixels, each as 0xAARRGGBB.
std::vector<uint32_t> drawIcon(int size, IconTone tone);

}  // namespace ambrel::gui
