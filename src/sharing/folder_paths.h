// Comparing folders as the sharing rules do: by real path (symbolic links
// resolved), cleaned, without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// The absolute path with symbolic links resolved; when resolving fails the
// absolute path; when even that fails the path as given.
std::string realFolderPath(std::string_view p);
// Cleaned forms equal without regard to case.
bool samePath(std::string_view a, std::string_view b);
// a lies within b: the same, b is a filesystem root, or a is below b.
bool pathWithin(std::string_view a, std::string_view b);
// One lies within the other.
bool pathsOverlap(std::string_view a, std::string_view b);

}  // namespace ambrel
