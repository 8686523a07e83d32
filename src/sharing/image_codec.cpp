/*
 * Turns JPEG, PNG or GIF bytes into a small RGB picture and writes such a picture back as JPEG.
 * probeImage finds format and size, thumbSize gives the target size, and decodeScaled runs the
 * matching decoder. The decoders feed rows into a BoxScaler as they arrive, so a full-size pixel
 * buffer is needed only for interlaced PNG. downscale, orient and encodeJpeg then work on finished
 * pictures. libjpeg and libpng leave by longjmp on errors, so the functions driving them set a
 * jump target and keep growing buffers in a work object owned by the caller.
 */
#include "sharing/image_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace ambrel {

namespace {

Error noThumb() { return Error("no thumbnail for this file", ErrorKind::Invalid); }

constexpr int64_t kMaxPixels = 50000000;
// libjpeg's working memory (progressive pictures keep every coefficient).
constexpr long kJpegMemory = 96L * 1024 * 1024;
constexpr int kMaxJpegScans = 200;

// Reads a big-endian number, the byte order of PNG: 00 00 04 00 gives 1024.
uint32_t be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Accumulates source rows (in any order) into box sums of the target.
class BoxScaler {
 public:
  // Maps each source column and row to one target cell. With w = 10 and tw = 4 the boxes start at
  // 0, 2, 5 and 7, so they are 2, 3, 2 and 3 columns wide and leave no gap. The products are
  // 64-bit because j * w can exceed an int.
  BoxScaler(int w, int h, int tw, int th) : w_(w), h_(h), tw_(tw), th_(th), colOf_(w), rowOf_(h) {
    for (int j = 0; j < tw; ++j) {
      int64_t a = int64_t(j) * w / tw, b = std::max(a + 1, int64_t(j + 1) * w / tw);
      for (int64_t x = a; x < b && x < w; ++x) colOf_[x] = j;
    }
    for (int i = 0; i < th; ++i) {
      int64_t a = int64_t(i) * h / th, b = std::max(a + 1, int64_t(i + 1) * h / th);
      for (int64_t y = a; y < b && y < h; ++y) rowOf_[y] = i;
    }
    sums_.assign(size_t(tw) * th * 3, 0);
    counts_.assign(size_t(tw) * th, 0);
  }
  // One row of w opaque RGB pixels.
  void row(int y, const uint8_t* rgb) {
    if (y < 0 || y >= h_) return;
    size_t base = size_t(rowOf_[y]) * tw_;
    for (int x = 0; x < w_; ++x) {
      size_t t = base + colOf_[x];
      sums_[t * 3] += rgb[x * 3];
      sums_[t * 3 + 1] += rgb[x * 3 + 1];
      sums_[t * 3 + 2] += rgb[x * 3 + 2];
      counts_[t]++;
    }
  }
  // Divides each sum by the number of pixels that fell into the box, as boxes can differ in size.
  RgbImage finish() const {
    RgbImage out;
    out.width = tw_;
    out.height = th_;
    out.pixels.assign(size_t(tw_) * th_ * 3, 255);
    for (size_t t = 0; t < counts_.size(); ++t) {
      if (counts_[t] == 0) continue;  // rows never delivered stay white
      for (int c = 0; c < 3; ++c) out.pixels[t * 3 + c] = uint8_t(sums_[t * 3 + c] / counts_[t]);
    }
    return out;
  }

 private:
  int w_, h_, tw_, th_;
  std::vector<int> colOf_, rowOf_;
  // 64 bits, because 50 million pixels of value 255 in one box add up to 12.75 billion.
  std::vector<uint64_t> sums_;
  std::vector<uint32_t> counts_;
};

// Blends a colour onto a white background; the 127 rounds to nearest. Black at alpha 128 gives (0
// + 255 * 127 + 127) / 255 = 127.
inline uint8_t overWhite(uint8_t c, uint8_t a) {
  return a == 255 ? c : uint8_t((c * a + 255 * (255 - a) + 127) / 255);
}

// ---- JPEG ----

struct JpegErr {
  // Must stay the first member: jpegErrorExit gets a pointer to mgr and casts it to the whole
  // struct to reach jump.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so control jumps back to the setjmp of the
// function that was running.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  longjmp(e->jump, 1);
}
// Warnings (corrupt or missing data that libjpeg would paper over) are counted
// and make the decode fail; trace messages are dropped.
void jpegQuiet(j_common_ptr cinfo, int level) {
  if (level < 0) cinfo->err->num_warnings++;
}
void jpegNoOutput(j_common_ptr) {}

struct JpegScanLimit {
  jpeg_progress_mgr mgr;
};
void jpegProgress(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // A small progressive file can hold a great many scans, each costing a pass over the picture.
    // Leaving through error_exit ends the decode at the setjmp in jpegDecode.
    if (d->input_scan_number > kMaxJpegScans) {
      cinfo->err->error_exit(cinfo);  // too many scans: refused like any broken picture
    }
  }
}

