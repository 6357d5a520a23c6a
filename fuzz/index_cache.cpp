// The search index cache: any bytes give a cache or none, and a cache
// written reads back the same, entry for entry, and writes the same bytes.
#include "index/cache_file.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = index::parse_cache(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string written = index::serialize_cache(parsed->entries);
  const auto again = index::parse_cache(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->dropped == 0);
  FUZZ_CHECK(again->entries == parsed->entries);
  FUZZ_CHECK(index::serialize_cache(again->entries) == written);
  return 0;
}
