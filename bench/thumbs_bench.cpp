// Thumbnails: time and peak memory of making one from a 24-megapixel JPEG, a
// 12-megapixel PNG and an animated GIF (each measured in a child process of
// its own, so the peak is that picture's), beside vipsthumbnail when it is
// installed; then cached thumbnails per second.
//   thumbs_bench [picture ...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <png.h>

#include "base/files.h"
#include "sharing/image_codec.h"
#include "sharing/thumbs.h"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

RgbImage photoLike(int w, int h) {
  RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1103515245 + 12345;
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      p[0] = uint8_t((x * 255 / w) ^ ((seed >> 16) & 15));
      p[1] = uint8_t((y * 255 / h) ^ ((seed >> 20) & 15));
      p[2] = uint8_t(((x + y) & 255) ^ ((seed >> 24) & 15));
    }
  return img;
}

std::string pngOf(const RgbImage& img) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

int gifWrite(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

std::string animatedGif(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i) colors[i] = {GifByteType(i), GifByteType(255 - i), GifByteType(i * 7)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  std::vector<GifPixelType> line(w);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) line[x] = GifPixelType((x / 8 + y / 8 + f) & 255);
      EGifPutLine(g, line.data(), w);
    }
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

struct Run {
  double ms = 0;
  long peakKiB = 0;
  bool ok = false;
};

// Runs f in a child; its wall time and peak resident size.
template <class F>
Run inChild(F f) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) _exit(f() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  r.peakKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool haveVips() { return ::system("command -v vipsthumbnail >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp/ambrel-thumbs-bench-" + std::to_string(::getpid());
  mkdirAll(dir, 0700);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty()) {
    std::fprintf(stderr, "making test pictures in %s\n", dir.c_str());
    auto big = photoLike(6000, 4000);
    writeFileAtomic(dir + "/photo-24mp.jpg", *encodeJpeg(big, 90), 0600);
    big = RgbImage{};
    writeFileAtomic(dir + "/picture-12mp.png", pngOf(photoLike(4000, 3000)), 0600);
    writeFileAtomic(dir + "/animated.gif", animatedGif(1200, 900, 60), 0600);
    files = {dir + "/photo-24mp.jpg", dir + "/picture-12mp.png", dir + "/animated.gif"};
  }
  Run base = inChild([] { return true; });
  std::printf("baseline process peak: %.1f MiB\n", base.peakKiB / 1024.0);
  bool vips = haveVips();
  for (const auto& f : files) {
    ImageHeader hd;
    size_t bytes = 0;
    {
      auto data = readFile(f);
      if (!data) continue;
      hd = probeImage(*data);
      bytes = data->size();
    }
    const int reps = 5;
    // The child reads the file itself and reports its peak before and after
    // making the thumbnails, so the growth is the thumbnailer's own.
    long before = 0;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    Run ours = inChild([&] {
      auto data = readFile(f);
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      long b = ru.ru_maxrss;
      if (::write(fds[1], &b, sizeof b) != sizeof b) return false;
      for (int i = 0; i < reps; ++i)
        if (!data || !makeThumb(*data)) return false;
      return true;
    });
    if (::read(fds[0], &before, sizeof before) != sizeof before) before = 0;
    ::close(fds[0]);
    ::close(fds[1]);
    std::printf("%-20s %6lldx%-6lld %8.1f KiB  ours: %7.1f ms/thumb  peak %6.1f MiB (+%5.1f MiB over the read file)%s\n",
                baseName(f).c_str(), (long long)hd.width, (long long)hd.height, bytes / 1024.0, ours.ms / reps,
                ours.peakKiB / 1024.0, (ours.peakKiB - before) / 1024.0, ours.ok ? "" : "  (FAILED)");
    if (vips) {
      std::string out = dir + "/vips-%s.jpg";
      Run v = inChild([&] {
        for (int i = 0; i < reps; ++i) {
          pid_t p = ::fork();
          if (p == 0) {
            ::execlp("vipsthumbnail", "vipsthumbnail", f.c_str(), "-s", "360", "-o", out.c_str(), (char*)nullptr);
            _exit(127);
          }
          int st = 0;
          ::waitpid(p, &st, 0);
          if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
        }
        return true;
      });
      std::printf("%-20s %29s vipsthumbnail: %7.1f ms/thumb  peak %6.1f MiB%s\n", "", "", v.ms / reps,
                  v.peakKiB / 1024.0, v.ok ? "" : "  (FAILED)");
    }
  }
  if (!vips) std::printf("vipsthumbnail not installed: no comparison\n");

  // Cache hits.
  auto thumbs = Thumbs::NewThumbs(dir, Logger::discard(), false);
  auto data = readFile(files[0]);
  auto src = [&](void* buf, size_t n) -> Result<size_t> {
    static size_t pos = 0;
    size_t k = std::min(n, data->size() - pos);
    std::memcpy(buf, data->data() + pos, k);
    pos += k;
    return k;
  };
  SysTime m = std::chrono::system_clock::now();
  thumbs->Get("bench/" + files[0], int64_t(data->size()), m, src);
  int hits = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(2)) {
    if (!thumbs->Get("bench/" + files[0], int64_t(data->size()), m, src)) break;
    ++hits;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("cached thumbnails: %.0f per second\n", hits / secs);
  std::string cmd = "rm -rf " + dir;
  if (::system(cmd.c_str()) != 0) return 1;
  return 0;
}
