// Our own reader of Windows bitmaps: any bytes give the pixels or nothing,
// never a read past the file or pixels past the decode limit.
#include "images/bmp.h"
#include "support/fuzz_support.h"
#include "support/image_checks.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  if (const auto raster = images::decode_bmp(bytes)) fuzz::check_raster(*raster, 1);
  fuzz::decode_as(images::ImageKind::Bmp, bytes);
  return 0;
}
