// config.json as the program loads it: any bytes give the record or a
// reason, and a record read back from the bytes written for it is the same
// record in the same normal form.
#include "storage/config.h"
#include "json/parse.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = storage::deserialize_app_config(json::strip_one_bom(fuzz::as_text(data, size)));
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  storage::AppConfig record = std::move(read).value();
  storage::normalize_config(record);
  auto bytes = storage::serialize_config_pretty(record);
  FUZZ_CHECK(bytes.ok());
  auto again = storage::deserialize_app_config(*bytes);
  FUZZ_CHECK(again.ok());
  storage::normalize_config(*again);
  FUZZ_CHECK(*again == record);
  FUZZ_CHECK(storage::serialize_config_pretty(*again).value() == *bytes);
  std::string compact;
  FUZZ_CHECK(storage::serialize_app_config(record, compact).ok());
  return 0;
}
