/*
 * Checks how picture bytes become a small upright JPEG and how a cache folder serves the results.
 * Helpers build JPEG, PNG, GIF and EXIF data in memory, so the tests need no picture files. The
 * first group feeds these to makeThumb or to single steps such as orient, downscale and thumbSize.
 * The second group goes through Thumbs::Get, which pulls its data from a callback; by counting or
 * holding those reads, the tests see when a thumbnail is really made. The last test covers
 * deleting old cache entries.
 */
#include "sharing/thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gif_lib.h>
#include <png.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "sharing/image_codec.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::waitFor;

// A picture whose pixel (x, y) is red x, green y, blue 0 (mod 256).
RgbImage gradient(int w, int h) {
  RgbImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 0;
    }
  return img;
}

// A TIFF block with one orientation entry, in the byte order given.
std::string tiffWithOrientation(int o, bool le) {
  auto u16 = [&](uint16_t v) { return le ? std::string{char(v & 0xff), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xff)}; };
  auto u32 = [&](uint32_t v) {
    return le ? std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}
              : std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // "II" announces little-endian numbers and "MM" big-endian ones; each number after it has to
  // follow suit.
  std::string t = le ? "II" : "MM";
  // The fixed number 42, then the offset of the directory, which starts right after this 8-byte
  // header, then its entry count of one.
  t += u16(42) + u32(8) + u16(1);
  // Tag 274 is the orientation, type 3 a 16-bit number, count 1. The value fills the first half of
  // a 4-byte field, so two zero bytes pad it.
  t += u16(274) + u16(3) + u32(1) + u16(uint16_t(o)) + u16(0);
  // The offset of the next directory; zero means there is none.
  t += u32(0);
  return t;
}

std::string segment(unsigned char marker, const std::string& data) {
  // A JPEG segment length counts its own two bytes but not the marker. An EXIF block from
  // exifSegment has 6 + 26 = 32 bytes of data, so the length is 34.
  size_t len = data.size() + 2;
  return std::string{char(0xFF), char(marker), char(len >> 8), char(len & 0xff)} + data;
}

// Inserts APP segments right after SOI.
std::string withSegments(const std::string& jpeg, const std::string& segs) { return jpeg.substr(0, 2) + segs + jpeg.substr(2); }

// The explicit length of 6 keeps the two zero bytes, which a plain C string would lose.
std::string exifSegment(int o) { return segment(0xE1, std::string("Exif\0\0", 6) + tiffWithOrientation(o, false)); }

