// Starting a helper program without a shell and without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ambrel {

// Starts `program` (looked up in PATH) with `args` as its arguments, each
// passed as it is. The child is reaped in the background. The only error is
// a failure to start: "could not start <program>: <reason>".
Status spawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace ambrel