// Reads only as far as the header; w and h are set only on success.
bool jpegHeader(std::string_view data, int64_t& w, int64_t& h) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  w = cinfo.image_width;
  h = cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Everything the decode keeps across a longjmp lives here, made before setjmp.
struct JpegWork {
  std::vector<uint8_t> line;
  std::vector<uint8_t> rgb;
  std::unique_ptr<BoxScaler> scaler;
};

// Decodes at a reduced DCT scale and lets the BoxScaler do the rest, one row at a time. Returns
// false on errors, on any counted warning and when rows are missing.
bool jpegDecode(std::string_view data, int tw, int th, JpegWork& work) {
  jpeg_decompress_struct cinfo;
  JpegErr err;
  JpegScanLimit prog;
  // The error manager has to be in place before the create call, which can itself fail.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  // Set after the create call, because that clears the struct, including the progress pointer.
  cinfo.mem->max_memory_to_use = kJpegMemory;
  prog.mgr.progress_monitor = jpegProgress;
  cinfo.progress = &prog.mgr;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // The smallest DCT scale whose output still covers the thumbnail.
  unsigned denom = 8;
  while (denom > 1 && ((cinfo.image_width + denom - 1) / denom < unsigned(tw) ||
                       (cinfo.image_height + denom - 1) / denom < unsigned(th)))
    denom /= 2;
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  // libjpeg converts YCCK to CMYK but neither of them to RGB, so the loop below does that step.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&cinfo);
  int ow = int(cinfo.output_width), oh = int(cinfo.output_height);
  // The scaler is never asked to enlarge, and a side of 0 is raised to 1.
  int tW = std::min(tw, ow), tH = std::min(th, oh);
  work.scaler = std::make_unique<BoxScaler>(ow, oh, std::max(1, tW), std::max(1, tH));
  work.line.resize(size_t(ow) * cinfo.output_components);
  work.rgb.resize(size_t(ow) * 3);
  // Files with the Adobe marker store CMYK inverted, 255 meaning no ink. Other files are flipped
  // to that form first, after which colour times black gives RGB: c = 255 and k = 128 give red
  // 128.
  bool inverted = cmyk && cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rowp = work.line.data();
    int y = int(cinfo.output_scanline);
    if (jpeg_read_scanlines(&cinfo, &rowp, 1) != 1) break;
    const uint8_t* src = work.line.data();
    if (cmyk) {
      for (int x = 0; x < ow; ++x) {
        int c = src[x * 4], m = src[x * 4 + 1], yy = src[x * 4 + 2], k = src[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, yy = 255 - yy, k = 255 - k;
        work.rgb[x * 3] = uint8_t(c * k / 255);
        work.rgb[x * 3 + 1] = uint8_t(m * k / 255);
        work.rgb[x * 3 + 2] = uint8_t(yy * k / 255);
      }
      src = work.rgb.data();
    }
    work.scaler->row(y, src);
  }
  // At the end of truncated data libjpeg warns and fills in the rest; the warning count turns such
  // a picture into a failure.
  bool clean = err.mgr.num_warnings == 0 && cinfo.output_scanline == cinfo.output_height;
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

// ---- PNG ----

struct PngRead {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

void pngReadFn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // Compared with what is left rather than by adding to pos, which could overflow. png_error does
  // not return, so the copy stays inside the data.
  if (n > r->size - r->pos) png_error(png, "truncated");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}
void pngWarn(png_structp, png_const_charp) {}
void pngErr(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Owned by the caller, so the buffers survive a longjmp and are freed normally.
struct PngWork {
  std::vector<uint8_t> rows;  // one row, or the whole picture when interlaced
  std::vector<uint8_t> rgb;
  std::unique_ptr<BoxScaler> scaler;
};

// Brings every PNG to 8-bit RGBA, blends it onto white and scales it. Reading stops after the last
// row, so chunks behind the picture are not looked at.
bool pngDecode(std::string_view data, int tw, int th, PngWork& work) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngErr, pngWarn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngRead src{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, pngReadFn);
  png_set_user_limits(png, 1000000, 1000000);
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int interlace = png_get_interlace_type(png, info);
  // These calls expand palettes, low bit depths and transparency entries, cut 16 bits to 8, turn
  // gray into RGB and add opaque alpha where there is none. They must precede
  // png_read_update_info, which computes the resulting row layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The buffers below assume four bytes per pixel, so any other layout is refused before a row is
  // written.
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected row layout");
  work.scaler = std::make_unique<BoxScaler>(int(w), int(h), tw, th);
  work.rgb.resize(size_t(w) * 3);
  auto emit = [&](int y, const uint8_t* rgba) {
    for (png_uint_32 x = 0; x < w; ++x) {
      uint8_t a = rgba[x * 4 + 3];
      work.rgb[x * 3] = overWhite(rgba[x * 4], a);
      work.rgb[x * 3 + 1] = overWhite(rgba[x * 4 + 1], a);
      work.rgb[x * 3 + 2] = overWhite(rgba[x * 4 + 2], a);
    }
    work.scaler->row(y, work.rgb.data());
  };
  if (interlace == PNG_INTERLACE_NONE || passes <= 1) {
    work.rows.resize(size_t(w) * 4);
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, work.rows.data(), nullptr);
      emit(int(y), work.rows.data());
    }
  } else {
    // Interlaced pictures need the whole picture in memory while the passes fill it in.
    work.rows.assign(size_t(w) * 4 * h, 0);
    for (int p = 0; p < passes; ++p)
      for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, work.rows.data() + size_t(y) * w * 4, nullptr);
    for (png_uint_32 y = 0; y < h; ++y) emit(int(y), work.rows.data() + size_t(y) * w * 4);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- GIF ----