std::string pngRGBA(int w, int h, const std::function<void(int, int, uint8_t*)>& px) {
  png_image image;
  // libpng's simplified interface expects a zeroed structure with the version filled in before
  // use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> buf(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px(x, y, &buf[(size_t(y) * w + x) * 4]);
  png_alloc_size_t size = 0;
  // Without a buffer this call only works out the size needed. The second one writes the file, and
  // the string is then cut to the size it reports.
  png_image_write_to_memory(&image, nullptr, &size, 0, buf.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, buf.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// The output callback for giflib. UserData is the string passed to EGifOpen, and returning n
// reports that the whole piece was written.
int gifWrite(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

// A GIF of `frames` frames; frame i is filled with color index (i % 2), color 0 red, 1 blue.
std::string gif(int w, int h, int frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, map);
  std::vector<GifPixelType> line(w);
  for (int f = 0; f < frames; ++f) {
    // No color map of its own, so the frame uses the global red and blue one.
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    std::fill(line.begin(), line.end(), GifPixelType(f % 2));
    for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  }
  // Closing writes the trailer and frees g, so out is complete only after this. The map made above
  // is freed separately.
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// Decodes at the picture's own size, so tests can address pixels by their position in the file. A
// failed decode fails the test and gives an empty picture.
RgbImage decodeFull(const std::string& jpeg) {
  auto hd = probeImage(jpeg);
  auto img = decodeScaled(jpeg, hd, int(hd.width), int(hd.height));
  EXPECT_TRUE(img);
  return img ? *img : RgbImage{};
}

TEST(Thumbnail, UprightByExifOrientation) {
  std::string photo = *encodeJpeg(gradient(4000, 3000), 70);
  // Orientation 6 means a quarter turn, so the 4000x3000 photo is 3000x4000 when upright. Fitted
  // into 360 that gives 270x360, while the same photo without the tag gives 360x270.
  auto t = makeThumb(withSegments(photo, exifSegment(6)));
  ASSERT_TRUE(t) << t.error().message();
  auto hd = probeImage(*t);
  EXPECT_EQ(hd.format, ImageFormat::Jpeg);
  EXPECT_EQ(hd.width, 270);
  EXPECT_EQ(hd.height, 360);
  auto plain = makeThumb(photo);
  ASSERT_TRUE(plain);
  EXPECT_EQ(probeImage(*plain).width, 360);
  EXPECT_EQ(probeImage(*plain).height, 270);
}

TEST(Thumbnail, OrientationTurnsPixelsTheRightWay) {
  // 2x1 picture: left red, right blue; each orientation puts red where the table says.
  RgbImage src{2, 1, {255, 0, 0, 0, 0, 255}};
  struct Case {
    int o, w, h, redX, redY;
  };
  // Orientations 5 to 8 swap the sides, so 2x1 becomes 1x2. The value 9 is outside the valid range
  // of 1 to 8 and must leave the picture as it is.
  for (const auto& c : std::vector<Case>{{1, 2, 1, 0, 0}, {2, 2, 1, 1, 0}, {3, 2, 1, 1, 0}, {4, 2, 1, 0, 0},
                                         {5, 1, 2, 0, 0}, {6, 1, 2, 0, 0}, {7, 1, 2, 0, 1}, {8, 1, 2, 0, 1}, {9, 2, 1, 0, 0}}) {
    auto out = orient(src, c.o);
    ASSERT_EQ(out.width, c.w) << c.o;
    ASSERT_EQ(out.height, c.h) << c.o;
    // Reads the red byte where red should be. The other pixel is blue and has 0 there, so one byte
    // is enough to tell them apart. For orientation 8 this is row 1 of a picture one pixel wide,
    // byte 3.
    EXPECT_EQ(out.pixels[(size_t(c.redY) * out.width + c.redX) * 3], 255) << c.o;
  }
}

TEST(Thumbnail, TransparentPngBecomesWhite) {
  std::string png = pngRGBA(300, 200, [](int x, int, uint8_t* p) {
    // The transparent pixels are black underneath, so simply dropping the alpha channel would turn
    // the left half black instead of white.
    p[0] = 0, p[1] = 0, p[2] = 0;
    p[3] = x < 150 ? 0 : 255;  // left half transparent, right half black
  });
  auto t = makeThumb(png);
  ASSERT_TRUE(t) << t.error().message();
  auto img = decodeFull(*t);
  ASSERT_EQ(img.width, 300);
  ASSERT_EQ(img.height, 200);
  // Columns 20 and 280 lie far from the edge at 150, where JPEG compression smears the two halves
  // together. The limits below leave room for small losses as well.
  const uint8_t* left = &img.pixels[(100 * 300 + 20) * 3];
  const uint8_t* right = &img.pixels[(100 * 300 + 280) * 3];
  EXPECT_GT(left[0], 240);
  EXPECT_GT(left[1], 240);
  EXPECT_LT(right[0], 15);
}

TEST(Thumbnail, GifTakesTheFirstFrameOnly) {
  auto t = makeThumb(gif(720, 360, 2));
  ASSERT_TRUE(t) << t.error().message();
  auto img = decodeFull(*t);
  EXPECT_EQ(img.width, 360);
  EXPECT_EQ(img.height, 180);
  // The middle pixel, column 180 of row 90. The second frame is blue, so taking the last frame or
  // mixing the two would fail here.
  const uint8_t* p = &img.pixels[(90 * 360 + 180) * 3];
  EXPECT_GT(p[0], 200);  // red: frame 0
  EXPECT_LT(p[2], 60);
  // Thousands of frames after the first cost nothing.
  auto many = makeThumb(gif(64, 32, 5000));
  ASSERT_TRUE(many);
  // At 64x32 the picture is already small enough and keeps its size, so the middle is at column 32
  // of row 16.
  img = decodeFull(*many);
  p = &img.pixels[(16 * 64 + 32) * 3];
  EXPECT_GT(p[0], 200);  // red: frame 0
  EXPECT_LT(p[2], 60);
}

TEST(Thumbnail, BoxAverageDownscale) {
  // 720x360 of alternating black and white columns averages to mid grey at 360x180.
  RgbImage src{720, 360, std::vector<uint8_t>(720 * 360 * 3)};
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 720; ++x) std::memset(&src.pixels[(size_t(y) * 720 + x) * 3], x % 2 ? 255 : 0, 3);
  auto out = downscale(src, 360, 180);
  ASSERT_EQ(out.width, 360);
  ASSERT_EQ(out.height, 180);
  // Each output pixel averages a 2x2 block with two black and two white pixels: 510 / 4 = 127.5,
  // cut down to 127. Rounding to nearest would give 128 and fail.
  for (size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i], 127);
}

TEST(Thumbnail, ThumbSizes) {
  struct Case {
    int64_t w, h;
    int tw, th;
  };
  // The longer side shrinks to 360 and the other follows in proportion; a small picture is never
  // enlarged. For 10000x10 the height would be 0.36, and it is raised to 1 so that no side becomes
  // zero.
  for (const auto& c : std::vector<Case>{{300, 200, 300, 200}, {4000, 3000, 360, 270}, {3000, 4000, 270, 360},
                                         {360, 360, 360, 360}, {10000, 10, 360, 1}, {1, 5000, 1, 360}}) {
    int tw = 0, th = 0;
    thumbSize(c.w, c.h, 360, tw, th);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, BadPicturesGiveNoThumbnail) {
  std::string photo = *encodeJpeg(gradient(640, 480), 80);
  std::string png = pngRGBA(64, 64, [](int, int, uint8_t* p) { p[0] = p[1] = p[2] = p[3] = 255; });
  std::string hugePng = png;  // IHDR claims 10000 x 6000: refused from the header alone
  // In a PNG the width is at bytes 16 to 19 and the height at 20 to 23, high byte first: 0x2710 is
  // 10000 and 0x1770 is 6000.
  hugePng[16] = 0, hugePng[17] = 0, hugePng[18] = 0x27, hugePng[19] = 0x10;
  hugePng[20] = 0, hugePng[21] = 0, hugePng[22] = 0x17, hugePng[23] = 0x70;
  std::string lyingPng = png;  // claims 64 x 4096 but holds 64 rows
  // Bytes 20 and 21 are already zero, so these two make the height 0x1000, which is 4096.
  lyingPng[22] = 0x10, lyingPng[23] = 0x00;
  std::string hugeGif = gif(8, 8, 1);
  // A GIF keeps its screen width and height in bytes 6 to 9, two each, so this claims 65535 x
  // 65535.
  hugeGif[6] = char(0xff), hugeGif[7] = char(0xff), hugeGif[8] = char(0xff), hugeGif[9] = char(0xff);
  struct Case {
    const char* what;
    std::string data;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"text", "hello, this is not a picture"},
      {"webp-like", "RIFF\0\0\0\0WEBPVP8 "},
      {"truncated jpeg", photo.substr(0, photo.size() / 2)},
      {"jpeg header only", photo.substr(0, 700)},
      {"truncated png", png.substr(0, png.size() - 30)},
      {"png above the pixel bound", hugePng},
      {"png with a lying header", lyingPng},
      {"gif above the pixel bound", hugeGif},
      {"truncated gif", gif(64, 64, 1).substr(0, 40)},
  };
  // Whatever the cause, the caller gets the same message. The cut-off pictures have to fail too,
  // although a decoder could deliver their first rows.
  for (const auto& c : cases) {
    auto t = makeThumb(c.data);
    ASSERT_FALSE(t) << c.what;
    EXPECT_EQ(t.error().message(), "no thumbnail for this file") << c.what;
  }
}

TEST(Thumbnail, JpegOrientationSearch) {
  std::string photo = *encodeJpeg(gradient(16, 16), 80);
  // XMP data uses the same marker, 0xE1, as EXIF. The search must therefore go on past a segment
  // of that type that isn't EXIF.
  std::string xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>" + std::string(20, ' '));
  struct Case {
    const char* what;
    std::string data;
    int want;
  };
  // Anything missing, out of range or damaged gives 1, the upright orientation. In the last case
  // the segment claims 0x7FFF bytes although the data ends right after the length, so the length
  // must be checked before reading on.
  std::vector<Case> cases = {
      {"none", photo, 1},
      {"exif 6", withSegments(photo, exifSegment(6)), 6},
      {"xmp then exif", withSegments(photo, xmp + exifSegment(8)), 8},
      {"value 9", withSegments(photo, exifSegment(9)), 1},
      {"little-endian", withSegments(photo, segment(0xE1, std::string("Exif\0\0", 6) + tiffWithOrientation(3, true))), 3},
      {"short segment", withSegments(photo, segment(0xE1, std::string("Exif\0\0", 6) + "II")), 1},
      {"not a jpeg", "GIF89a", 1},
      {"length past the end", std::string("\xFF\xD8\xFF\xE1\x7F\xFF", 6), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(jpegOrientation(c.data), c.want) << c.what;
  EXPECT_EQ(tiffOrientation(std::string_view("MM\0\x2a\0\0\0\x03", 8)), 1);  // directory offset below 8
}

TEST(Thumbnail, Thumbable) {
  // The name alone decides; none of these files exist. The last extension counts, in any letter
  // case, so photo.jpg.txt is out, and neither a bare "jpg" nor an extension on a folder
  // qualifies.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"photo.JPG", true}, {"a/b.jpeg", true},
                                                                     {"x.png", true}, {"x.Gif", true},
                                                                     {"photo.webp", false}, {"photo.jpg.txt", false},
                                                                     {"jpg", false}, {"dir.jpg/file", false},
                                                                     {"dir\\pic.png", true}})
    EXPECT_EQ(Thumbs::Thumbable(path), want) << path;
}

class ThumbCacheTest : public ::testing::Test {
 protected:
  // Makes a source that hands out data piece by piece and returns 0 at the end. It keeps its own
  // copy of the data, but it counts calls in the fixture's reads, so it must not outlive the
  // fixture.
  ThumbSource sourceOf(const std::string& data) {
    // Shared, so that copies of the callback continue from one common position instead of each
    // starting over.
    auto pos = std::make_shared<size_t>(0);
    return [data, pos, this](void* buf, size_t n) -> Result<size_t> {
      ++reads;
      size_t k = std::min(n, data.size() - *pos);
      std::memcpy(buf, data.data() + *pos, k);
      *pos += k;
      return k;
    };
  }
  TempDir tmp;
  int reads = 0;
};

TEST_F(ThumbCacheTest, MadeOnceThenServedFromTheCache) {
  auto thumbs = Thumbs::NewThumbs(tmp.path(), Logger::discard(), false);
  std::string photo = *encodeJpeg(gradient(800, 600), 80);
  SysTime m1 = std::chrono::system_clock::from_time_t(1700000000);
  auto a = thumbs->Get("f1/a.jpg", int64_t(photo.size()), m1, sourceOf(photo));
  ASSERT_TRUE(a) << a.error().message();
  // Remembered instead of assuming a number, since how many pieces the source is read in is up to
  // Get.
  int readsAfterFirst = reads;
  auto b = thumbs->Get("f1/a.jpg", int64_t(photo.size()), m1, sourceOf(photo));
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(reads, readsAfterFirst);  // the source was not read again
  EXPECT_EQ(thumbs->made(), 1);
  // The cache name depends on path, size and modification time, so the same three values lead back
  // to the file made by the first call.
  std::string cached = pathJoin(tmp.path(), "cache/thumbs", thumbs->cacheName("f1/a.jpg", int64_t(photo.size()), m1));
  struct stat st {};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pathJoin(tmp.path(), "cache/thumbs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A modified file gets a new thumbnail.
  auto c = thumbs->Get("f1/a.jpg", int64_t(photo.size()), m1 + std::chrono::seconds(1), sourceOf(photo));
  // Path and size are the same and the time is one second later, which is enough to count as
  // another file.
  ASSERT_TRUE(c);
  EXPECT_EQ(thumbs->made(), 2);

  // An entry unused for more than a day has its time refreshed when served.
  struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  // Sets the entry's time back to 2020, far beyond the one-day limit, so that serving it has to
  // move the time forward.
  ASSERT_EQ(::utimensat(AT_FDCWD, cached.c_str(), old, 0), 0);
  ASSERT_TRUE(thumbs->Get("f1/a.jpg", int64_t(photo.size()), m1, sourceOf(photo)));
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1600000000);

  // Too large a source is refused before reading it.
  reads = 0;
  // The stated size is one byte over the limit while the source itself is small, so the refusal
  // rests on the stated size.
  auto big = thumbs->Get("f1/big.jpg", kThumbMaxSource + 1, m1, sourceOf(photo));
  ASSERT_FALSE(big);
  EXPECT_EQ(reads, 0);
}

TEST_F(ThumbCacheTest, AtMostTwoAreMadeAtOnce) {
  // Eight visitors ask at once for thumbnails of eight files. Each source
  // holds its reader at the first read until the test lets one through, so
  // the readers inside show how many thumbnails are being made.
  auto thumbs = Thumbs::NewThumbs(tmp.path(), Logger::discard(), false);
  std::string photo = *encodeJpeg(gradient(64, 48), 80);
  std::mutex mu;
  std::condition_variable cv;
  // These four are guarded by mu: readers that have started and not yet reached the end, the
  // highest such count, readers that may pass, and calls to Get that have returned.
  int inside = 0, most = 0, permits = 0, finished = 0;
  auto held = [&] {
    auto pos = std::make_shared<size_t>(0);
    return [&, pos](void* buf, size_t n) -> Result<size_t> {
      // Only the first read waits. Once a reader has used up a permit, its later reads run
      // straight through.
      if (*pos == 0) {
        std::unique_lock lock(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait(lock, [&] { return permits > 0; });
        --permits;
      }
      size_t k = std::min(n, photo.size() - *pos);
      std::memcpy(buf, photo.data() + *pos, k);
      *pos += k;
      // A reader counts as inside until the read that returns 0, so the test depends on Get
      // reading each source to its end.
      if (k == 0) {
        std::lock_guard lock(mu);
        --inside;
      }
      return k;
    };
  };
  const int n = 8;
  std::vector<std::thread> visitors;
  std::vector<char> ok(n);  // not vector<bool>: each thread writes its own element
  for (int i = 0; i < n; ++i)
    visitors.emplace_back([&, i] {
      // A different path for each visitor, so none of them can be served from another's cache
      // entry.
      ok[i] = thumbs->Get("f/" + std::to_string(i) + ".jpg", int64_t(photo.size()),
                          std::chrono::system_clock::from_time_t(1700000000), held())
                  .has_value();
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  auto count = [&](int& v) {
    std::lock_guard lock(mu);
    return v;
  };
  for (int done = 0; done < n; ++done) {
    // Two are inside (fewer once fewer are left) before the next is let through.
    int want = std::min(2, n - done);
    EXPECT_TRUE(waitFor([&] { return count(inside) == want; }, 10s)) << done;
    {
      std::lock_guard lock(mu);
      ++permits;
      cv.notify_all();
    }
    // Waits until the released visitor is finished, so that the next round doesn't count it among
    // the readers inside.
    EXPECT_TRUE(waitFor([&] { return count(finished) == done + 1; }, 10s)) << done;
  }
  {
    std::lock_guard lock(mu);  // after a failure above, nobody stays held
    permits += n;
    cv.notify_all();
  }
  for (auto& t : visitors) t.join();
  // Exactly 2: a third reader at any moment would have raised it, and making them one by one would
  // have left it at 1.
  EXPECT_EQ(most, 2);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(ok[i]) << i;
  EXPECT_EQ(thumbs->made(), n);
}

TEST_F(ThumbCacheTest, PruneDeletesOldestFirstToFourFifths) {
  std::string dir = pathJoin(tmp.path(), "cache/thumbs");
  // The folder is filled before the store is opened, because it is the opening below that starts
  // the pruning.
  ASSERT_TRUE(mkdirAll(dir, 0700));
  for (int i = 0; i < 10; ++i) {
    std::string p = pathJoin(dir, "f" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(writeFileAtomic(p, std::string(100, 'x'), 0600));
    // One second apart, so f0 is the oldest and f9 the newest.
    struct timespec t[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), t, 0);
  }
  // Not a thumbnail, so it is neither deleted nor counted. Counting its 500 bytes would make more
  // thumbnails go than the check below allows.
  writeFileAtomic(pathJoin(dir, "notes.txt"), std::string(500, 'n'), 0600);
  auto thumbs = Thumbs::NewThumbs(tmp.path(), Logger::discard(), true, 900);  // 1000 bytes of thumbnails > 900
  // Pruning has to be finished before the files are checked. Four fifths of 900 is 720: deleting
  // f0 and f1 leaves 800, still too much, and deleting f2 leaves 700.
  thumbs->waitIdle();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(pathExists(pathJoin(dir, "f" + std::to_string(i) + ".jpg")), i >= 3) << i;  // 700 <= 720 remain
  EXPECT_TRUE(pathExists(pathJoin(dir, "notes.txt")));
}

}  // namespace
}  // namespace ambrel
