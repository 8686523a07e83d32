// Picture decoding and encoding for thumbnails: a header-only size probe of
// JPEG, PNG and GIF, decoding straight into a box-averaged image of the
// wanted size (JPEG decoded at the smallest DCT scale that still covers it,
// PNG and GIF row by row), and a baseline JPEG encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ambrel {

enum class ImageFormat { Unknown, Jpeg, Png, Gif };

struct ImageHeader {
  ImageFormat format = ImageFormat::Unknown;
  int64_t width = 0;
  int64_t height = 0;
};

// An opaque 8-bit RGB image.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width*height*3
};

// Reads only the header; format Unknown when it is not a picture we take.
ImageHeader probeImage(std::string_view data);

// The thumbnail size of a w by h picture for the longer side `side`.
void thumbSize(int64_t w, int64_t h, int side, int& tw, int& th);

// Decodes the picture (a GIF's first frame), composites it over white and
// box-averages it to tw by th (at most the picture's size).
Result<RgbImage> decodeScaled(std::string_view data, const ImageHeader& header, int tw, int th);

// Box average of an RGB image to tw by th.
RgbImage downscale(const RgbImage& src, int tw, int th);
// EXIF orientations 2 to 8; anything else leaves the image as it is.
RgbImage orient(const RgbImage& src, int orientation);

Result<std::string> encodeJpeg(const RgbImage& img, int quality);

}  // namespace ambrel
