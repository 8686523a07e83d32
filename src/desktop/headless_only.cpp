// A build without desktop facilities.
#include "desktop/system.h"

namespace ambrel {

std::unique_ptr<System> NewSystem(SystemOptions) { return NewHeadlessSystem(); }

}  // namespace ambrel
