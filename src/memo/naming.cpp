/*
 * Turns memo titles and typed folder names into file names that fit Windows and Linux limits, and
 * renames a memo file when its title has moved on. Text is cleaned first (spaces, forbidden
 * characters), then cut to the limits, then checked for device names, because the earlier steps
 * change the lengths the later ones measure. The unit budget comes from compute_max_stem_len for
 * the target folder and is passed down through the helpers. The disk part lists the folder, picks
 * a name whose lower-case form is free and moves the file. Apart from that part the functions hold
 * no state and touch no files.
 */
#include "memo/naming.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "memo/format.h"
#include "platform/fs.h"
#include "text/unicode.h"

namespace vellox::memo {

namespace {

// The same general message goes into each error built by invalid_input; what went wrong is told in
// the detail.
constexpr std::string_view kUnknownErrorMessage = "알 수 없는 오류가 발생했습니다";

// One character of a UTF-8 text. An invalid byte sequence counts as one
// character of one unit and keeps its bytes.
struct Char {
  UChar32 c;          // negative for an invalid sequence
  std::size_t begin;  // byte offsets
  std::size_t end;
  std::size_t units() const { return c > 0xFFFF ? 2 : 1; }
};

// Calls f for the characters in order until f returns false, which is how cut stops early. U8_NEXT
// moves i past the character it read and sets c negative for an ill-formed sequence, so the loop
// advances on bad bytes too.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!f(Char{c, static_cast<std::size_t>(begin), static_cast<std::size_t>(i)})) return;
  }
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for_each_char(s, [&](const Char&) {
    ++count;
    return true;
  });
  return count;
}

// The longest prefix within all three limits.
std::string_view cut(std::string_view text, std::size_t max_chars, std::size_t max_units,
                     std::size_t max_bytes) {
  // Stops at the first character that breaks a limit, even if a smaller one behind it would fit:
  // "a😀b" with 2 units gives "a", since the emoji needs 2 and 1 is used. The end moves by whole
  // characters, so a multi-byte character is not split. The result is a view into text and lives
  // as long as it does.
  std::size_t chars = 0;
  std::size_t units = 0;
  std::size_t end = 0;
  for_each_char(text, [&](const Char& ch) {
    if (chars + 1 > max_chars || units + ch.units() > max_units || ch.end > max_bytes) return false;
    ++chars;
    units += ch.units();
    end = ch.end;
    return true;
  });
  return text.substr(0, end);
}

// Lengths are unsigned: a plain 0 - 1 would wrap to a huge limit instead of none.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::string_view trim_dots_spaces_end(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::string_view trim_dots_spaces_start(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  return s;
}

bool ascii_equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names compared without ASCII case, so a storage stays usable on Windows.
bool is_reserved_device_base(std::string_view base) {
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto name : kPlain)
    if (ascii_equals_ignore_case(base, name)) return true;
  // The digit has to be 1 to 9 and the base exactly four bytes, so "com0" and "com10" pass as
  // ordinary names.
  if (base.size() == 4 && (ascii_equals_ignore_case(base.substr(0, 3), "com") ||
                           ascii_equals_ignore_case(base.substr(0, 3), "lpt")))
    return base[3] >= '1' && base[3] <= '9';
  return false;
}

// Stops at the first dot, not the last: "con.tar.gz" has the base "con" and therefore counts as a
// device name.
std::string_view base_of(std::string_view name) {
  auto dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The mark goes before the first dot, since only a changed base lifts the reservation: "con.txt"
// becomes "con_.txt", while "con.txt_" would still have the base "con".
std::string insert_underscore_after_base(std::string_view name) {
  std::string_view base = base_of(name);
  std::string out(base);
  out += '_';
  out += name.substr(base.size());
  return out;
}

// Length of a run of '#' at the start of s when it is 1 to 6 long and
// directly followed by a space; 0 otherwise.
std::size_t heading_mark_length(std::string_view s) {
  std::size_t run = 0;
  while (run < s.size() && s[run] == '#') ++run;
  // The space is required: "## a" gives 2, but "#tag" and a bare "##" give 0, as do seven marks.
  // Callers rely on it when they skip run + 1 bytes.
  if (run >= 1 && run <= 6 && run < s.size() && s[run] == ' ') return run;
  return 0;
}

// True for marks followed by nothing but white space, such as "## ". A bare "##" has no space
// behind it and is not counted.
bool is_empty_heading(std::string_view line) {
  std::string_view rest = trim_white_space_start(line);
  std::size_t run = heading_mark_length(rest);
  if (run == 0) return false;
  return trim_white_space(rest.substr(run + 1)).empty();
}

AppError invalid_input(std::string detail) {
  return AppError{ErrorCode::InvalidInput, std::string(kUnknownErrorMessage), std::move(detail)};
}

std::string rename_too_long_detail(std::string_view relative_path) {
  return "폴더 경로가 너무 길어 이름을 바꿀 수 없습니다: " + std::string(relative_path);
}

}  // namespace

