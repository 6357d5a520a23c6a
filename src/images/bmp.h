#pragma once
// Windows bitmaps: the core, info, v2-v5 headers; uncompressed 1, 2, 4, 8,
// 16, 24 and 32 bits, run-length coded 4 and 8 bits, and colour masks.
// Everything else (JPEG or PNG inside, CMYK, 16- and 64-byte OS/2 headers,
// malformed or truncated files, pixels past the decode limit) is refused.
#include <optional>
#include <string_view>

#include "images/raster.h"

namespace vellox::images {

// 8-bit RGB, or RGBA when the bitmap carries an alpha mask.
std::optional<Raster> decode_bmp(std::string_view bytes);

}  // namespace vellox::images
