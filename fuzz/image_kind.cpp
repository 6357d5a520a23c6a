// Telling an image's kind from its leading bytes, as an import or a
// memoimg answer does, then reading its size and whether it moves with the
// decoder of that kind.
#include "images/kind.h"
#include "support/fuzz_support.h"
#include "support/image_checks.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto kind = images::sniff_image_kind(bytes);
  // Only the first 18 bytes count.
  FUZZ_CHECK(images::sniff_image_kind(bytes.substr(0, 18)) == kind);
  FUZZ_CHECK(!images::mime_type(kind).empty());
  if (!kind) return 0;
  FUZZ_CHECK(!images::stored_extension(*kind).empty());
  const auto info = images::probe_image(*kind, bytes);
  if (info) FUZZ_CHECK(info->orientation >= 1 && info->orientation <= 8);
  (void)images::is_animated_image(*kind, bytes);
  return 0;
}
