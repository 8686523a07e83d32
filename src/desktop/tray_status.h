// What the tray shows: the node's state and the tooltip that tells it.
#pragma once

#include <cstdint>
#include <string>

namespace ambrel {

struct TrayStatus {
  bool Published = false;
  bool Connected = false;
  bool Displaced = false;
  bool Failing = false;
  int64_t Visits = 0;
  int Unread = 0;
};

// Live: published and connected to the service.
inline bool trayLive(const TrayStatus& s) { return s.Published && s.Connected; }

// "Ambrel Node — " and the state, then the unread messages, if any.
std::string trayTooltip(const TrayStatus& s);

inline constexpr const char* kTrayTitle = "Ambrel Node";

}  // namespace ambrel
