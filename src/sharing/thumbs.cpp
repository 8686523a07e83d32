/*
 * Serves thumbnails from a disk cache, making missing ones from the source. Get names the cache
 * file by a hash of key, size and modification time, so a changed file misses its old entry, which
 * stays until pruned. On a miss it reads the source into memory, has makeThumb scale and encode
 * it, and stores the result. A hit may renew the entry's modification time, which is the order
 * prune deletes in. Prunes started here run in tasks_ and use the object, so the destructor waits
 * for them.
 */
#include "sharing/thumbs.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "sharing/image_codec.h"

namespace ambrel {

namespace {

constexpr int kThumbSide = 360;
constexpr int kThumbQuality = 80;

Error noThumb() { return Error("no thumbnail for this file", ErrorKind::Invalid); }

uint16_t rd16(const unsigned char* p, bool le) { return le ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]); }
uint32_t rd32(const unsigned char* p, bool le) {
  return le ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
            : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

// Finds tag 274, the orientation, in the first directory. Anything malformed gives 1, which means
// upright. Entries of 12 bytes follow a 2-byte count: with ifd = 8, entry 1 starts at 8 + 2 + 12 =
// 22 and its value at 30.
int tiffOrientation(std::string_view t) {
  auto u = reinterpret_cast<const unsigned char*>(t.data());
  size_t n = t.size();
  if (n < 8) return 1;
  bool le;
  if (u[0] == 'I' && u[1] == 'I') le = true;
  else if (u[0] == 'M' && u[1] == 'M') le = false;
  else return 1;
  // Kept in 64 bits, so adding to an offset near 2^32 can't wrap round and pass the bounds checks.
  uint64_t ifd = rd32(u + 4, le);
  if (ifd < 8 || ifd + 2 > n) return 1;
  unsigned count = rd16(u + ifd, le);
  for (unsigned i = 0; i < count; ++i) {
    uint64_t e = ifd + 2 + uint64_t(i) * 12;
    if (e + 12 > n) break;
    if (rd16(u + e, le) == 274) {
      unsigned v = rd16(u + e + 8, le);
      return (v >= 1 && v <= 8) ? int(v) : 1;
    }
  }
  return 1;
}

int jpegOrientation(std::string_view j) {
  auto u = reinterpret_cast<const unsigned char*>(j.data());
  size_t n = j.size();
  if (n <= 3 || u[0] != 0xFF || u[1] != 0xD8) return 1;
  size_t pos = 2;
  while (pos + 4 <= n) {
    if (u[pos] != 0xFF) break;
    unsigned char marker = u[pos + 1];
    // Scan data or the end of the image: no header segment follows that could be stepped over by
    // its length.
    if (marker == 0xDA || marker == 0xD9) break;
    // The length counts its own two bytes but not the marker's. With pos = 2 and len = 100, the
    // TIFF data starts at 12, holds 92 bytes and ends at 104, where the next segment starts.
    size_t len = (size_t(u[pos + 2]) << 8) | u[pos + 3];
    if (len < 2 || pos + 2 + len > n) break;
    if (marker == 0xE1 && len > 16 && std::string_view(j.data() + pos + 4, 6) == std::string_view("Exif\0\0", 6))
      return tiffOrientation(j.substr(pos + 10, len - 8));
    pos += 2 + len;
  }
  return 1;
}

Result<std::string> makeThumb(std::string_view source) {
  ImageHeader hd = probeImage(source);
  // Divided, not multiplied: a header may give each side up to 2^32 - 1,
  // whose product does not fit.
  if (hd.format == ImageFormat::Unknown || hd.width <= 0 || hd.height <= 0 ||
      hd.width > kThumbMaxPixels / hd.height)
    return fail(noThumb());
  int tw = 0, th = 0;
  thumbSize(hd.width, hd.height, kThumbSide, tw, th);
  auto img = decodeScaled(source, hd, tw, th);
  if (!img) return fail(noThumb());
  RgbImage out = std::move(*img);
  // Turned after scaling, so only the small image's pixels are moved.
  if (hd.format == ImageFormat::Jpeg) out = orient(out, jpegOrientation(source));
  auto jpeg = encodeJpeg(out, kThumbQuality);
  if (!jpeg) return fail(noThumb());
  return jpeg;
}

Thumbs::Thumbs(std::string dir, Logger log, int64_t maxBytes)
    : dir_(std::move(dir)), log_(std::move(log)), maxBytes_(maxBytes) {}

Thumbs::~Thumbs() { tasks_.wait(); }

std::shared_ptr<Thumbs> Thumbs::NewThumbs(const std::string& dataDir, Logger log, bool pruneAtStart,
                                          int64_t maxBytes) {
  std::shared_ptr<Thumbs> t(new Thumbs(pathJoin(dataDir, "cache", "thumbs"), std::move(log), maxBytes));
  if (pruneAtStart) t->startPrune();
  return t;
}

// Looks for the dot in the last path component only, so "a.jpg/readme" is refused.
bool Thumbs::Thumbable(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = toLower(base.substr(dot));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

std::string Thumbs::cacheName(const std::string& key, int64_t size, SysTime mtime) const {
  // The zero bytes keep the parts apart: without them key "a1" with size 2 and key "a" with size
  // 12 would both begin "a12".
  std::string text = key;
  text.push_back('\0');
  text += std::to_string(size);
  text.push_back('\0');
  text += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count());
  auto d = sha256(text);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16)) + ".jpg";
}

