// The node's identity: its Ed25519 key pair and the node ID the service gave
// that key, kept in identity.json in the settings folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ambrel {

inline constexpr const char* kIdentityFileName = "identity.json";

class Identity {
 public:
  std::string PublicKey;   // 32 bytes
  std::string PrivateKey;  // 64 bytes: seed || public key
  std::string NodeID;      // empty until registration succeeds
  std::string path;        // full path of identity.json

  // Standard base64 with padding (44 characters).
  std::string PublicKeyBase64() const;
  // A 64-byte Ed25519 signature of msg with the private key.
  Result<std::string> Sign(std::string_view msg) const;
  // Sets the node ID and saves the file.
  Status SetNodeID(std::string id);
  // Writes identity.json: two-space indentation, no trailing line feed, 0600,
  // through "<path>.tmp" and a rename.
  Status save() const;
};

namespace identity {

// Loads <dataDir>/identity.json. A missing file gives ErrorKind::NotExist.
Result<Identity> Load(const std::string& dataDir);

struct Loaded {
  Identity id;
  bool created = false;
};
// Loads, or creates and saves a new key pair when the file does not exist.
Result<Loaded> LoadOrCreate(const std::string& dataDir);

// Rebuilds the identity from a 64-byte private key alone and saves it.
Result<Identity> Restore(const std::string& dataDir, std::string_view privateKey);

}  // namespace identity
}  // namespace ambrel
