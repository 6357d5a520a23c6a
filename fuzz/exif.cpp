// The EXIF reader of the previews: any block gives an orientation 1 to 8.
#include "images/exif.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int orientation = vellox::images::exif_orientation(vellox::fuzz::as_text(data, size));
  FUZZ_CHECK(orientation >= 1 && orientation <= 8);
  return 0;
}
