#include <gtest/gtest.h>

#include "text/unicode.h"

namespace vellox::text {
namespace {

TEST(UnicodeTest, FullLowerCase) {
  EXPECT_EQ(to_lower_full("ABC 메모"), "abc 메모");
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");             // final sigma by context
  EXPECT_TRUE(equals_ignore_case("ΟΔΟΣ", "οδος"));
  EXPECT_EQ(to_lower_full("İ"), "i\xCC\x87");             // full mapping, not the simple one
  EXPECT_EQ(to_lower_full("A\xff"), "a\xEF\xBF\xBD");
}

TEST(UnicodeTest, Utf16Units) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("메모"), 2u);
  EXPECT_EQ(utf16_length("😀"), 2u);
  EXPECT_EQ(utf16_to_utf8(utf8_to_utf16("메모😀")), std::optional<std::string>("메모😀"));
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), std::nullopt);
}

}  // namespace
}  // namespace vellox::text
