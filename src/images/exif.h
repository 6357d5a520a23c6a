#pragma once
// The one EXIF tag the previews need: the orientation a camera recorded.
#include <string_view>

namespace vellox::images {

// The orientation (1-8) of an EXIF block: TIFF data, optionally led by
// "Exif\0\0" as in a JPEG's APP1 segment. 1 when the block records none, an
// unknown value, or cannot be read.
int exif_orientation(std::string_view block);

}  // namespace vellox::images
