/*
 * Converts memo files between raw bytes and lines of text with a created stamp. Reading runs from
 * read_memo_file through decode_memo_file to decode_memo_text, which picks the encoding, splits
 * the lines, cuts a closing created line off and then looks for the title in what is left.
 * render_memo_text goes the other way and puts the stamp back as the last line, so its output and
 * the stamp parser must agree on one form. The functions share no state; failure is an empty
 * optional or a MemoReadError.
 */
#include "memo/format.h"

#include <unicode/utf8.h>

#include <climits>
#include <cstdio>

#include "platform/text.h"
#include "platform/time.h"
#include "text/unicode.h"

namespace vellox::memo {

namespace {

// Matched byte for byte, case included. render_memo_text spells the same words in its own literal,
// so a change to one needs the same change in the other.
constexpr std::string_view kCreatedWord = "vellox created:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so the caller checks the length first.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// Checks nothing itself: callers pass two or four characters already known to be digits, so the
// value stays at 9999 or below and cannot overflow.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int year, int month) {
  switch (month) {
    case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    // With 0 days, every day from 1 up is too large for an unknown month.
    default: return 0;
  }
}

// Decodes one code point at s[i]; invalid bytes decode as a negative value
// and advance by at least one byte.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

std::optional<std::string> decode_utf16(std::string_view bytes, bool little_endian) {
  // The mark is included in the count: an odd total cannot be UTF-16.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Starts behind the two-byte mark, so a file holding only the mark gives no units. The bytes 41
  // 00 in little-endian order and 00 41 in big-endian order both give the unit 0x0041, "A".
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(little_endian ? (b0 | (b1 << 8)) : ((b0 << 8) | b1)));
  }
  return text::utf16_to_utf8(units);
}

// Looks only at the frame and the leading words; whatever follows, even nothing, still counts as a
// created line. rest is set only when the result is true, and it points into candidate, so it must
// not outlive that line.
bool is_created_line(std::string_view candidate, std::string_view& rest) {
  std::string_view t = trim_white_space(candidate);
  // The two markers take 4 + 3 characters. Without the length test, "<!-->" would pass with both
  // markers overlapping, and the subtraction of 7 below would wrap around.
  if (t.size() < 7 || !t.starts_with("<!--") || !t.ends_with("-->")) return false;
  std::string_view inner = trim_white_space(t.substr(4, t.size() - 7));
  if (!inner.starts_with(kCreatedWord)) return false;
  rest = trim_white_space(inner.substr(kCreatedWord.size()));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// White space

bool is_unicode_white_space(char32_t c) {
  // Zero-width characters such as U+200B and U+FEFF are not in the set, so a line holding only one
  // of them is not blank.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space_start(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    // Decoding moves next, not i, so i still stands before the first character to keep when the
    // loop breaks. A broken byte decodes as negative and ends the trimming.
    int32_t next = i;
    UChar32 c = next_code_point(s, next);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    i = next;
  }
  return s.substr(static_cast<std::size_t>(i));
}

std::string_view trim_white_space_end(std::string_view s) {
  auto end = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    // Steps back over a whole code point, so a wide space such as U+3000, three bytes long, is
    // removed entirely or not at all.
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

// ---------------------------------------------------------------------------
// Lines

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // A final LF ends the last line instead of opening an empty one: "a\n" gives one line, "a\n\n"
  // gives "a" and an empty line, and "\n" alone gives one empty line.
  if (text.back() == '\n') text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    std::string_view part = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Takes the CR of a CR LF pair, one at most. A CR in the middle of a line does not split it.
    if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
    lines.emplace_back(part);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Created stamp

std::string CreatedStamp::text() const {
  // Padding keeps the text readable by parse_created_stamp, which insists on four and two digits:
  // the year 1 is written as 0001. A full stamp such as "2024-02-29 08:05" takes 16 characters.
  char buf[32];
  if (time)
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", unsigned(year), unsigned(month), unsigned(day),
                  unsigned(time->hour), unsigned(time->minute));
  else
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", unsigned(year), unsigned(month), unsigned(day));
  return buf;
}

// Gives 0 to 99; signs, spaces and single digits are refused, and the caller sets the upper limit.
std::optional<int> parse_two_digits(std::string_view text) {
  if (text.size() != 2 || !is_ascii_digit(text[0]) || !is_ascii_digit(text[1])) return std::nullopt;
  return digits_value(text);
}

