// The desktop facilities of this platform (system/system.h), chosen at build
// time: Linux over D-Bus and GIO (linux/), or headless without GIO.
#pragma once

#include <memory>
#include <string>

#include "system/system.h"

namespace ambrel {

// Where the Linux implementation looks; empty members mean this process's
// own executable and the system's temporary folder ($TMPDIR, else /tmp).
struct SystemOptions {
  std::string executable;
  std::string tempDir;
};

// The facilities of this platform, chosen at build time; where the session
// lacks one (no bus, no portal) its call says what is unavailable.
std::shared_ptr<System> newSystem(SystemOptions options = {});

}  // namespace ambrel
