// The storage marker ".vellox-storage": any bytes give a marker or none,
// and a marker written reads back the same.
#include "storage/marker.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto marker = storage::parse_storage_marker(fuzz::as_text(data, size));
  if (!marker) return 0;
  FUZZ_CHECK(storage::is_valid_storage_id(marker->storage_id));
  FUZZ_CHECK(storage::parse_storage_marker(storage::serialize_storage_marker(*marker)) == marker);
  return 0;
}
