// Picks the System of this build's platform.
#include "desktop/system.h"

#ifdef AMBREL_HAVE_GIO
#include "desktop/linux/linux_parts.h"
#endif

namespace ambrel {

std::shared_ptr<System> newSystem(SystemOptions options) {
#ifdef AMBREL_HAVE_GIO
  return linux_desktop::newLinuxSystem(std::move(options));
#else
  (void)options;
  return newHeadlessSystem();
#endif
}

}  // namespace ambrel
