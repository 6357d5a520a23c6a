// The phase file of a restore (storage/restore_record.h), which lies in the
// storage where another program may have written anything: any bytes give
// a whole record (of version 3 or 2), the head of one cut off, or anything
// else, and nothing of a record comes with the last two. A whole record
// written again reads back the same, its text is written the same way
// every time, and that text cut short anywhere reads as cut off (the
// recovery takes a record whose write never finished for one that moved
// nothing, never for one that names fewer entries).
#include "storage/restore_record.h"
#include "support/fuzz_support.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [state, record] = storage::parse_phase_record(fuzz::as_text(data, size));
  if (state != storage::RecordState::Whole) {
    FUZZ_CHECK(record == storage::PhaseRecord{});
    return 0;
  }
  const std::string text = storage::phase_record_text(record);
  const auto [again_state, again] = storage::parse_phase_record(text);
  FUZZ_CHECK(again_state == storage::RecordState::Whole);
  FUZZ_CHECK(again == record);
  FUZZ_CHECK(storage::phase_record_text(again) == text);
  for (const std::size_t cut : {text.size() - 1, text.size() / 2, std::size_t{1}})
    FUZZ_CHECK(storage::parse_phase_record(std::string_view(text).substr(0, cut)).first ==
               storage::RecordState::CutOff);
  return 0;
}
