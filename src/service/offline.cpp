/*
 * Polls the page file, hashes it, and compares the hash with the one last accepted by the service;
 * a difference leads to a signed PUT, and a missing file to a signed DELETE if something was
 * mirrored. The hash is held in memory for the loop and on disk for the next start. Both change
 * only after the service has replied 200, so an interrupted transfer is tried again instead of
 * being taken for done. Failures set a later time for the next attempt, while the polling itself
 * goes on.
 */
#include "service/offline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "protocol/service_messages.h"
#include "protocol/signing.h"
#include "service/http_client.h"

namespace ambrel {

namespace {

// A missing file is a successful read with exists false, which the watcher needs to tell from an
// error: the first can lead to a DELETE, the second only to a retry.
struct PageRead {
  bool exists = false;
  uint64_t size = 0;
  std::string bytes;   // when size <= cap
  std::string digest;  // hex SHA-256 of the whole file
};

// Reads offline.html without following a symbolic link at its name (a link
// could lead out of the public folder, and this file is uploaded).
Result<PageRead> readPage(const std::string& dir) {
  PageRead r;
  std::string path = pathJoin(dir, kOfflinePageName);
  // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO with no writer; the
  // regular-file check below then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return r;
    if (e == ELOOP) return fail(fmt::format("open {}: it is a symbolic link, which is never uploaded", path));
    return fail(errnoError(e, "open", path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return fail(errnoError(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  r.exists = true;

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return fail("cannot hash offline.html");
  struct MdFree {
    EVP_MD_CTX* m;
    ~MdFree() { EVP_MD_CTX_free(m); }
  } mdFree{md};
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
    r.size += static_cast<uint64_t>(n);
    // Hashing and counting go on past the cap, but bytes stops growing, so memory stays bounded.
    // With 70000 bytes and a full first read, 65536 are kept, the next 4464 are only hashed and
    // counted, and the partial copy is cleared after the loop.
    if (r.size <= kOfflinePageCap) r.bytes.append(buf, static_cast<size_t>(n));
  }
  if (r.size > kOfflinePageCap) r.bytes.clear();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  r.digest = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  return r;
}

}  // namespace

// An unreadable file and one holding just a newline both give "", so a page that exists is then
// uploaded again.
std::string LoadOfflineHash(const std::string& dataDir) {
  auto text = readBounded(pathJoin(dataDir, kOfflineHashFile), 4096);
  if (!text) return "";
  return std::string(trimSpace(*text));
}

Status sendOfflinePage(const ContextPtr& ctx, const std::string& server, const Identity& id, std::string_view method,
                       std::string_view page, SysTime now) {
  std::string ts = formatRFC3339UTC(now);
  bool put = method == "PUT";
  // The time string signed here is the same one sent in the body, so both must come from the
  // single ts. For any method but PUT, the page is signed and sent as empty.
  auto sig = id.Sign(protocol::OfflineSigningBytes(method, id.NodeID, ts, put ? page : std::string_view()));
  if (!sig) return fail(sig.error().wrap("sign offline page"));
  protocol::OfflineRequest body{put ? base64Encode(page) : std::string(), ts, base64Encode(*sig)};
  auto enc = body.Encode();
  if (!enc) return fail(enc.error());

  ClientRequest req;
  req.method = std::string(method);
  req.url = trimOneSlash(server) + "/v1/nodes/" + escapePathSegment(id.NodeID) + "/offline";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(*enc);
  req.maxBody = 512;
  auto resp = HttpClient::shared().Do(ctx, req);
  if (!resp) return fail(resp.error());
  // Only 200 is success; another 2xx status is an error too. The reply body serves just this
  // message, hence the small maxBody.
  if (resp->status != 200) return fail(fmt::format("server replied {}: {}", resp->statusLine, trimSpace(resp->body)));
  return ok();
}

void WatchOfflinePage(const ContextPtr& ctx, const std::string& server, const Identity& id,
                      const std::function<std::string()>& publicDir, const std::string& dataDir, const Logger& log,
                      const OfflineMirrorOptions& opts) {
  auto wallNow = [&] { return opts.now ? opts.now() : std::chrono::system_clock::now(); };
  std::string mirrored = LoadOfflineHash(dataDir);
  std::string warnedDigest;
  Clock::time_point notBefore{};
  const std::string hashPath = pathJoin(dataDir, kOfflineHashFile);

  for (;;) {
    // Every continue below comes back to this wait, so no outcome makes the loop spin. The first
    // look also comes one period after the start.
    if (!ctx->sleepFor(opts.every)) return;
    // After a failure at 10 s with the default options, ticks go on every 2 s but do nothing until
    // 40 s.
    if (Clock::now() < notBefore) continue;

    auto page = readPage(publicDir());
    if (!page) {
      log.warn("cannot read offline.html", {{"error", page.error()}});
      notBefore = Clock::now() + opts.retryAfter;
      continue;
    }
    if (page->exists) {
      if (page->size > kOfflinePageCap) {
        // An oversized page is reported once per content, not on every tick. Nothing is sent and
        // mirrored stays as it was, so going back to the earlier content needs no upload.
        if (page->digest == warnedDigest) continue;
        log.warn("offline.html is over the size cap and was not uploaded",
                 {{"size", page->size}, {"cap", kOfflinePageCap}});
        warnedDigest = page->digest;
        continue;
      }
      if (page->digest == mirrored) continue;
      auto st = sendOfflinePage(ctx, server, id, "PUT", page->bytes, wallNow());
      if (!st) {
        // A request cut short by the stop context is no upload failure, so it ends the loop
        // without a warning.
        if (ctx->done()) return;
        log.warn("offline page upload failed, will retry", {{"error", st.error()}});
        notBefore = Clock::now() + opts.retryAfter;
        continue;
      }
      log.info("offline page uploaded", {{"bytes", page->size}});
      // If this write fails, mirrored still prevents another upload during this run; after a
      // restart the older hash on disk causes one more.
      if (auto w = writeFileAtomic(hashPath, page->digest + "\n", 0600); !w) {
        log.warn("could not remember the offline page state", {{"error", w.error()}});
      }
      mirrored = page->digest;
      continue;
    }
    // Without this, a node that has no page would send a DELETE on every tick.
    if (mirrored.empty()) continue;
    auto st = sendOfflinePage(ctx, server, id, "DELETE", {}, wallNow());
    if (!st) {
      if (ctx->done()) return;
      log.warn("offline page removal failed, will retry", {{"error", st.error()}});
      notBefore = Clock::now() + opts.retryAfter;
      continue;
    }
    log.info("offline page removed");
    // The newline is trimmed to "" by LoadOfflineHash, which marks nothing as mirrored after a
    // restart.
    if (auto w = writeFileAtomic(hashPath, "\n", 0600); !w) {
      log.warn("could not remember the offline page state", {{"error", w.error()}});
    }
    mirrored.clear();
  }
}

}  // namespace ambrel
