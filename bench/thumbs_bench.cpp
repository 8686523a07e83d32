// Thumbnails: time and peak memory of making one from a 24-megapixel JPEG, a
// 12-megapixel PNG and an animated GIF (each measured in a child process of
// its own, so the peak is that picture's), beside vipsthumbnail when it is
// installed; then cached thumbnails per second; then how fast pictures that
// give no thumbnail are turned away (truncated, lying headers, decompression
// bombs, many frames), with the memory they cost.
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
#include <zlib.h>

#include "base/files.h"
#include "sharing/image_codec.h"
#include "sharing/thumbs.h"

using namespace ambrel;
using Clock = std::chrono::steady_clock;

namespace {

// A smooth gradient with noise in the low four bits of each channel, so that the encoders get
// neither flat areas nor pure noise. The fixed seed gives the same pixels in each run, which keeps
// the figures comparable.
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
  // With no buffer given, this call only reports the size needed; the second one fills a string of
  // that size and sets size to the bytes written. The row stride of 0 means that rows follow each
  // other without padding.
  png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The library's output callback: it appends to the string passed to EGifOpen and returns the full
// count, since a smaller one would be taken as a write error.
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
  // Has to come before the screen descriptor, because the version is part of the header written
  // with it.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  std::vector<GifPixelType> line(w);
  for (int f = 0; f < frames; ++f) {
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    for (int y = 0; y < h; ++y) {
      // Blocks of 8 by 8 pixels in diagonal bands that move one colour index per frame, so no two
      // successive frames are equal. Pixel (16, 8) of frame 3 has index 2 + 1 + 3 = 6.
      for (int x = 0; x < w; ++x) line[x] = GifPixelType((x / 8 + y / 8 + f) & 255);
      EGifPutLine(g, line.data(), w);
    }
  }
  // Writes the trailer and frees g, so out is complete only after this call. The colour map made
  // above is still ours and is freed separately.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A PNG's IHDR with other dimensions, its CRC made right again, so the header
// itself is believed.
std::string withPngSize(std::string png, uint32_t w, uint32_t h) {
  // Width and height are big-endian at offsets 16 and 20, after the 8-byte signature and the
  // chunk's length and type. A width of 10000 becomes the bytes 00 00 27 10.
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = char((w >> (24 - 8 * i)) & 255);
    png[20 + i] = char((h >> (24 - 8 * i)) & 255);
  }
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, but not the
  // length; it is stored right behind them at offset 29.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = char((crc >> (24 - 8 * i)) & 255);
  return png;
}

// A JPEG whose frame header (SOF0) claims other dimensions.
std::string withJpegSize(std::string jpeg, uint16_t w, uint16_t h) {
  // Starts behind the two-byte start marker and changes the first ff c0 found; the bound keeps i +
  // 8 inside the string. Without such a marker, as in a progressive JPEG, the data comes back
  // unchanged.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (uint8_t(jpeg[i]) == 0xff && uint8_t(jpeg[i + 1]) == 0xc0) {
      // Height comes before width, after the marker, the two-byte segment length and the precision
      // byte. 65000 is written as fd e8.
      jpeg[i + 5] = char(h >> 8), jpeg[i + 6] = char(h & 255);
      jpeg[i + 7] = char(w >> 8), jpeg[i + 8] = char(w & 255);
      break;
    }
  return jpeg;
}

