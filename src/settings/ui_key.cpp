#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "settings/ui_server.h"

namespace ambrel {

Result<std::string> LoadOrCreateUIKey(const std::string& dataDir) {
  const std::string path = pathJoin(dataDir, kUIKeyFile);
  // A stored key is kept whatever its length above 32; the bound only keeps
  // a stray huge file from being read whole.
  if (auto stored = readBounded(path, 4096)) {
    std::string key(trimSpace(*stored));
    if (key.size() >= 32) return key;
  }
  std::string key = randomHex(16);
  if (auto st = writeFileAtomic(path, key + "\n", 0600); !st) return fail(st.error());
  return key;
}

}  // namespace ambrel