std::size_t compute_max_stem_len(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  if (text.empty()) return 251;
  std::size_t units = text::utf16_length(text);
  // Has to come before the subtraction, which would wrap for paths over 251 units. A path of 200
  // units leaves 51, one of 251 leaves 0 by subtraction, and one of 252 is caught here (252 + 8 =
  // 260).
  if (units + 8 >= 260) return 0;
  return 251 - units;
}

std::string truncate_to_units(std::string_view text, std::size_t max_chars, std::size_t max_units) {
  return std::string(cut(text, max_chars, max_units, std::numeric_limits<std::size_t>::max()));
}

// Works on characters, since the controls U+0080 to U+009F take two bytes in UTF-8. Invalid
// sequences have a negative value, fail the test and are copied byte for byte. One trailing space
// can remain, as in "a \t b " giving "a b ", so callers trim the end themselves.
std::string collapse_name_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](const Char& ch) {
    bool space = ch.c >= 0 && (ch.c < 0x21 || (ch.c >= 0x7F && ch.c <= 0x9F));
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(text.substr(ch.begin, ch.end - ch.begin));
    }
    return true;
  });
  return out;
}

// Going byte by byte is enough because the bytes of a multi-byte UTF-8 character are never ASCII.
// A replacement stays one character and one unit but grows from 1 to 3 bytes, so the byte limit
// must be applied after this step.
std::string replace_forbidden_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\xEF\xBC\x82"; break;   // U+FF02
      case '*': out += "\xEF\xBC\x8A"; break;   // U+FF0A
      case '/': out += "\xEF\xBC\x8F"; break;   // U+FF0F
      case ':': out += "\xEF\xBC\x9A"; break;   // U+FF1A
      case '<': out += "\xEF\xBC\x9C"; break;   // U+FF1C
      case '>': out += "\xEF\xBC\x9E"; break;   // U+FF1E
      case '?': out += "\xEF\xBC\x9F"; break;   // U+FF1F
      case '\\': out += "\xEF\xBC\xBC"; break;  // U+FF3C
      case '|': out += "\xEF\xBD\x9C"; break;   // U+FF5C
      default: out += c;
    }
  }
  return out;
}

// A name that is not reserved comes back unchanged and unmeasured, so the caller has to fit it
// into the budget first.
std::optional<std::string> escape_reserved_device_name(std::string_view name, std::size_t budget) {
  if (!is_reserved_device_base(base_of(name))) return std::string(name);
  // The underscore adds one character, one unit and one byte, so there must be room for it under
  // all three limits.
  if (char_count(name) < kMaxNameChars && text::utf16_length(name) + 1 <= budget &&
      name.size() + 1 <= kMaxStemBytes)
    return insert_underscore_after_base(name);
  // No room for the underscore, so one character's worth of space is freed by cutting. That alone
  // may end the reservation: "con" with budget 3 becomes "co". If the base survives, the freed
  // place takes the underscore: "con.txt" with budget 7 is cut to "con.tx" and becomes "con_.tx".
  // With budget 1 nothing is left and there is no name.
  std::string_view shorter = trim_dots_spaces_end(
      cut(name, kMaxNameChars - 1, saturating_sub(budget, 1), kMaxStemBytes - 1));
  if (shorter.empty()) return std::nullopt;
  if (is_reserved_device_base(base_of(shorter))) return insert_underscore_after_base(shorter);
  return std::string(shorter);
}