// A valid PNG of w by h pixels of one colour, written row by row: a few
// hundred KiB that inflate to w*h*3 bytes.
std::string flatPng(int w, int h) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(pp))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 9);
  png_write_info(p, info);
  // One row serves for the whole picture, so writing it needs little memory here, while 7000 by
  // 7000 pixels inflate to 147,000,000 bytes.
  std::vector<png_byte> row(size_t(w) * 3, 200);
  for (int y = 0; y < h; ++y) png_write_row(p, row.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

struct Run {
  double ms = 0;
  long peakKiB = 0;
  // True only if the child exited by itself with status 0; death by a signal counts as failure.
  bool ok = false;
};

// Runs f in a child; its wall time and peak resident size.
template <class F>
Run inChild(F f) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flush of stdio, so output still buffered in the parent
  // is not printed a second time by the child.
  if (pid == 0) _exit(f() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Taken from wait4, so it belongs to this child and the descendants it waited for; Linux gives
  // it in KiB. The figure includes pages shared with the parent since the fork.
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
    // Lets go of the 72,000,000 bytes of pixels before the next picture is made; children forked
    // later would otherwise have them in their peak.
    big = RgbImage{};
    writeFileAtomic(dir + "/picture-12mp.png", pngOf(photoLike(4000, 3000)), 0600);
    writeFileAtomic(dir + "/animated.gif", animatedGif(1200, 900, 60), 0600);
    files = {dir + "/photo-24mp.jpg", dir + "/picture-12mp.png", dir + "/animated.gif"};
  }
  // A child that does nothing shows how much of every later peak is merely inherited.
  Run base = inChild([] { return true; });
  std::printf("baseline process peak: %.1f MiB\n", base.peakKiB / 1024.0);
  bool vips = haveVips();
  for (const auto& f : files) {
    ImageHeader hd;
    size_t bytes = 0;
    {
      // This copy lives only in the inner block, so it is gone before the fork and does not raise
      // the child's starting size. A file that can't be read is skipped.
      auto data = readFile(f);
      if (!data) continue;
      hd = probeImage(*data);
      bytes = data->size();
    }
    const int reps = 5;
    // The child reads the file itself and reports its peak before and after
    // making the thumbnails, so the growth is the thumbnailer's own.
    long before = 0;
    // The child works on a copy of our memory, so an assignment to before would be lost; the pipe
    // brings the value back.
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    Run ours = inChild([&] {
      auto data = readFile(f);
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      // The peak never falls, so the later peak minus this value is what the thumbnails added.
      long b = ru.ru_maxrss;
      if (::write(fds[1], &b, sizeof b) != sizeof b) return false;
      for (int i = 0; i < reps; ++i)
        if (!data || !makeThumb(*data)) return false;
      return true;
    });
    if (::read(fds[0], &before, sizeof before) != sizeof before) before = 0;
    ::close(fds[0]);
    ::close(fds[1]);
    // The time per thumbnail is the child's whole time divided by the repetitions, so the fork and
    // the single file read are spread over the five.
    std::printf("%-20s %6lldx%-6lld %8.1f KiB  ours: %7.1f ms/thumb  peak %6.1f MiB (+%5.1f MiB over the read file)%s\n",
                baseName(f).c_str(), (long long)hd.width, (long long)hd.height, bytes / 1024.0, ours.ms / reps,
                ours.peakKiB / 1024.0, (ours.peakKiB - before) / 1024.0, ours.ok ? "" : "  (FAILED)");
    if (vips) {
      std::string out = dir + "/vips-%s.jpg";
      // Each repetition starts a new vipsthumbnail, so its start-up counts in full every time. The
      // peak still reaches us through the child in between, because that child waits for each
      // process.
      Run v = inChild([&] {
        for (int i = 0; i < reps; ++i) {
          pid_t p = ::fork();
          if (p == 0) {
            ::execlp("vipsthumbnail", "vipsthumbnail", f.c_str(), "-s", "360", "-o", out.c_str(), (char*)nullptr);
            // Reached only if exec failed; the non-zero status makes the run show as failed.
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
  // Made before the clock starts, so the work of the first request stays out of the rate. The
  // calls in the loop repeat the same name, size and time.
  thumbs->Get("bench/" + files[0], int64_t(data->size()), m, src);
  int hits = 0;
  auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(2)) {
    if (!thumbs->Get("bench/" + files[0], int64_t(data->size()), m, src)) break;
    ++hits;
  }
  // Measured again because the last call can end after the two seconds.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("cached thumbnails: %.0f per second\n", hits / secs);

  // Pictures that give no thumbnail, and one decompression bomb that is a
  // valid picture within the pixel bound.
  std::printf("\npictures turned away (time until the answer, peak growth in a child of its own):\n");
  struct Bad {
    const char* what;
    std::string data;
  };
  std::vector<Bad> bad;
  {
    auto photo = readFile(files[0]);
    if (photo && photo->size() > 1000) {
      bad.push_back({"truncated JPEG (half of the first picture)", photo->substr(0, photo->size() / 2)});
      bad.push_back({"JPEG header claiming 65000x65000", withJpegSize(*photo, 65000, 65000)});
    }
  }
  std::string small = pngOf(photoLike(64, 64));
  bad.push_back({"PNG header claiming 10000x6000", withPngSize(small, 10000, 6000)});
  // Same dimensions as the valid picture below, but the data inflates to only 64 rows of 193
  // bytes, 12,352 in all, so it ends long before the claimed height.
  bad.push_back({"PNG header claiming 7000x7000 over 64 rows", withPngSize(small, 7000, 7000)});
  bad.push_back({"PNG 7000x7000 of one colour (a bomb)", flatPng(7000, 7000)});
  bad.push_back({"GIF of 10000 frames (64x64)", animatedGif(64, 64, 10000)});
  for (const auto& b : bad) {
    const int reps = 3;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    // Sent through the pipe as raw bytes, so it holds plain values only: a std::string would
    // arrive as a pointer into the child's memory. Messages are cut to 63 characters.
    struct Outcome {
      long before = 0;
      bool made = false;
      char error[64] = {};
    } o;
    Run r = inChild([&] {
      Outcome c;
      struct rusage ru {};
      ::getrusage(RUSAGE_SELF, &ru);
      c.before = ru.ru_maxrss;
      for (int i = 0; i < reps; ++i) {
        auto t = makeThumb(b.data);
        c.made = static_cast<bool>(t);
        if (!t) std::snprintf(c.error, sizeof c.error, "%s", t.error().message().c_str());
      }
      // Being turned away is an expected result here, so the child succeeds whenever it could
      // report; what the last repetition gave is told by made and error.
      return ::write(fds[1], &c, sizeof c) == sizeof c;
    });
    if (::read(fds[0], &o, sizeof o) != sizeof o) o = Outcome{};
    ::close(fds[0]);
    ::close(fds[1]);
    std::printf("%-44s %9.1f KiB  %8.2f ms  peak +%6.1f MiB  %s%s\n", b.what, b.data.size() / 1024.0, r.ms / reps,
                (r.peakKiB - o.before) / 1024.0, o.made ? "thumbnail made" : o.error, r.ok ? "" : "  (FAILED)");
  }

  std::string cmd = "rm -rf " + dir;
  if (::system(cmd.c_str()) != 0) return 1;
  return 0;
}
