/*
 * Checks how a memo passes between text and bytes: lines and a creation stamp are rendered to one
 * fixed form, and bytes in several encodings are decoded back to lines, title, stamp and encoding.
 * Many tests walk a table of inputs and expected results in a loop whose failure message names the
 * row. The stamp helpers build the expected values for the render, decode and parse tests alike.
 * The time-zone test changes the process environment through a scoped object, and the file-reading
 * tests use a temporary folder opened as a root.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memo/format.h"
#include "platform/root_folder.h"
#include "support/temp_dir.h"

namespace vellox::memo {
namespace {

using Lines = std::vector<std::string>;
using Kind = TextEncoding::Kind;

// Writes the byte-order mark, then each unit as two bytes in the chosen order: U+AC00 becomes 00
// AC in little endian and AC 00 in big endian. Surrogates are not checked, so a lone D800 goes out
// as it is; the rows for undecodable text depend on that.
std::string utf16_bytes(std::u16string_view units, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : units) {
    char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  }
  return out;
}

// Gives a stamp with a date and no time. The casts narrow without a range check, so a month of 256
// would wrap to 0; callers must pass values that fit.
CreatedStamp stamp(int y, int m, int d) {
  return CreatedStamp{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d), std::nullopt};
}
// Adds a time to the date-only stamp. Midnight passed as 0, 0 is still a time and is stored as
// such, not as an absent one.
CreatedStamp stamp(int y, int m, int d, int hh, int mm) {
  CreatedStamp s = stamp(y, m, d);
  s.time = StampTime{static_cast<std::uint8_t>(hh), static_cast<std::uint8_t>(mm)};
  return s;
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the environment changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
  }
  // Puts back the earlier value, or removes the variable if there was none, so an unset TZ does
  // not come back as an empty one. The setting belongs to the whole process, so objects of this
  // class must end in reverse order of their creation, as nested scopes do.
  ~ScopedTimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------
// The written form

TEST(MemoRender, ExactBytes) {
  // CR LF ends every line, the created line included, and an empty memo line is written as a bare
  // CR LF. The time is padded too: 9 and 5 give 09:05.
  EXPECT_EQ(render_memo_text({"# 제목", "", "본문"}, stamp(2024, 3, 1, 9, 5)),
            "# 제목\r\n\r\n본문\r\n<!-- vellox created: 2024-03-01 09:05 -->\r\n");
  // With no memo lines the created line stands alone, with no empty line before it. A stamp
  // without a time is written as the date only.
  EXPECT_EQ(render_memo_text({}, stamp(2024, 1, 5)), "<!-- vellox created: 2024-01-05 -->\r\n");
  // Four-digit years at least; no byte-order mark.
  std::string early = render_memo_text({"a"}, stamp(5, 1, 2));
  EXPECT_EQ(early, "a\r\n<!-- vellox created: 0005-01-02 -->\r\n");
  EXPECT_EQ(stamp(2024, 12, 31, 23, 59).text(), "2024-12-31 23:59");
}

TEST(MemoRender, ReadsBackTheSameLinesAndStamp) {
  // The empty list and the list with one empty line must stay apart: the first renders to the
  // created line alone, the second puts a CR LF before it. The last row has a created line as
  // ordinary text, which survives because the renderer adds its own after it.
  const Lines cases[] = {
      {},
      {""},
      {"# 제목", "", "본문", "", ""},  // trailing empty lines before the created line
      {"  들여쓴 줄", "\t탭", "x\ry"},
      {"<!-- vellox created: 1999-01-01 -->", "위의 줄은 평범한 글입니다"},
  };
  for (const auto& lines : cases) {
    auto s = stamp(2023, 7, 8, 0, 0);
    auto decoded = decode_memo_text(render_memo_text(lines, s));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->lines, lines);
    EXPECT_EQ(decoded->created, s);
    // Rendered text is plain UTF-8 without a mark, and the code page field stays 0 for encodings
    // that are not a code page.
    EXPECT_EQ(decoded->encoding, (TextEncoding{Kind::Utf8, false, 0}));
  }
}

// ---------------------------------------------------------------------------
// Decoding

TEST(MemoDecode, EncodingsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<TextEncoding> encoding;  // none: undecodable
    Lines lines;
  };
  // The created line never shows up in the expected lines of the rows using this text, since
  // decoding takes it out. Its stamp is checked in a table of its own.
  const std::string crlf_memo = "가\r\n<!-- vellox created: 2024-01-05 -->\r\n";
  // Rows holding a 00 byte pass an explicit length, since a plain literal would end at that byte.
  // In the odd-length little-endian row, the mark and the unit 41 00 leave 42 without a partner,
  // and the whole text is refused instead of losing a byte. The code page is tried for bytes that
  // are not UTF-8, but a 00 byte among them rules it out.
  const Case cases[] = {
      {"empty file", "", TextEncoding{Kind::Utf8, false, 0}, {}},
      {"utf-8", crlf_memo, TextEncoding{Kind::Utf8, false, 0}, {"가"}},
      {"utf-8 with mark", "\xEF\xBB\xBF" + crlf_memo, TextEncoding{Kind::Utf8, true, 0}, {"가"}},
      {"mark alone", "\xEF\xBB\xBF", TextEncoding{Kind::Utf8, true, 0}, {}},
      {"utf-16le", utf16_bytes(u"가\r\n나\r\n", true), TextEncoding{Kind::Utf16Le, false, 0}, {"가", "나"}},
      {"utf-16be", utf16_bytes(u"가\r\n나", false), TextEncoding{Kind::Utf16Be, false, 0}, {"가", "나"}},
      {"utf-16le pair", utf16_bytes(u"\U0001F600", true), TextEncoding{Kind::Utf16Le, false, 0}, {"\U0001F600"}},
      {"utf-16 mark alone", "\xFF\xFE", TextEncoding{Kind::Utf16Le, false, 0}, {}},
      {"code page 949", "\xC7\xD1\xB1\xDB\r\n\xB8\xDE\xB8\xF0", TextEncoding{Kind::AnsiCodePage, false, 949},
       {"한글", "메모"}},
      {"utf-16le odd length", std::string("\xFF\xFE\x41\x00\x42", 5), std::nullopt, {}},
      {"utf-16be odd length", std::string("\xFE\xFF\x00", 3), std::nullopt, {}},
      {"utf-16le lone high surrogate", utf16_bytes(u"a\xD800", true), std::nullopt, {}},
      {"utf-16be lone low surrogate", utf16_bytes(u"\xDC00z", false), std::nullopt, {}},
      {"not utf-8, with a 00 byte", std::string("\xC7\xD1\x00\xB1\xDB", 5), std::nullopt, {}},
      {"not utf-8 nor 949", "\xC7\x41", std::nullopt, {}},
      {"949 cut off", "abc\xC7", std::nullopt, {}},
      // A valid UTF-8 text with a 00 byte is still UTF-8.
      {"utf-8 with 00", std::string("a\x00" "b", 3), TextEncoding{Kind::Utf8, false, 0}, {std::string("a\x00" "b", 3)}},
  };
  for (const auto& c : cases) {
    auto got = decode_memo_text(c.bytes);
    // A refused text has no encoding or lines to compare, so the row ends here, before anything is
    // dereferenced.
    if (!c.encoding) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->encoding, *c.encoding) << c.name;
    EXPECT_EQ(got->lines, c.lines) << c.name;
  }
  // The same bytes without the 00 byte decode in the code page.
  auto without_nul = decode_memo_text("\xC7\xD1\xB1\xDB");
  ASSERT_TRUE(without_nul.has_value());
  EXPECT_EQ(without_nul->lines, Lines{"한글"});
}

TEST(MemoDecode, EmptyFileDefaults) {
  auto memo = decode_memo_text("");
  ASSERT_TRUE(memo.has_value());
  EXPECT_TRUE(memo->lines.empty());
  EXPECT_EQ(memo->title, "제목 없음");
  EXPECT_FALSE(memo->created.has_value());
  // An empty file counts as UTF-8 already, so it is not reported as converted.
  EXPECT_FALSE(memo->encoding.converted_to_utf8());
}

TEST(MemoDecode, ConvertedToUtf8) {
  EXPECT_FALSE((TextEncoding{Kind::Utf8, false, 0}).converted_to_utf8());
  EXPECT_FALSE((TextEncoding{Kind::Utf8, true, 0}).converted_to_utf8());
  EXPECT_TRUE((TextEncoding{Kind::Utf16Le, false, 0}).converted_to_utf8());
  EXPECT_TRUE((TextEncoding{Kind::Utf16Be, false, 0}).converted_to_utf8());
  EXPECT_TRUE((TextEncoding{Kind::AnsiCodePage, false, 949}).converted_to_utf8());
}

TEST(MemoDecode, SplitLines) {
  struct Case {
    std::string text;
    Lines lines;
  };
  // Only a line feed ends a line, and it takes one carriage return before it along: "x\r\r\n"
  // keeps the first return. A final line feed opens no further line, so "a\n\n" gives two lines,
  // not three.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r\n", {""}},
      {"a\rb", {"a\rb"}},
      {"x\r\r\n", {"x\r"}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

TEST(MemoDecode, CreatedLineTable) {
  struct Case {
    const char* name;
    std::string text;
    Lines lines;
    std::optional<CreatedStamp> created;
  };
  // The created line is the last line that is not blank. Blank lines after it go away with it,
  // while those before it stay. A line of the right form with an unreadable stamp is still
  // removed, leaving no stamp. Without a created line the text stays whole, blank lines included.
  // In "<!-->" the opening and closing marks would have to share their dashes, so it is ordinary
  // text.
  const Case cases[] = {
      {"blank lines around", "a\r\n\r\n<!-- vellox created: 2024-01-05 -->\r\n\r\n", {"a", ""}, stamp(2024, 1, 5)},
      {"with time", "a\r\n<!-- vellox created: 2024-01-05 07:30 -->", {"a"}, stamp(2024, 1, 5, 7, 30)},
      {"no spaces inside", "a\n<!--vellox created:2024-01-05-->\n", {"a"}, stamp(2024, 1, 5)},
      {"white space around", "a\n \u3000<!-- vellox created: 2024-01-05 -->\t\n  \n\u00A0\n", {"a"}, stamp(2024, 1, 5)},
      {"unparseable stamp dropped", "a\n<!-- vellox created: yesterday -->\n", {"a"}, std::nullopt},
      {"empty stamp dropped", "<!-- vellox created: -->", {}, std::nullopt},
      {"text after it", "<!-- vellox created: 2024-01-05 -->\nmore", {"<!-- vellox created: 2024-01-05 -->", "more"},
       std::nullopt},
      {"capital product word", "a\n<!-- Vellox created: 2024-01-05 -->", {"a", "<!-- Vellox created: 2024-01-05 -->"},
       std::nullopt},
      {"other comment", "a\n<!-- note -->", {"a", "<!-- note -->"}, std::nullopt},
      {"only the last counts",
       "<!-- vellox created: 2020-01-01 -->\nb\n<!-- vellox created: 2021-02-03 -->",
       {"<!-- vellox created: 2020-01-01 -->", "b"},
       stamp(2021, 2, 3)},
      {"overlapping marks", "a\n<!-->", {"a", "<!-->"}, std::nullopt},
      {"only blank lines", "\n \n\t\n", {"", " ", "\t"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_memo_text(c.text);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->lines, c.lines) << c.name;
    EXPECT_EQ(got->created, c.created) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Stamps

TEST(MemoStamp, ParseTable) {
  struct Case {
    const char* text;
    std::optional<CreatedStamp> stamp;
  };
  // The accepted form has fixed widths, one space before the time and no seconds. Dates are
  // checked against the calendar: 2000 is a leap year because 400 divides it, 1900 is not.
  // Full-width digits are refused, as is a sign in place of a digit.
  const Case cases[] = {
      {"2024-02-29", stamp(2024, 2, 29)},
      {"2024-02-29 07:05", stamp(2024, 2, 29, 7, 5)},
      {"0001-01-01", stamp(1, 1, 1)},
      {"2000-02-29", stamp(2000, 2, 29)},
      {"9999-12-31 23:59", stamp(9999, 12, 31, 23, 59)},
      {"2024-04-30 00:00", stamp(2024, 4, 30, 0, 0)},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-2-29", std::nullopt},
      {"2024-02-29 7:05", std::nullopt},
      {"2024-02-29 07:5", std::nullopt},
      {"2024-02-29 07:05:00", std::nullopt},
      {"2024-02-29  07:05", std::nullopt},
      {"2024-02-29 ", std::nullopt},
      {"2024-02-29 07", std::nullopt},
      {"2024-02-29T07:05", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-00", std::nullopt},
      {"2024-12-31 24:00", std::nullopt},
      {"2024-12-31 23:60", std::nullopt},
      {"2024-01-01-01", std::nullopt},
      {"+024-01-01", std::nullopt},
      {"２０２４-01-01", std::nullopt},
      {" 2024-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_created_stamp(c.text), c.stamp) << '"' << c.text << '"';
}

TEST(MemoStamp, TwoDigits) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Exactly two ASCII digits are accepted; the Arabic-Indic digits in the last row are refused
  // although Unicode counts them as digits.
  const Case cases[] = {{"07", 7}, {"99", 99}, {"00", 0}, {"7", std::nullopt}, {"123", std::nullopt},
                        {"a1", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"٠١", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_two_digits(c.text), c.value) << '"' << c.text << '"';
}

TEST(MemoStamp, LocalStampOfFileTimes) {
  {
    // In a POSIX zone string the offset is what must be added to local time to reach UTC, so KST-9
    // lies nine hours ahead and the epoch reads 09:00.
    ScopedTimeZone tz("KST-9");
    EXPECT_EQ(make_local_stamp(0), stamp(1970, 1, 1, 9, 0));
    EXPECT_EQ(make_local_stamp(1709251199999), stamp(2024, 3, 1, 8, 59));  // seconds cut off
    // In this zone the local time would be 08:59 on 1970-01-01, yet there is no stamp: the refusal
    // goes by the sign of the file time, not by the local year. Even -1 is refused, which a
    // division to seconds that cuts toward zero would have turned into 0.
    EXPECT_FALSE(make_local_stamp(-1000).has_value());  // 1969-12-31 23:59:59 UTC
    EXPECT_FALSE(make_local_stamp(-1).has_value());
  }
  {
    ScopedTimeZone tz("EST5");
    EXPECT_FALSE(make_local_stamp(-1000).has_value());
    // Zero itself is accepted, even where the local date falls in 1969.
    EXPECT_EQ(make_local_stamp(0), stamp(1969, 12, 31, 19, 0));
  }
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(make_local_stamp(1709251199999), stamp(2024, 2, 29, 23, 59));
  // A stamp whose year would not read back is no stamp.
  EXPECT_EQ(make_local_stamp(253402300799000), stamp(9999, 12, 31, 23, 59));
  // One second after the last accepted time the year is 10000, which the four-digit form cannot
  // hold.
  EXPECT_FALSE(make_local_stamp(253402300800000).has_value());
}

// ---------------------------------------------------------------------------
// Title and image lines

TEST(MemoTitle, Table) {
  struct Case {
    Lines lines;
    const char* title;
  };
  // The title is the first line that is neither blank, nor an image line, nor a heading without
  // text. Heading marks stay in it. A heading here is one to six marks and an ASCII space, so "# "
  // is passed over, while "#" and "#" with an ideographic space count as text. White space is
  // trimmed from the result.
  const Case cases[] = {
      {{}, "제목 없음"},
      {{"", "   ", "\u3000"}, "제목 없음"},
      {{"![a](b.png)", "## 제목"}, "## 제목"},
      {{"", "![](x.png)", "  ", "![a](y.png)"}, "제목 없음"},
      {{" ![a](b.png)"}, "![a](b.png)"},  // leading space: no longer an image line
      {{"  # 제목  "}, "# 제목"},
      {{"#"}, "#"},
      {{"######"}, "######"},
      {{"# ", "본문"}, "본문"},
      {{"###### ", "x"}, "x"},
      {{"####### x"}, "####### x"},
      {{"#######"}, "#######"},
      {{"#\u3000"}, "#"},
      {{"# \u3000", "둘째"}, "둘째"},
      {{"#제목"}, "#제목"},
      {{"\t첫 줄\t", "둘째 줄"}, "첫 줄"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_memo_title(c.lines), c.title) << ::testing::PrintToString(c.lines);

  auto memo = decode_memo_text("![i](a.png)\r\n### 머리\r\n<!-- vellox created: 2024-01-05 -->\r\n");
  ASSERT_TRUE(memo.has_value());
  EXPECT_EQ(memo->title, "### 머리");
}

TEST(MemoTitle, ImageLineTable) {
  struct Case {
    const char* line;
    bool image;
  };
  // The whole line must be the image, with nothing before or after it, and the target may not be
  // empty. The text between the square brackets may be.
  const Case cases[] = {
      {"![a](b.png)", true},
      {"![](b.png)", true},
      {"![그림](.assets/가 나.png)", true},
      {"![a](<b>)", true},
      {"![a]()", false},
      {"![a](b))", false},
      {"![a](b)(c)", false},
      {"![a]b](c)", false},
      {"![a](b) ", false},
      {" ![a](b)", false},
      {"!a](b)", false},
      {"[a](b)", false},
      {"![a](", false},
      {"![a](b", false},
      {"![a]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_image_line(c.line), c.image) << '"' << c.line << '"';
}

TEST(MemoText, WhiteSpaceTrimming) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 a b \u2028\u0085"), "a b");
  EXPECT_EQ(trim_white_space_start(" \ta "), "a ");
  EXPECT_EQ(trim_white_space_end(" a\u202F"), " a");
  // Zero-width space and BOM are not White_Space.
  EXPECT_EQ(trim_white_space("\u200Ba\uFEFF"), "\u200Ba\uFEFF");
  // Invalid bytes stop trimming instead of being taken apart.
  EXPECT_EQ(trim_white_space(" \xA0 "), "\xA0");
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  // These include the neighbours just outside the accepted ranges: 08 and 0E around 09 to 0D, and
  // 200B right after 200A.
  for (char32_t c : {0x08, 0x0E, 0x200B, 0x180E, 0xFEFF, 0x2060})
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

// ---------------------------------------------------------------------------
// Reading files

TEST(MemoRead, ReadsFileWithTimes) {
  vellox::testing::TempDir dir;
  vellox::testing::write_bytes(dir / "a.md", "# 제목\r\n<!-- vellox created: 2024-01-05 10:00 -->\r\n");
  const auto root = platform::RootFolder::open(dir.path()).value();
  auto file = read_memo_file(*root, dir / "a.md");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->text.title, "# 제목");
  EXPECT_EQ(file->text.created, stamp(2024, 1, 5, 10, 0));
  // Only the presence of the time is checked, since its value depends on when the test runs.
  EXPECT_TRUE(file->file_modified.has_value());
}

TEST(MemoRead, ErrorsBecomeTheirAppErrors) {
  vellox::testing::TempDir dir;
  const auto root = platform::RootFolder::open(dir.path()).value();
  auto missing = read_memo_file(*root, dir / "none.md");
  ASSERT_FALSE(missing.ok());
  ASSERT_TRUE(missing.error().io.has_value());
  EXPECT_EQ(missing.error().to_app_error().code, ErrorCode::NotFound);

  vellox::testing::write_bytes(dir / "bin.md", std::string("\xFF\xFE\x41", 3));
  auto binary = read_memo_file(*root, dir / "bin.md");
  ASSERT_FALSE(binary.ok());
  // The io part tells the two failures apart: it is set when the file could not be read, and
  // absent when the bytes were read but could not be decoded.
  EXPECT_FALSE(binary.error().io.has_value());
  AppError e = binary.error().to_app_error();
  EXPECT_EQ(e.code, ErrorCode::UnreadableFormat);
  EXPECT_EQ(e.message, "이 메모는 읽을 수 없는 형식입니다");
  EXPECT_EQ(e.detail, "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함");
  // The unreadable file is left as it was.
  EXPECT_EQ(vellox::testing::read_bytes(dir / "bin.md"), std::string("\xFF\xFE\x41", 3));
}

}  // namespace
}  // namespace vellox::memo
