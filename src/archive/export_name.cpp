/*
 * Splits an archive entry name into its top prefix and the path below it, refusing names an export
 * could not have produced.
 */
#include "archive/node_archive.h"

#include "base/files.h"

namespace ambrel::archive {

ExportName splitExportName(std::string_view name) {
  for (std::string_view prefix : {kDataPrefix, kPublicPrefix}) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    // data/a/ gives data/ and a; a bare data/ leaves nothing and is refused.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty() || rest[0] == '/' || rest.find('\\') != std::string_view::npos) return {};
    if (rest == "." || rest == ".." || rest.substr(0, 3) == "../") return {};
    if (cleanFilePath(rest) != rest) return {};
    return ExportName{std::string(prefix), std::string(rest), true};
  }
  return {};
}

}  // namespace ambrel::archive
