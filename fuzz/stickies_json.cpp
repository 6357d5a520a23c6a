// A storage's stickies.json: any bytes give a list (perhaps empty) of at
// most ten notes, cleaned, and the list written reads back the same.
#include "sticky/store.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto raw = sticky::parse_stickies_list(bytes);
  const auto list = sticky::parse_stickies_file(bytes);
  FUZZ_CHECK(list.size() <= sticky::kMaxStickies);
  FUZZ_CHECK(list.size() <= (raw ? raw->size() : 0));
  for (const auto& note : list) {
    FUZZ_CHECK(note.width >= sticky::kMinStickyWidth);
    FUZZ_CHECK(note.height >= sticky::kMinStickyHeight);
  }
  const std::string written = sticky::serialize_stickies_file(list);
  FUZZ_CHECK(sticky::parse_stickies_list(written).has_value());
  FUZZ_CHECK(sticky::parse_stickies_file(written) == list);
  return 0;
}
