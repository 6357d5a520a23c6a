#pragma once
// The promises every image decoder keeps, checked on what it gives.
#include <string_view>

#include "images/codecs.h"

namespace vellox::fuzz {

// The pixels fill the raster exactly and stay within the decode limit; the
// upright turn and a small resample of them run cleanly.
void check_raster(const images::Raster& raster, int orientation);

// Probes, decodes and resamples the bytes as an image of that kind, as the
// store and the previews do, checking each answer.
void decode_as(images::ImageKind kind, std::string_view bytes);

}  // namespace vellox::fuzz
