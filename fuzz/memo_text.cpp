// Memo files as they lie on disk: UTF-8 with or without a byte-order mark,
// UTF-16 in either byte order, or the Korean Windows code page. A decoded
// memo is valid UTF-8, split into lines, and reads back the same after it
// is written again.
#include "memo/format.h"
#include "support/fuzz_support.h"
#include "text/unicode.h"

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto memo = memo::decode_memo_text(bytes);
  if (!memo) return 0;
  for (const auto& line : memo->lines) {
    FUZZ_CHECK(text::is_valid_utf8(line));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
  }
  FUZZ_CHECK(!memo->title.empty());
  FUZZ_CHECK(text::is_valid_utf8(memo->title));
  if (memo->created) FUZZ_CHECK(memo::parse_created_stamp(memo->created->text()) == memo->created);

  // A U+FEFF at the very start is read back as a byte-order mark: that one
  // invisible character is the only text the written form cannot carry.
  if (!memo->lines.empty() && memo->lines.front().starts_with("\xEF\xBB\xBF")) return 0;
  const memo::CreatedStamp stamp = memo->created.value_or(memo::CreatedStamp{2024, 3, 5, memo::StampTime{9, 41}});
  const auto again = memo::decode_memo_text(memo::render_memo_text(memo->lines, stamp));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->lines == memo->lines);
  FUZZ_CHECK(again->created == stamp);
  FUZZ_CHECK(again->title == memo->title);
  return 0;
}