struct GifRead {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

// Returns fewer bytes than asked at the end of the data, which giflib treats as a read error.
int gifReadFn(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<GifRead*>(gif->UserData);
  size_t k = std::min(size_t(n), r->size - r->pos);
  std::memcpy(out, r->data + r->pos, k);
  r->pos += k;
  return int(k);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    DGifCloseFile(g, &e);
  }
};

// Decodes only the first image in the file. Its frame can be smaller than the canvas size
// probeImage reports, so the result may be smaller than tw by th.
Result<RgbImage> gifDecode(std::string_view data, int tw, int th) {
  // Declared before gif so that it is destroyed after it; the library reads through this pointer.
  GifRead src{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, gifReadFn, &err));
  if (!gif) return fail(noThumb());
  int transparent = -1;
  for (;;) {
    GifRecordType rec;
    if (DGifGetRecordType(gif.get(), &rec) == GIF_ERROR) return fail(noThumb());
    if (rec == TERMINATE_RECORD_TYPE) return fail(noThumb());
    if (rec == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return fail(noThumb());
      // ext[0] is the block length, bit 0 of ext[1] says a transparent colour is set, and ext[4]
      // is its palette index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // All sub-blocks must be consumed before the next record type can be read; ext becomes null
      // after the last.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return fail(noThumb());
      }
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return fail(noThumb());
    const GifImageDesc& d = gif->Image;
    int w = d.Width, h = d.Height;
    // Checked before the buffers are made. The 64-bit product matters, as two sides of up to 65535
    // overflow an int.
    if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPixels) return fail(noThumb());
    // A frame's own palette takes precedence over the global one.
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!cmap) return fail(noThumb());
    int fw = std::min(tw, w), fh = std::min(th, h);
    BoxScaler scaler(w, h, std::max(1, fw), std::max(1, fh));
    std::vector<GifPixelType> line(w);
    std::vector<uint8_t> rgb(size_t(w) * 3);
    auto emit = [&](int y) {
      for (int x = 0; x < w; ++x) {
        int idx = line[x];
        // An index beyond the palette is painted white like a transparent one, not looked up.
        if (idx == transparent || idx >= cmap->ColorCount) {
          rgb[x * 3] = rgb[x * 3 + 1] = rgb[x * 3 + 2] = 255;
        } else {
          rgb[x * 3] = cmap->Colors[idx].Red;
          rgb[x * 3 + 1] = cmap->Colors[idx].Green;
          rgb[x * 3 + 2] = cmap->Colors[idx].Blue;
        }
      }
      scaler.row(y, rgb.data());
    };
    if (d.Interlace) {
      // For h = 10 the passes deliver rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int p = 0; p < 4; ++p)
        for (int y = start[p]; y < h; y += step[p]) {
          if (DGifGetLine(gif.get(), line.data(), w) == GIF_ERROR) return fail(noThumb());
          emit(y);
        }
    } else {
      for (int y = 0; y < h; ++y) {
        if (DGifGetLine(gif.get(), line.data(), w) == GIF_ERROR) return fail(noThumb());
        emit(y);
      }
    }
    return scaler.finish();
  }
}

}  // namespace

