// The restore.json of a trash bundle: any bytes give the record or none,
// and the record written reads back the same.
#include "support/fuzz_support.h"
#include "trash/bundle.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto info = trash::parse_restore_info(fuzz::as_text(data, size));
  if (!info) return 0;
  FUZZ_CHECK(trash::parse_restore_info(trash::serialize_restore_info(*info)) == info);
  return 0;
}
