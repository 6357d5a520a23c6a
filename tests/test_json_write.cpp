// JSON text written by the back end: numbers in the shortest form, the
// description of a value in error texts, and strings exactly as the JSON
// library writes them, invalid UTF-8 included.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/read.h"
#include "json/write.h"
#include "text/unicode.h"

namespace vellox {
namespace {

TEST(JsonReadTest, FloatsAreWrittenInTheShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},         {1.0, "1.0"},          {240.0, "240.0"},        {-2.25, "-2.25"},
      {-0.0, "-0.0"},       {0.0001, "0.0001"},    {1e-5, "0.00001"},       {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {0.1 + 0.2, "0.30000000000000004"}, {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text) << text;
}

TEST(JsonReadTest, FoundValuesAreDescribed) {
  EXPECT_EQ(json::describe(Json("a\"b\\c\n\x01")), R"(string "a\"b\\c\n\u{1}")");
  EXPECT_EQ(json::describe(Json("메모")), "string \"메모\"");
  EXPECT_EQ(json::describe(Json(false)), "boolean `false`");
  EXPECT_EQ(json::describe(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
  EXPECT_EQ(json::describe(Json::parse("-9223372036854775808")), "integer `-9223372036854775808`");
  EXPECT_EQ(json::invalid_value(Json::parse("7"), "u32"), "invalid value: integer `7`, expected u32");
}

// json::dump of a string value, built by the JSON library: the reference
// that json::append_string must equal byte for byte.
std::string library_string_text(const std::string& s) { return json::dump(Json(s)); }

TEST(JsonStringTest, AppendedStringsMatchTheLibraryWriterExactly) {
  std::vector<std::string> cases = {
      "", "plain", "한글 메모", "quote\" back\\ slash/", "\b\f\n\r\t", std::string("nul\0in", 6), "\x7f del",
      "\x1f\x01", "emoji \xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",  // U+10FFFF
      // Not UTF-8: each is replaced the way the library does it.
      "\xff", "a\x80" "b", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\xA0", "\xE0\x9F\x80",
      "\xF0\x8F\xBF\xBF", "\xC3", "tail \xE3\x81", "\xF5\x80\x80\x80", "mixed \xff 한 \x01 \xC3\xA9",
  };
  // Every single byte, alone and between text.
  for (int b = 0; b < 256; ++b) {
    cases.push_back(std::string(1, static_cast<char>(b)));
    cases.push_back("a" + std::string(1, static_cast<char>(b)) + "가");
  }
  // Short strings from an alphabet rich in edge bytes, from a fixed seed.
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0,
                                    0xA0, 0xED, 0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF, '\n', 0xEA};
  std::uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int len = static_cast<int>((seed >> 33) % 9);
    for (int k = 0; k < len; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(static_cast<char>(alphabet[(seed >> 33) % sizeof alphabet]));
    }
    cases.push_back(std::move(s));
  }
  for (const auto& c : cases) {
    std::string out = "prefix";
    json::append_string(out, c);
    EXPECT_EQ(out, "prefix" + library_string_text(c)) << ::testing::PrintToString(c);
    // Text checked when it was read takes the path without the check and
    // must come out the same.
    if (text::is_valid_utf8(c)) {
      std::string valid = "prefix";
      json::append_utf8_string(valid, c);
      EXPECT_EQ(valid, out) << ::testing::PrintToString(c);
    }
  }
}

TEST(JsonStringTest, UncheckedUtf8StringsMatchTheLibraryWriterExactly) {
  // Text that is UTF-8 throughout, with the bytes to escape before, on and
  // after the edges of the sixteen-byte blocks the writer looks at.
  std::vector<std::string> cases = {"", "plain", "한글 메모 한글 메모 한글 메모", "quote\" back\\ slash/", "\x7f del",
                                    "emoji \xF0\x9F\x98\x80", std::string("nul\0in", 6)};
  for (const char* special : {"\"", "\\", "\n", "\t", "\x01", "\x1f"}) {
    for (std::size_t before = 0; before < 40; ++before) {
      cases.push_back(std::string(before, 'a') + special + "끝");
      cases.push_back(std::string(before / 3 * 3, 'x') + "가나다" + special + special + std::string(before, 'b'));
    }
  }
  for (const auto& c : cases) {
    std::string out = "prefix";
    json::append_utf8_string(out, c);
    EXPECT_EQ(out, "prefix" + library_string_text(c)) << ::testing::PrintToString(c);
  }
}

}  // namespace
}  // namespace vellox