// PNG and GIF sizes sit at fixed offsets, and the length tests cover the bytes read there. In a
// JPEG the size can come after other segments, so libjpeg looks for it. Unknown or broken data
// leaves the header at its defaults.
ImageHeader probeImage(std::string_view data) {
  ImageHeader hd;
  auto u = reinterpret_cast<const unsigned char*>(data.data());
  if (data.size() >= 3 && u[0] == 0xFF && u[1] == 0xD8 && u[2] == 0xFF) {
    int64_t w = 0, h = 0;
    if (jpegHeader(data, w, h)) hd = {ImageFormat::Jpeg, w, h};
  } else if (data.size() >= 24 && std::memcmp(u, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(u + 12, "IHDR", 4) == 0) {
    hd = {ImageFormat::Png, be32(u + 16), be32(u + 20)};
  } else if (data.size() >= 10 && (std::memcmp(u, "GIF87a", 6) == 0 || std::memcmp(u, "GIF89a", 6) == 0)) {
    hd = {ImageFormat::Gif, int64_t(u[6] | (u[7] << 8)), int64_t(u[8] | (u[9] << 8))};
  }
  return hd;
}

// Fits the longer side to side and keeps the proportions, never enlarging. With side 256,
// 4000x3000 gives 256x192; 5000x10 would give height 0, which is raised to 1.
void thumbSize(int64_t w, int64_t h, int side, int& tw, int& th) {
  if (w <= side && h <= side) {
    tw = int(w);
    th = int(h);
  } else if (w < h) {
    th = side;
    tw = int(w * side / h);
  } else {
    tw = side;
    th = int(h * side / w);
  }
  tw = std::max(tw, 1);
  th = std::max(th, 1);
}

Result<RgbImage> decodeScaled(std::string_view data, const ImageHeader& header, int tw, int th) {
  switch (header.format) {
    case ImageFormat::Jpeg: {
      auto work = std::make_unique<JpegWork>();
      if (!jpegDecode(data, tw, th, *work) || !work->scaler) return fail(noThumb());
      RgbImage img = work->scaler->finish();
      // The DCT scale may leave a picture a little larger than wanted.
      if (img.width != tw || img.height != th) img = downscale(img, tw, th);
      return img;
    }
    case ImageFormat::Png: {
      auto work = std::make_unique<PngWork>();
      if (!pngDecode(data, tw, th, *work) || !work->scaler) return fail(noThumb());
      return work->scaler->finish();
    }
    case ImageFormat::Gif:
      return gifDecode(data, tw, th);
    default:
      return fail(noThumb());
  }
}

// Clamps the target to the source, so it never enlarges; an equal size returns a copy.
RgbImage downscale(const RgbImage& src, int tw, int th) {
  tw = std::max(1, std::min(tw, src.width));
  th = std::max(1, std::min(th, src.height));
  if (tw == src.width && th == src.height) return src;
  BoxScaler s(src.width, src.height, tw, th);
  for (int y = 0; y < src.height; ++y) s.row(y, src.pixels.data() + size_t(y) * src.width * 3);
  return s.finish();
}

// Moves every source pixel (x, y) to row r and column c of the result. Values 2 to 4 mirror or
// turn by half, 5 to 8 also swap width and height, anything else returns a copy. With o = 6, a 4x3
// picture becomes 3x4 and its top left pixel lands in row 0, column 2: a quarter turn clockwise.
RgbImage orient(const RgbImage& src, int o) {
  if (o < 2 || o > 8) return src;
  int w = src.width, h = src.height;
  bool swap = o >= 5;
  RgbImage out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.pixels.resize(src.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = 0, c = 0;
      switch (o) {
        case 2: r = y, c = w - 1 - x; break;
        case 3: r = h - 1 - y, c = w - 1 - x; break;
        case 4: r = h - 1 - y, c = x; break;
        case 5: r = x, c = y; break;
        case 6: r = x, c = h - 1 - y; break;
        case 7: r = w - 1 - x, c = h - 1 - y; break;
        case 8: r = w - 1 - x, c = y; break;
      }
      std::memcpy(&out.pixels[(size_t(r) * out.width + c) * 3], &src.pixels[(size_t(y) * w + x) * 3], 3);
    }
  }
  return out;
}

namespace {

struct JpegEncWork {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // jpeg_mem_dest allocates the buffer with malloc and leaves freeing it to the caller.
  ~JpegEncWork() { std::free(buf); }
};

bool jpegEncode(const RgbImage& img, int quality, JpegEncWork& work) {
  jpeg_compress_struct cinfo;
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &work.buf, &work.size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, though the encoder only reads the pixels.
    JSAMPROW row = const_cast<JSAMPROW>(img.pixels.data() + size_t(cinfo.next_scanline) * img.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::string> encodeJpeg(const RgbImage& img, int quality) {
  // jpegEncode computes row pointers from width and height, so the pixel buffer must match them
  // exactly.
  if (img.width <= 0 || img.height <= 0 || img.pixels.size() != size_t(img.width) * img.height * 3)
    return fail("encode jpeg: bad image", ErrorKind::Invalid);
  JpegEncWork work;
  if (!jpegEncode(img, quality, work)) return fail("encode jpeg failed");
  // Copies the bytes before work frees its buffer.
  return std::string(reinterpret_cast<const char*>(work.buf), work.size);
}

}  // namespace ambrel
