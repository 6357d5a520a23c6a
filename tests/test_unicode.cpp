/*
 * Checks the text helpers against fixed strings: lower-casing, UTF-16 lengths and conversions,
 * cutting UTF-8 at a byte limit and matching an ASCII ending. The cases mix Korean, Greek and
 * emoji with broken bytes, because lengths and cut points differ there.
 */
#include <gtest/gtest.h>

#include "text/unicode.h"

namespace vellox::text {
namespace {

TEST(UnicodeTest, FullLowerCase) {
  EXPECT_EQ(to_lower_full("ABC 메모"), "abc 메모");
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");             // final sigma by context
  EXPECT_TRUE(equals_ignore_case("ΟΔΟΣ", "οδος"));
  EXPECT_EQ(to_lower_full("İ"), "i\xCC\x87");             // full mapping, not the simple one
  // The byte FF can't occur in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(to_lower_full("A\xff"), "a\xEF\xBF\xBD");
}

TEST(UnicodeTest, Utf16Units) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("메모"), 2u);
  EXPECT_EQ(utf16_length("😀"), 2u);
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("메모😀")), std::optional<std::string>("메모😀"));
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), std::nullopt);
}

TEST(UnicodeTest, Utf8PrefixEndsBetweenCharacters) {
  struct Case {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view prefix;
  };
  // 메 and 모 take three bytes each, so a limit of 5 cuts back to 3. 😀 takes four, so 4 leaves only
  // the "a".
  const Case cases[] = {
      {"메모", 10, "메모"},
      {"메모", 6, "메모"},
      {"메모", 5, "메"},
      {"메모", 3, "메"},
      {"메모", 2, ""},
      {"a😀", 4, "a"},
      {"\x80\x80\x80\x80\x80", 2, "\x80\x80"},  // no character: cut where the room ends
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.prefix) << c.text << " " << c.max_bytes;
}

TEST(UnicodeTest, AsciiEndingWhateverTheCase) {
  EXPECT_TRUE(ends_with_ascii_ci("사진.PNG", ".png"));
  EXPECT_TRUE(ends_with_ascii_ci("a.Md.Tmp", ".md.tmp"));
  EXPECT_FALSE(ends_with_ascii_ci("png", ".png"));
  EXPECT_FALSE(ends_with_ascii_ci("사진.pnG2", ".png"));
}

}  // namespace
}  // namespace vellox::text
