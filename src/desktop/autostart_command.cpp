/*
 * Maps the word `on` or `off` to system.setAutostart; the confirmation is printed only after that
 * call succeeds, and its error is returned unchanged.
 */
#include "desktop/autostart_command.h"

namespace ambrel {

Status AutostartCommand(System& system, const std::vector<std::string>& args, std::FILE* out) {
  if (args.empty() || (args[0] != "on" && args[0] != "off"))
    return fail("usage: ambrelnode autostart on|off", ErrorKind::Invalid);
  bool on = args[0] == "on";
  if (auto st = system.setAutostart(on); !st) return st;
  std::fputs(on ? "Start at login on: Ambrel Node starts when you log in to this computer.\n" : "Start at login off.\n",
             out);
  return ok();
}

}  // namespace ambrel
