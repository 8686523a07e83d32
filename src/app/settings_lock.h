// A running node holds a shared lock on its settings folder for as long as
// it runs, whether or not it serves a settings page; commands that must not
// change the folder under a running node ask whether anyone holds it.
#pragma once

#include <string>

#include "base/error.h"

namespace ambrel {

// Takes the lock; the descriptor stays open (and the lock held) until the
// process ends.
Status holdSettingsFolder(const std::string& dataDir);

// Whether a process holds the lock on this settings folder now.
bool settingsFolderInUse(const std::string& dataDir);

}  // namespace ambrel