std::optional<std::string> make_file_stem_from_title(std::string_view title, std::size_t budget) {
  // Heading marks count only at the very start; a title with spaces before them keeps them as
  // text.
  if (std::size_t run = heading_mark_length(title)) title.remove_prefix(run + 1);
  std::string cleaned = replace_forbidden_name_chars(collapse_name_whitespace(title));
  // Trimming comes after the cut because the cut itself can leave a dot or space at the end. "#
  // 회의: 4월." ends up as "회의： 4월".
  std::string stem(trim_dots_spaces_end(cut(cleaned, kMaxNameChars, budget, kMaxStemBytes)));
  if (stem.empty()) stem = kUntitledStem;
  // The cut stem already fits, so this concerns the fallback name, which was not cut: it is 5
  // units long and a budget of 4 gives no stem.
  if (text::utf16_length(stem) > budget) return std::nullopt;
  return escape_reserved_device_name(stem, budget);
}

// Unlike a title, a folder name has no fallback, and its leading dots go too: ".git" becomes
// "git". The refusal tells the two causes apart: nothing usable was typed, or the budget leaves no
// room for it.
Result<std::string, FolderNameRefusal> sanitize_folder_name(std::string_view name, std::size_t budget) {
  std::string cleaned = replace_forbidden_name_chars(collapse_name_whitespace(name));
  std::string_view rest = trim_dots_spaces_start(cleaned);
  if (rest.empty()) return err(FolderNameRefusal::EmptyName);
  // After the leading trim the first character is neither a dot nor a space, so trimming the end
  // cannot empty the name. What empties it later is the budget, hence TooLong from here on.
  rest = trim_dots_spaces_end(rest);
  rest = cut(rest, kMaxNameChars, budget, kMaxStemBytes);
  if (rest.empty()) return err(FolderNameRefusal::TooLong);
  rest = trim_dots_spaces_end(rest);
  if (rest.empty()) return err(FolderNameRefusal::TooLong);
  auto escaped = escape_reserved_device_name(rest, budget);
  if (!escaped) return err(FolderNameRefusal::TooLong);
  return std::move(*escaped);
}

std::optional<std::string> make_candidate_name(std::string_view base, std::uint32_t n, std::size_t budget) {
  // The suffix is pure ASCII, so its byte size is its unit count as well and can be taken from
  // both limits.
  std::string suffix = n >= 2 ? " (" + std::to_string(n) + ")" : std::string();
  if (suffix.size() > budget) return std::nullopt;
  // The base gives way to the number, not the other way round: "회의" with n = 2 and budget 5 has 1
  // unit left beside " (2)" and becomes "회 (2)".
  const std::string_view fitted = cut(base, kNoCharLimit, budget - suffix.size(), kMaxStemBytes - suffix.size());
  std::string_view kept = trim_dots_spaces_end(fitted);
  if (kept.empty()) return std::nullopt;
  // A name that fits whole and takes no number is kept as it is, a trailing
  // dot or space included: Linux allows them, and a memo or folder that
  // moves or comes back from the trash keeps its own name. (The names the
  // app makes from titles have none to lose.)
  if (suffix.empty() && fitted.size() == base.size()) return std::string(base);
  return std::string(kept) + suffix;
}

