// Picks the System of this build's platform.
#include "desktop/system.h"

namespace ambrel {

std::shared_ptr<System> newSystem() { return newHeadlessSystem(); }

}  // namespace ambrel
