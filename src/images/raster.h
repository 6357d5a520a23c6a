#pragma once
// Decoded pixels as the codecs hand them over: grey, grey with alpha, RGB
// or RGBA, 8 or 16 bits a sample (16-bit samples in native byte order).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellox::images {

// What one decode may allocate for its pixels. The fuzz build lowers it, so
// that the fuzzer spends its time reading files instead of clearing memory.
#ifndef VELLOX_DECODE_LIMIT_BYTES
#define VELLOX_DECODE_LIMIT_BYTES (512ull * 1024 * 1024)
#endif
inline constexpr std::uint64_t kDecodeLimitBytes = VELLOX_DECODE_LIMIT_BYTES;

struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::uint8_t depth = 8;     // bits per sample: 8 or 16
  std::vector<std::uint8_t> data;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  std::size_t sample_bytes() const { return depth / 8; }
  std::size_t row_bytes() const { return std::size_t(width) * channels * sample_bytes(); }
};

// The bytes the pixels of such an image take; none past the decode limit.
inline bool fits_decode_limit(std::uint64_t width, std::uint64_t height, unsigned channels, unsigned depth) {
  if (width == 0 || height == 0) return false;
  const std::uint64_t per_pixel = std::uint64_t(channels) * (depth / 8);
  return width <= kDecodeLimitBytes / per_pixel / height;
}

}  // namespace vellox::images
