// Shared by the settings server's route files: body decoding, the embedded
// application, the QR code, and the core handlers' installation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"
#include "site/public_folder.h"

namespace ambrel {

class UIServer;

// The largest body any settings route reads (the protected-folder list).
inline constexpr int64_t kUIMaxBody = 4194304;
// Connections at once, and how many of them may be without the key.
inline constexpr int kUIMaxConnections = 256;
inline constexpr int kUIMaxUntrusted = 32;

// A JSON object from the request body, read through `limit`: a body that was
// not read, is longer than the limit, is not JSON or is not an object is an
// error (a bad request). Unknown keys are the caller's business.
Result<json::Json> decodeBody(const HttpRequest& req, size_t limit);
// The same, and any key outside `known` (compared without regard to case)
// is an error too.
Result<json::Json> decodeBodyStrict(const HttpRequest& req, size_t limit, std::initializer_list<std::string_view> known);

// The embedded settings application (index.html, app.js, inter.woff2,
// favicon.ico, and the font's licence, which is not served).
const std::vector<EmbeddedFile>& settingsUIFiles();
// One embedded file by its path; nullptr when missing.
const EmbeddedFile* settingsUIFile(std::string_view path);

// A PNG of a QR code for text: error correction M, size x size pixels, a
// quiet zone around it.
Result<std::string> qrPNG(const std::string& text, int size);

// The page's Content-Security-Policy for a preview address.
std::string settingsPageCSP(const std::string& previewAddr);

// The core routes (static files and the settings of this page).
struct UIHandlers {
  static void install(UIServer& s);
};

}  // namespace ambrel