std::optional<CreatedStamp> parse_created_stamp(std::string_view text) {
  std::string_view date = text;
  std::optional<std::string_view> time_part;
  // Splits at the first space only. A second space stays in the time part, where the two-digit
  // check of the hour refuses it; a trailing space leaves an empty time part, which is refused
  // too.
  if (auto sp = text.find(' '); sp != std::string_view::npos) {
    date = text.substr(0, sp);
    time_part = text.substr(sp + 1);
  }
  auto d1 = date.find('-');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = date.find('-', d1 + 1);
  if (d2 == std::string_view::npos || date.find('-', d2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view ys = date.substr(0, d1), ms = date.substr(d1 + 1, d2 - d1 - 1), ds = date.substr(d2 + 1);
  if (ys.size() != 4 || ms.size() != 2 || ds.size() != 2) return std::nullopt;
  if (!all_digits(ys) || !all_digits(ms) || !all_digits(ds)) return std::nullopt;
  const int year = digits_value(ys), month = digits_value(ms), day = digits_value(ds);
  // Checks the real calendar: 2024-02-29 passes, 2023-02-29 fails because that month has 28 days.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;

  CreatedStamp stamp;
  stamp.year = static_cast<std::uint16_t>(year);
  stamp.month = static_cast<std::uint8_t>(month);
  stamp.day = static_cast<std::uint8_t>(day);
  // The time may be left out, but a bad one refuses the whole stamp instead of leaving the date
  // alone. In "10:00:00" the minute part is "00:00", which is not two digits.
  if (time_part) {
    auto colon = time_part->find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto hour = parse_two_digits(time_part->substr(0, colon));
    auto minute = parse_two_digits(time_part->substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    stamp.time = StampTime{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
  }
  return stamp;
}

// ---------------------------------------------------------------------------
// Title and image lines

bool is_image_line(std::string_view line) {
  // The image must fill the whole line, as nothing is trimmed here: a space before or after it
  // makes this an ordinary line.
  if (!line.starts_with("![")) return false;
  auto close = line.find("](", 2);
  if (close == std::string_view::npos) return false;
  if (line.substr(2, close - 2).find(']') != std::string_view::npos) return false;
  const std::size_t target_start = close + 2;
  // The first test also keeps the length below from wrapping. For "![a](b)" close is 3,
  // target_start is 5 and the size is 7, which leaves one character, "b".
  if (target_start >= line.size() || line.back() != ')') return false;
  std::string_view target = line.substr(target_start, line.size() - 1 - target_start);
  return !target.empty() && target.find(')') == std::string_view::npos;
}

namespace {
// The line without leading white space and without one heading mark of 1 to
// 6 "#" followed by a space.
std::string_view without_heading_mark(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  std::size_t run = 0;
  while (run < s.size() && s[run] == '#') ++run;
  // "## Plan" becomes "Plan", while "#tag" and a run of seven marks stay as they are. Only one
  // mark goes: "# # x" leaves "# x".
  if (run >= 1 && run <= 6 && run < s.size() && s[run] == ' ') s.remove_prefix(run + 1);
  return s;
}
}  // namespace

bool is_title_line(std::string_view line) {
  // The image test sees the line as given, so an image behind a heading mark still counts as a
  // title. A mark followed only by spaces does not.
  return !trim_white_space(without_heading_mark(line)).empty() && !is_image_line(line);
}

std::string find_memo_title(const std::vector<std::string>& lines) {
  // The first fitting line wins, and it is returned with its heading mark: "# Plan" gives "#
  // Plan".
  for (const auto& line : lines)
    if (is_title_line(line)) return std::string(trim_white_space(line));
  return std::string(kUntitled);
}

// ---------------------------------------------------------------------------
// Decoding and reading

std::optional<MemoText> decode_memo_text(std::string_view bytes) {
  MemoText memo;
  std::string text;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // The bytes FF and FE never occur in valid UTF-8, so testing these marks first cannot take a
  // UTF-8 file away from its branch. The code page comes last, for bytes that are neither.
  if (bytes.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) {
    auto decoded = decode_utf16(bytes, true);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
    memo.encoding.kind = TextEncoding::Kind::Utf16Le;
  } else if (bytes.size() >= 2 && b(0) == 0xFE && b(1) == 0xFF) {
    auto decoded = decode_utf16(bytes, false);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
    memo.encoding.kind = TextEncoding::Kind::Utf16Be;
  } else if (text::is_valid_utf8(bytes)) {
    memo.encoding.kind = TextEncoding::Kind::Utf8;
    if (bytes.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
      // The mark is remembered here and left out of the text; kept, it would become part of the
      // first line and, not being white space, of the title.
      memo.encoding.bom = true;
      text.assign(bytes.substr(3));
    } else {
      text.assign(bytes);
    }
  } else {
    // A 00 byte never occurs in text of this code page; such a file is
    // binary or some other encoding, and guessing would garble it.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    auto decoded = platform::ansi_decode(bytes);
    if (!decoded) return std::nullopt;
    text = std::move(*decoded);
    memo.encoding.kind = TextEncoding::Kind::AnsiCodePage;
    memo.encoding.code_page = platform::kAnsiCodePage;
  }

  memo.lines = split_lines(text);
  // Walks back over blank lines to the last line with content and examines that one only; a
  // created line further up stays ordinary text.
  for (std::size_t i = memo.lines.size(); i-- > 0;) {
    if (trim_white_space(memo.lines[i]).empty()) continue;
    std::string_view rest;
    if (is_created_line(memo.lines[i], rest)) {
      // The stamp must be parsed before the resize, because rest points into the line that the
      // resize destroys. The line goes even when its stamp does not parse, which leaves created
      // empty; blank lines after it go too, those before it stay.
      memo.created = parse_created_stamp(rest);
      memo.lines.resize(i);
    }
    break;
  }
  // Comes after the cut, or a memo holding nothing but its created line would get that line as its
  // title.
  memo.title = find_memo_title(memo.lines);
  return memo;
}

Result<MemoFile, MemoReadError> read_memo_file(platform::Under under, const std::filesystem::path& path) {
  auto content = platform::read_file_content(under, path);
  if (!content) return err(MemoReadError{std::move(content).error()});
  return decode_memo_file(*content);
}

Result<MemoFile, MemoReadError> decode_memo_file(const platform::FileContent& content) {
  auto text = decode_memo_text(content.bytes);
  // An empty reason marks bytes that were read but could not be decoded; a failed read carries its
  // own error instead.
  if (!text) return err(MemoReadError{std::nullopt});
  MemoFile file;
  file.text = std::move(*text);
  file.file_created = content.times.created;
  file.file_modified = content.times.modified;
  file.file_size = content.times.size;
  return file;
}

// ---------------------------------------------------------------------------
// Rendering and local stamps

std::string render_memo_text(const std::vector<std::string>& lines, const CreatedStamp& created) {
  // Lines are copied as they are, so none may contain an LF: it would read back as two lines. With
  // no lines, the result is the created line alone.
  std::string out;
  // Only an estimate to save reallocations: 2 bytes per line for CR LF and some room for the
  // created line. The string still grows if it needs more.
  std::size_t size = 40;
  for (const auto& l : lines) size += l.size() + 2;
  out.reserve(size);
  for (const auto& l : lines) {
    out += l;
    out += "\r\n";
  }
  out += "<!-- vellox created: ";
  out += created.text();
  out += " -->\r\n";
  return out;
}

// The stamp goes down to the minute; seconds are dropped. A negative time gives no stamp, while 0
// is still converted.
std::optional<CreatedStamp> make_local_stamp(platform::FileTimeMs time) {
  if (time < 0) return std::nullopt;
  auto local = platform::to_local_time(time);
  // A stamp must read back: its text form has room for four-digit years.
  if (!local || local->year < 1 || local->year > 9999) return std::nullopt;
  CreatedStamp stamp;
  stamp.year = static_cast<std::uint16_t>(local->year);
  stamp.month = static_cast<std::uint8_t>(local->month);
  stamp.day = static_cast<std::uint8_t>(local->day);
  stamp.time = StampTime{static_cast<std::uint8_t>(local->hour), static_cast<std::uint8_t>(local->minute)};
  return stamp;
}

}  // namespace vellox::memo
