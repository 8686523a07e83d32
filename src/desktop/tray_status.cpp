/*
 * Turns a status snapshot into one line of text. The first matching state wins, so live hides
 * Displaced and Failing.
 */
#include "desktop/tray_status.h"

namespace ambrel {

std::string trayTooltip(const TrayStatus& s) {
  std::string t = "Ambrel Node \u2014 ";
  if (trayLive(s))
    t += "live, " + std::to_string(s.Visits) + " visits this session";
  else if (s.Displaced)
    t += "another copy runs elsewhere (offline here)";
  else if (!s.Published)
    t += "not published (local preview only)";
  else if (s.Failing)
    t += "publishing, server unreachable";
  else
    t += "connecting\u2026";
  // Singular for exactly one; zero adds nothing.
  if (s.Unread == 1)
    t += " \u00b7 1 unread message";
  else if (s.Unread > 1)
    t += " \u00b7 " + std::to_string(s.Unread) + " unread messages";
  return t;
}

}  // namespace ambrel
