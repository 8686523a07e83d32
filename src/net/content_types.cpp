/*
 * Maps file names to Content-Type values. A table starts from the built-in list and is then
 * overlaid with the lines of a mime.types text, so a later entry for the same extension replaces
 * an earlier one. Every entry goes through one insertion step that lower-cases the key and
 * completes text types with a charset, and lookups rely on that. A file name is served by cutting
 * out its extension, looking it up and falling back to a generic binary type.
 */
#include "net/content_types.h"

#include "base/files.h"
#include "base/strings.h"

namespace ambrel {

namespace {

struct Builtin {
  const char* ext;
  const char* type;
};

// The common web types, used when the system table lacks them.
constexpr Builtin kBuiltin[] = {
    {".html", "text/html"},          {".htm", "text/html"},
    {".css", "text/css"},            {".js", "text/javascript"},
    {".mjs", "text/javascript"},     {".json", "application/json"},
    {".map", "application/json"},    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},       {".png", "image/png"},
    {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},           {".webp", "image/webp"},
    {".avif", "image/avif"},         {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"},           {".txt", "text/plain"},
    {".md", "text/markdown"},        {".csv", "text/csv"},
    {".xml", "text/xml"},            {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},   {".woff", "font/woff"},
    {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
    {".otf", "font/otf"},            {".mp4", "video/mp4"},
    {".webm", "video/webm"},         {".ogv", "video/ogg"},
    {".mp3", "audio/mpeg"},          {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},           {".m4a", "audio/mp4"},
    {".zip", "application/zip"},     {".gz", "application/gzip"},
};

std::string withCharset(std::string_view type) {
  std::string t(trimSpace(type));
  // Only types starting with "text/" get the suffix, and one that already names a charset keeps
  // it, so "text/css" becomes "text/css; charset=utf-8" while "image/png" is stored as is.
  if (t.rfind("text/", 0) == 0 && t.find("charset=") == std::string::npos) t += "; charset=utf-8";
  return t;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

MimeTable::MimeTable() {
  for (const auto& b : kBuiltin) add(b.ext, b.type);
}

void MimeTable::add(std::string_view ext, std::string_view type) {
  types_[toLower(ext)] = withCharset(type);
}

MimeTable MimeTable::fromText(std::string_view text) {
  MimeTable t;
  for (const std::string& raw : split(text, "\n")) {
    std::string_view line(raw);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !isSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2) continue;
    std::string_view type = fields[0];
    if (type.find('/') == std::string_view::npos) continue;
    for (size_t k = 1; k < fields.size(); ++k) {
      std::string_view ext = fields[k];
      if (ext.find('/') != std::string_view::npos) continue;
      // The text lists bare extensions while the keys carry the dot: "text/html html htm" stores
      // ".html" and ".htm".
      t.add("." + std::string(ext), type);
    }
  }
  return t;
}

const MimeTable& MimeTable::system() {
  // A function-local static is initialised once even when several threads arrive together; later
  // changes to the file are not seen until the process restarts.
  static const MimeTable table = [] {
    auto text = readBounded("/etc/mime.types", 4 << 20);
    return text ? fromText(*text) : MimeTable();
  }();
  return table;
}

std::string MimeTable::byExtension(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = types_.find(std::string(ext)); it != types_.end()) return it->second;
  if (auto it = types_.find(toLower(ext)); it != types_.end()) return it->second;
  return {};
}

std::string_view fileExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension, while
  // "a/b.tar.gz" gives ".gz".
  if (slash != std::string_view::npos && dot < slash) return {};
  return name.substr(dot);
}

std::string contentTypeFor(std::string_view name, const MimeTable& table) {
  std::string t = table.byExtension(fileExtension(name));
  return t.empty() ? "application/octet-stream" : t;
}

}  // namespace ambrel
