#pragma once
// Small images of every kind, made on the spot by the codecs themselves (and
// a bitmap writer of our own), so the tests need no sample files.
#include <cstdint>
#include <string>
#include <vector>

#include "images/raster.h"

namespace vellox::testing {

// A w x h gradient with 1-4 channels (grey, grey+alpha, RGB, RGBA).
images::Raster gradient(std::uint32_t w, std::uint32_t h, std::uint8_t channels = 3);
// The pixel at (x, y) of an 8-bit raster, as its channels' values.
std::vector<std::uint8_t> pixel(const images::Raster& r, std::uint32_t x, std::uint32_t y);

std::string png_bytes(const images::Raster& raster, int exif_orientation = 0);
// A baseline JPEG; an EXIF APP1 segment with the orientation when it is not 0.
std::string jpeg_bytes(std::uint32_t w, std::uint32_t h, int exif_orientation = 0);
// A GIF of `frames` frames (1 is a still image).
std::string gif_bytes(std::uint32_t w, std::uint32_t h, int frames = 1);
// A lossless still WebP, or an animation of two frames.
std::string webp_bytes(std::uint32_t w, std::uint32_t h, bool animated = false);

// A PNG whose header claims w x h (past the decode limit when large) with
// hardly any pixel data behind it.
std::string png_header_only(std::uint32_t w, std::uint32_t h);

// A bitmap with the given header size (12, 40, 108, 124 ...), bits per
// pixel and compression, top-down when asked; its pixels hold the gradient
// of the palette or colour masks it carries (see the .cpp).
struct BmpSpec {
  std::uint32_t header = 40;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::int32_t width = 3;
  std::int32_t height = 2;
  bool alpha_mask = false;
};
struct BmpSample {
  std::string bytes;
  images::Raster expected;  // 8-bit RGB, or RGBA with an alpha mask
};
BmpSample bmp_sample(const BmpSpec& spec);

// The EXIF block (TIFF, little-endian) recording only an orientation.
std::string exif_block(int orientation);

}  // namespace vellox::testing
