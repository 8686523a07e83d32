// What visitors may attach: the kind decided from the content (the first
// bytes while receiving, the whole file once complete), the archive and
// Office checks, the stored name, and the two helpers of the settings page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

enum class FileKind { Unknown = 0, Jpeg, Png, Gif, Webp, Heic, Pdf, Zip, Text };

inline constexpr size_t kSniffBytes = 512;
inline constexpr const char* kKindRefused = "this kind of file can't be sent";
inline constexpr const char* kArchivePrograms = "the archive contains programs";

// The kind from the first bytes (up to 512); Unknown means refused.
FileKind sniffKind(std::string_view head);
// UTF-8 text without control bytes other than tab, line feed, form feed and
// carriage return, and not starting with markup a browser would render.
// A multi-byte character cut at the end is tolerated.
bool looksLikeText(std::string_view head);

// The stored extension (with its dot) for a complete file of a sniffed kind,
// or kKindRefused / kArchivePrograms.
Result<std::string> finishKind(const std::string& path, FileKind kind, std::string_view declaredName);
// A zip container: ".zip" for a plain archive of harmless entries, ".docx",
// ".xlsx" or ".pptx" for an Office document without macros.
Result<std::string> officeKind(const std::string& path);

// One archive entry as the check sees it.
struct ZipEntryInfo {
  std::string name;
  unsigned mode = 0;  // st_mode as the archive records it (type and permissions)
};
bool zipEntryOK(const ZipEntryInfo& e);
// Whether the extension (with its dot, lower case) is one that runs or
// unpacks something.
bool blockedExtension(std::string_view extWithDot);

// The declared name made safe as a base name (no extension).
std::string safeFileBase(std::string_view declaredName);
// The last path element of a declared name ("\" counts as a separator).
std::string declaredBaseName(std::string_view declaredName);

// The visitor's sentences for a refused file.
std::string typeRefusal(std::string_view declaredName);
std::string archiveRefusal(std::string_view declaredName);

// "image/jpeg" and the like for the picture extensions, "" for anything else.
std::string imageContentType(std::string_view name);
// Whether the settings page may open the file with its default program.
bool openable(std::string_view name);

}  // namespace ambrel
