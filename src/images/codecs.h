#pragma once
// The codecs behind the image store and the previews: Debian's libpng,
// libjpeg-turbo, giflib and libwebp, and our own bitmap reader. Every
// decoder refuses pixels past the decode limit before it allocates them and
// has no other limit on width or height.
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "images/kind.h"
#include "images/raster.h"

namespace vellox::images {

struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int orientation = 1;  // EXIF, 1-8
};

// What the decoder of that kind reads before the pixels: the size and the
// recorded orientation. A failure carries the decoder's text.
Result<ImageInfo, std::string> probe_image(ImageKind kind, std::string_view bytes);
// The pixels (a GIF's first frame on its canvas).
Result<Raster, std::string> decode_image(ImageKind kind, std::string_view bytes);

// Whether the image moves: a WebP whose extended header sets the animation
// flag, or a GIF with a second frame. A GIF whose header cannot be read
// fails with the reader's text.
Result<bool, std::string> is_animated_image(ImageKind kind, std::string_view bytes);

// 8-bit RGB or RGBA only.
Result<std::string, std::string> encode_png(const Raster& raster);
// A lossless WebP (one VP8L chunk, no metadata) of 8-bit RGB or RGBA.
Result<std::string, std::string> encode_webp_lossless(const Raster& raster);

}  // namespace vellox::images