void Thumbs::startPrune() {
  try {
    tasks_.spawn([this] { prune(); });
  } catch (const std::exception&) {
    // No thread: the cache is pruned another time.
  }
}

Result<std::string> Thumbs::Get(const std::string& key, int64_t size, SysTime mtime, const ThumbSource& source) {
  if (size > kThumbMaxSource) return fail(noThumb());
  std::string path = pathJoin(dir_, cacheName(key, size, mtime));
  // An empty cache file counts as a miss and is made again.
  if (auto cached = readBounded(path, kThumbMaxCacheRead); cached && !cached->empty()) {
    // The modification time serves as the time of last use. It is renewed only when over 24 hours
    // old, which spares a write on each hit but leaves the pruning order up to a day coarse.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 &&
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >
            std::chrono::hours(24))
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return cached;
  }

  {
    // Only misses wait here. The slot is taken before the source is read, so at most two sources
    // of up to 64 MiB are in memory at once.
    std::unique_lock lock(semMu_);
    semCv_.wait(lock, [&] { return semFree_ > 0; });
    --semFree_;
  }
  // Gives the slot back on every way out, including the early returns below.
  struct Release {
    Thumbs* t;
    ~Release() {
      {
        std::lock_guard lock(t->semMu_);
        ++t->semFree_;
      }
      t->semCv_.notify_one();
    }
  } release{this};

  std::string data;
  char buf[65536];
  for (;;) {
    auto n = source(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // The size passed in is only the caller's figure; the source may deliver more, so the limit is
    // checked again before each append.
    if (data.size() + *n > size_t(kThumbMaxSource)) return fail(noThumb());
    data.append(buf, *n);
  }
  auto thumb = makeThumb(data);
  data.clear();
  data.shrink_to_fit();
  if (!thumb) return thumb;
  made_++;
  // A cache that can't be written is no failure: the caller still gets the thumbnail, and the next
  // request makes it again.
  if (mkdirAll(dir_, 0700)) {
    if (writeFileAtomic(path, *thumb, 0600)) {
      int64_t w = ++writes_;
      if (w % 64 == 0) startPrune();
    }
  }
  return thumb;
}

void Thumbs::prune() {
  bool expected = false;
  // One prune at a time: a second caller returns at once without waiting for the first.
  if (!pruning_.compare_exchange_strong(expected, true)) return;
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f = false; }
  } done{pruning_};
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  struct Item {
    std::string path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Item> items;
  int64_t total = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg") continue;
    struct stat st {};
    std::string p = pathJoin(dir_, name);
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    items.push_back({p, int64_t(st.st_size), st.st_mtim});
    total += st.st_size;
  }
  ::closedir(d);
  if (total <= maxBytes_) return;
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // Going below the budget leaves room for new files before the next deletion. A budget of
  // 268435456 gives 53687091 * 4 = 214748364 bytes.
  int64_t target = maxBytes_ / 5 * 4;
  for (const auto& it : items) {
    if (total <= target) break;
    if (::unlink(it.path.c_str()) == 0) total -= it.size;
  }
}

}  // namespace ambrel
