// A storage's state.json as the program loads it: any bytes give the state
// or a reason, and the state written reads back the same.
#include "storage/state_file.h"
#include "json/parse.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = storage::deserialize_storage_state(json::strip_one_bom(fuzz::as_text(data, size)));
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  storage::StorageState state = std::move(read).value();
  storage::normalize_storage_state(state);
  auto bytes = storage::serialize_storage_state(state);
  FUZZ_CHECK(bytes.ok());
  auto again = storage::deserialize_storage_state(*bytes);
  FUZZ_CHECK(again.ok());
  storage::normalize_storage_state(*again);
  FUZZ_CHECK(*again == state);
  FUZZ_CHECK(storage::serialize_storage_state(*again).value() == *bytes);
  return 0;
}