// Compares full lower-case forms, so "Memo" beside a taken "memo" becomes "Memo (2)". The
// candidate returned keeps its own case.
std::optional<std::string> pick_free_name(std::string_view base, const std::vector<std::string>& taken,
                                          std::size_t budget) {
  std::unordered_set<std::string> lowered;
  lowered.reserve(taken.size());
  for (const auto& name : taken) lowered.insert(text::to_lower_full(name));
  // Tries one number more than there are taken names: with "회의" and "회의 (2)" taken, n runs to 3
  // and "회의 (3)" is free. The cap keeps the cast to 32 bits exact, and the 64-bit counter lets the
  // loop end at that cap instead of wrapping.
  const std::uint64_t last = std::min<std::uint64_t>(static_cast<std::uint64_t>(taken.size()) + 1,
                                                     std::numeric_limits<std::uint32_t>::max());
  for (std::uint64_t n = 1; n <= last; ++n) {
    auto candidate = make_candidate_name(base, static_cast<std::uint32_t>(n), budget);
    if (!candidate) continue;
    if (lowered.count(text::to_lower_full(*candidate))) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_free_name_suffix(std::string_view stem) {
  if (stem.empty() || stem.back() != ')') return std::nullopt;
  std::string_view head = stem.substr(0, stem.size() - 1);
  auto open = head.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = head.substr(open + 2);
  // Without leading zeros the number has a single spelling, so callers can work out the suffix
  // length from the value: its digits plus 3 for the space and the brackets. Ten digits hold any
  // 32-bit value and cannot overflow the 64-bit sum.
  if (digits.empty() || digits.front() == '0' || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Starts at 2 because make_candidate_name writes no suffix below that; "회의 (1)" is therefore a
  // plain name.
  if (value > std::numeric_limits<std::uint32_t>::max() || value < 2) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Looks behind a free-name number, so that "메모 (충돌 사본) (2)" is recognised as well.
bool is_conflict_copy_stem(std::string_view stem) {
  if (auto n = parse_free_name_suffix(stem)) stem.remove_suffix(std::to_string(*n).size() + 3);
  return stem.ends_with(kConflictCopySuffix);
}

// The stem is shortened, never the suffix, because is_conflict_copy_stem finds copies by the whole
// suffix. It takes 8 units, so a budget of 8 leaves nothing for the stem and gives none, while 10
// leaves 2 units.
std::optional<std::string> make_conflict_copy_stem(std::string_view stem, std::size_t budget) {
  const std::size_t suffix_units = text::utf16_length(kConflictCopySuffix);
  if (budget < suffix_units) return std::nullopt;
  std::string_view kept = trim_dots_spaces_end(
      cut(stem, kNoCharLimit, budget - suffix_units, kMaxStemBytes - kConflictCopySuffix.size()));
  if (kept.empty()) return std::nullopt;
  return std::string(kept) + std::string(kConflictCopySuffix);
}

bool is_stem_of_title(std::string_view title, std::string_view stem, std::size_t budget) {
  // A name that already is its title, character for character, follows it
  // too: a memo brought from another program as "회의: 4월.md" is not
  // renamed to the name the app would have made ("회의： 4월"), since Linux
  // names hold every character a title can (a "/" never equals a name).
  // The same goes for a name the app would have cut, stripped of its
  // trailing dots or escaped as a device name. Numbered, it is the free
  // name of a title that follows.
  std::string_view as_written = title;
  if (std::size_t run = heading_mark_length(as_written)) as_written.remove_prefix(run + 1);
  as_written = trim_white_space(as_written);
  std::string_view unnumbered = stem;
  const auto n = parse_free_name_suffix(stem);
  if (n) unnumbered.remove_suffix(std::to_string(*n).size() + 3);
  if (!as_written.empty() && (stem == as_written || (n && unnumbered == as_written))) return true;

  // An existing name may be longer than the folder's budget. Measuring with the larger of the two
  // keeps such a name from counting as a mismatch merely because the title would be cut shorter
  // today.
  const std::size_t wide = std::max(budget, text::utf16_length(stem));
  auto built = make_file_stem_from_title(title, wide);
  if (!built) return false;
  if (*built == stem) return true;
  // Rebuilds the numbered name instead of comparing bases, because the number may have shortened
  // the base. With a budget of 10, "abcdefghijkl" gives "abcdefghij", and its second file is
  // "abcdef (2)".
  if (n) {
    auto candidate = make_candidate_name(*built, *n, wide);
    return candidate && *candidate == stem;
  }
  return false;
}

// Keeps the indentation, the marks and the one space after them: "  ## 옛" with the title "새" keeps
// 2 + 2 + 1 bytes and gives "  ## 새". A line without marks is replaced whole, indentation
// included.
std::string rebuild_title_line(std::string_view line, std::string_view title) {
  std::string_view rest = trim_white_space_start(line);
  if (std::size_t run = heading_mark_length(rest)) {
    std::size_t keep = (line.size() - rest.size()) + run + 1;
    return std::string(line.substr(0, keep)) + std::string(title);
  }
  return std::string(title);
}

std::vector<std::string> set_title_line(const std::vector<std::string>& lines, std::string_view title) {
  std::vector<std::string> out = lines;
  for (auto& line : out) {
    if (is_title_line(line)) {
      line = rebuild_title_line(line, title);
      return out;
    }
  }
  // No line serves as a title. A blank first line or an empty heading is filled in; other content
  // is pushed down by a new first line, so no text is overwritten.
  if (!out.empty() && (trim_white_space(out.front()).empty() || is_empty_heading(out.front()))) {
    out.front() = rebuild_title_line(out.front(), title);
    return out;
  }
  out.insert(out.begin(), std::string(title));
  return out;
}

// An element has to stay one line: a break inside it would become an extra line once the lines are
// joined into text.
AppResult<void> check_no_line_breaks(const std::vector<std::string>& lines) {
  // Two scans for one byte each: find_first_of looks every byte up in the
  // set of two, many times slower on the lines of a whole memo.
  for (const auto& line : lines)
    if (std::memchr(line.data(), '\n', line.size()) || std::memchr(line.data(), '\r', line.size()))
      return err(invalid_input("줄 안에 줄바꿈이 있습니다"));
  return {};
}

std::optional<std::string> memo_stem_of_name(std::string_view name) {
  // A name of just ".md" would leave an empty stem and is not taken for a memo.
  if (name.size() <= 3) return std::nullopt;
  if (!text::to_lower_full(name).ends_with(".md")) return std::nullopt;
  return std::string(name.substr(0, name.size() - 3));
}

AppError build_memo_path_too_long_error(std::string_view text) {
  return invalid_input("폴더 경로가 너무 길어 메모를 만들 수 없습니다: " + std::string(text));
}

AppError build_conflict_copy_too_long_error(std::string_view text) {
  return invalid_input("폴더 경로가 너무 길어 충돌 사본을 만들 수 없습니다: " + std::string(text));
}

AppResult<std::vector<std::string>> list_memo_stems(platform::Under under, const std::filesystem::path& folder) {
  auto entries = VELLOX_TRY_MAP(platform::list_dir(under, folder), app_error_from_io);
  std::vector<std::string> stems;
  for (const auto& entry : entries)
    if (auto stem = memo_stem_of_name(sanitize_utf8(entry.name))) stems.push_back(std::move(*stem));
  return stems;
}

// Drops the last three bytes without looking at them, so the path must already be known to name a
// memo file. A path without a parent folder answers false.
bool file_name_follows_title(const std::filesystem::path& full_path, std::string_view title) {
  const std::filesystem::path parent = full_path.parent_path();
  const std::string file_name = full_path.filename().native();
  if (parent.empty() || file_name.size() < 3) return false;
  const std::string current = sanitize_utf8(std::string_view(file_name).substr(0, file_name.size() - 3));
  return is_stem_of_title(title, current, compute_max_stem_len(parent));
}

AppResult<std::string> apply_title_file_name(platform::Under under, const std::filesystem::path& full_path,
                                             std::string_view relative_path, std::string_view title) {
  const std::filesystem::path parent = full_path.parent_path();
  const std::string file_name = full_path.filename().native();
  if (parent.empty() || file_name.empty() || file_name.size() < 3)
    return err(invalid_input(std::string(relative_path)));

  // Checked before the folder is listed, so a fitting name costs no disk access and a numbered
  // name keeps its number even when lower ones have become free.
  if (file_name_follows_title(full_path, title)) return std::string(relative_path);
  const std::string current = sanitize_utf8(std::string_view(file_name).substr(0, file_name.size() - 3));
  const std::size_t budget = compute_max_stem_len(parent);

  auto stem = make_file_stem_from_title(title, budget);
  if (!stem) return err(invalid_input(rename_too_long_detail(relative_path)));

  auto listed = VELLOX_TRY(list_memo_stems(under, parent));
  // The file's own name must not block it: a change from "memo" to "Memo" would otherwise meet its
  // own lower-case form and end as "Memo (2)".
  std::vector<std::string> taken;
  for (auto& name : listed)
    if (name != current) taken.push_back(std::move(name));

  auto free_name = pick_free_name(*stem, taken, budget);
  if (!free_name) return err(invalid_input(rename_too_long_detail(relative_path)));
  if (*free_name == current) return std::string(relative_path);

  const std::string new_file_name = *free_name + ".md";
  // Another program can take the chosen name between the listing and this call, which is why the
  // move must not replace.
  VELLOX_TRY_MAP(platform::move_no_replace(under, full_path, parent / new_file_name), app_error_from_io);

  // Swaps the last component only: "일기/옛.md" becomes "일기/새.md". A path without a slash is the file
  // name itself.
  auto slash = relative_path.rfind('/');
  if (slash == std::string_view::npos) return new_file_name;
  return std::string(relative_path.substr(0, slash + 1)) + new_file_name;
}

}  // namespace vellox::memo
