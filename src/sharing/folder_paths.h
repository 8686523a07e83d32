// Comparing folders as the sharing rules do: by real path (symbolic links
// resolved), with the path rules of the public folder.
#pragma once

#include <string>
#include <string_view>

#include "site/public_folder.h"  // samePath, pathWithin, pathsOverlap

namespace ambrel {

// The absolute path with symbolic links resolved; when resolving fails the
// absolute path; when even that fails the path as given.
std::string realFolderPath(std::string_view p);
}  // namespace ambrel
