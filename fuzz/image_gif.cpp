// The GIF decoder behind the image store and the previews: any bytes give
// the size and the pixels or the decoder's reason, within the decode limit.
#include "support/fuzz_support.h"
#include "support/image_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vellox::fuzz::decode_as(vellox::images::ImageKind::Gif, vellox::fuzz::as_text(data, size));
  return 0;
}
