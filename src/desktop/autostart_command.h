// The `autostart on|off` command: start at login, through the system.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/system.h"

namespace ambrel {

// Reads only its first argument ("on" or "off"); takes no flags.
Status AutostartCommand(System& system, const std::vector<std::string>& args, std::FILE* out);

}  // namespace ambrel
