/*
 * Keeps the node's Ed25519 key pair and its id in one JSON file. Load, LoadOrCreate and Restore
 * each yield an Identity that carries its file's path, which save() relies on. All writing goes
 * through save(), which swaps in a complete new file, so a failure leaves the previous key
 * readable.
 */
#include "identity/identity.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

namespace ambrel {

namespace {

// identity.json is a few hundred bytes; a much larger file is not ours.
constexpr size_t kIdentityFileLimit = 1 << 20;

// write() may take only part of the data, so the loop drops what was written and goes on; an
// interrupted call is repeated.
Status writeAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "write", path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

std::string identityPath(const std::string& dataDir) { return pathJoin(dataDir, kIdentityFileName); }

}  // namespace

std::string Identity::PublicKeyBase64() const { return base64Encode(PublicKey); }

Result<std::string> Identity::Sign(std::string_view msg) const { return ed25519Sign(PrivateKey, msg); }

// save() writes the member itself, so the new id is set first and put back on failure.
Status Identity::SetNodeID(std::string id) {
  std::string old = std::move(NodeID);
  NodeID = std::move(id);
  if (auto st = save(); !st) {
    NodeID = std::move(old);  // memory keeps matching the file
    return st;
  }
  return ok();
}

Status Identity::save() const {
  json::Json rec = json::Json::object();
  rec["public_key"] = base64Encode(PublicKey);
  rec["private_key"] = base64Encode(PrivateKey);
  json::putNonEmpty(rec, "node_id", NodeID);
  std::string text = json::encodeIndent(rec);

  std::string tmp = path + ".tmp";
  // Whatever an earlier, interrupted save left under the temporary name goes.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(errnoError(errno, "remove", tmp));
  // O_EXCL makes the open fail if something has reappeared under the name, and O_NOFOLLOW refuses
  // a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError(errno, "open", tmp));
  // Cleans up after a failed step. Arguments are evaluated before the call, so errno is captured
  // before close and unlink can change it.
  auto abandon = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask may have taken bits away; the key is for the owner only, exactly.
  if (::fchmod(fd, 0600) != 0) return abandon(errnoError(errno, "chmod", tmp));
  if (auto st = writeAllTo(fd, text, tmp); !st) return abandon(st.error());
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty file.
  if (::fsync(fd) != 0) return abandon(errnoError(errno, "sync", tmp));
  int cfd = fd;
  // Cleared before closing so that abandon() does not close the number a second time.
  fd = -1;
  if (::close(cfd) != 0) return abandon(errnoError(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error(fmt::format("rename {} {}: {}", tmp, path, errnoText(e)), kindOfErrno(e)));
  }
  // Syncs the folder so that the rename itself survives a crash. It is best effort: the new file
  // is already in place, so a failure here is not reported.
  int dfd = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

namespace identity {

Result<Identity> Load(const std::string& dataDir) {
  std::string path = identityPath(dataDir);
  auto data = readBounded(path, kIdentityFileLimit);
  if (!data) return fail(data.error());
  auto doc = json::decode(*data, kIdentityFileLimit);
  if (!doc) return fail(doc.error().wrap("parse " + path));
  if (!doc->is_object()) return fail(fmt::format("parse {}: not a JSON object", path), ErrorKind::Invalid);
  std::string pub64, priv64, nodeID;
  if (auto st = json::get(*doc, "public_key", pub64); !st) return fail(st.error().wrap("parse " + path));
  if (auto st = json::get(*doc, "private_key", priv64); !st) return fail(st.error().wrap("parse " + path));
  if (auto st = json::get(*doc, "node_id", nodeID); !st) return fail(st.error().wrap("parse " + path));
  auto pub = base64Decode(pub64);
  // The sizes are those of raw Ed25519 keys: 32 bytes public, 64 private.
  if (!pub || pub->size() != 32) return fail(path + ": invalid public key", ErrorKind::Invalid);
  auto priv = base64Decode(priv64);
  if (!priv || priv->size() != 64) return fail(path + ": invalid private key", ErrorKind::Invalid);
  Identity id;
  id.PublicKey = std::move(*pub);
  id.PrivateKey = std::move(*priv);
  id.NodeID = std::move(nodeID);
  id.path = path;
  return id;
}

Result<Loaded> LoadOrCreate(const std::string& dataDir) {
  auto loaded = Load(dataDir);
  if (loaded) return Loaded{std::move(*loaded), false};
  // A new key is made only when there is no file. Any other error is returned, since creating one
  // would overwrite a damaged or unreadable identity for good.
  if (!loaded.error().is(ErrorKind::NotExist)) return fail(loaded.error());
  auto kp = ed25519Generate();
  if (!kp) return fail(kp.error().wrap("generate key"));
  Identity id;
  id.PublicKey = kp->publicKey;
  id.PrivateKey = kp->privateKey;
  id.path = identityPath(dataDir);
  if (auto st = mkdirAll(dataDir, 0700); !st) return fail(st.error());
  if (auto st = id.save(); !st) return fail(st.error());
  return Loaded{std::move(id), true};
}

// Replaces any identity already in the folder and starts with an empty node id.
Result<Identity> Restore(const std::string& dataDir, std::string_view privateKey) {
  if (privateKey.size() != 64) return fail("invalid private key", ErrorKind::Invalid);
  Identity id;
  id.PrivateKey = std::string(privateKey);
  // The 64-byte form is the 32-byte seed followed by the public key, so bytes 32 to 63 are the
  // public half.
  id.PublicKey = std::string(privateKey.substr(32));
  id.path = identityPath(dataDir);
  if (auto st = mkdirAll(dataDir, 0700); !st) return fail(st.error());
  if (auto st = id.save(); !st) return fail(st.error());
  return id;
}

}  // namespace identity
}  // namespace ambrel
