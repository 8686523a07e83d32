// The preview server's request-head parser on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_server.h"
#include "net/url.h"

// A head that parses must carry a method, and one that fails must carry status 400 or 505. The
// date parser and percent decoder then take the same bytes, their results ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto p = ambrel::parseRequestHead(head);
  if (p.request) {
    if (p.request->method.empty()) std::abort();
    (void)p.request->header("Host");
  } else if (p.errorStatus != 400 && p.errorStatus != 505) {
    std::abort();
  }
  (void)ambrel::parseHttpDate(head);
  (void)ambrel::percentDecode(head, ambrel::Plus::Kept);
  return 0;
}
