/*
 * Drives one picture through probing, decoding, turning and shrinking, and aborts at the first
 * result that contradicts its own header fields. decode_as runs the readers and hands a decoded
 * raster to check_raster, together with the orientation the probe found. A refused picture must
 * carry an error text and goes no further.
 */
#include "support/image_checks.h"

#include <algorithm>

#include "images/thumbnail.h"
#include "support/fuzz_support.h"

namespace vellox::fuzz {

void check_raster(const images::Raster& raster, int orientation) {
  FUZZ_CHECK(raster.width > 0 && raster.height > 0);
  FUZZ_CHECK(raster.channels >= 1 && raster.channels <= 4);
  FUZZ_CHECK(raster.depth == 8 || raster.depth == 16);
  FUZZ_CHECK(images::fits_decode_limit(raster.width, raster.height, raster.channels, raster.depth));
  FUZZ_CHECK(raster.data.size() == raster.row_bytes() * raster.height);

  // Resampling costs in proportion to the source: large pictures only slow
  // the fuzzer down without reaching other code.
  if (std::uint64_t(raster.width) * raster.height > 1u << 16) return;
  const images::Raster upright = images::orient_upright(raster, orientation);
  // Orientations 5 to 8 include a quarter turn, so width and height swap: 40x10 with orientation 6
  // becomes 10x40.
  const bool turned = orientation >= 5 && orientation <= 8;
  FUZZ_CHECK(upright.width == (turned ? raster.height : raster.width));
  FUZZ_CHECK(upright.height == (turned ? raster.width : raster.height));
  FUZZ_CHECK(upright.data.size() == raster.data.size());
  // Each side is capped on its own and never enlarged: 100x20 gives 48x20.
  const std::uint32_t w = std::min<std::uint32_t>(upright.width, 48);
  const std::uint32_t h = std::min<std::uint32_t>(upright.height, 32);
  const images::Raster small = images::resample_catmull_rom(upright, w, h);
  FUZZ_CHECK(small.width == w && small.height == h && small.depth == 8);
  FUZZ_CHECK(small.data.size() == small.row_bytes() * h);
}

void decode_as(images::ImageKind kind, std::string_view bytes) {
  const auto info = images::probe_image(kind, bytes);
  if (info) FUZZ_CHECK(info->orientation >= 1 && info->orientation <= 8);
  (void)images::is_animated_image(kind, bytes);
  const auto raster = images::decode_image(kind, bytes);
  if (!raster) {
    FUZZ_CHECK(!raster.error().empty());
    return;
  }
  // Decoding may succeed where the probe gave nothing; 1 then means no turn.
  check_raster(*raster, info ? info->orientation : 1);
}

}  // namespace vellox::fuzz
