// Content types by file extension: the system's mime.types table, with a
// built-in table of the common web types for what the system lacks.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace ambrel {

class MimeTable {
 public:
  // Only the built-in web types.
  MimeTable();
  // The built-in types, overridden and extended by the lines of a mime.types
  // file ("type ext ext ..."; "#" starts a comment).
  static MimeTable fromText(std::string_view mimeTypes);
  // Loaded once from /etc/mime.types (the built-in table alone when absent).
  static const MimeTable& system();

  // The type of an extension with its dot (".html"), looked up as given and
  // then in lower case; empty when unknown. Text types carry "; charset=utf-8".
  std::string byExtension(std::string_view ext) const;

 private:
  void add(std::string_view ext, std::string_view type);
  std::unordered_map<std::string, std::string> types_;
};

// The extension of a file name: from its last dot after its last slash
// ("" when there is none).
std::string_view fileExtension(std::string_view name);

// The content type served for a file name: the system table's type for its
// extension, or "application/octet-stream".
std::string contentTypeFor(std::string_view name, const MimeTable& table = MimeTable::system());

}  // namespace ambrel
