#pragma once
// The memo file: decoding, lines, title, created stamp and the rendered form.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "platform/fs.h"

namespace vellox::memo {

struct TextEncoding {
  enum class Kind { Utf8, Utf16Le, Utf16Be, AnsiCodePage } kind = Kind::Utf8;
  bool bom = false;               // Utf8 only
  std::uint32_t code_page = 0;    // AnsiCodePage only (949)
  bool converted_to_utf8() const { return kind != Kind::Utf8; }
  bool operator==(const TextEncoding&) const = default;
};

struct StampTime {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool operator==(const StampTime&) const = default;
};

struct CreatedStamp {
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::optional<StampTime> time;
  // YYYY-MM-DD or YYYY-MM-DD HH:MM
  std::string text() const;
  bool operator==(const CreatedStamp&) const = default;
};

struct MemoText {
  std::vector<std::string> lines;
  std::string title;
  std::optional<CreatedStamp> created;
  TextEncoding encoding;
};

struct MemoFile {
  MemoText text;
  std::optional<platform::FileTimeMs> file_created;
  std::optional<platform::FileTimeMs> file_modified;
  std::optional<std::uint64_t> file_size;  // with the time, before the read
};

// Undecodable bytes (no operating-system error).
struct Undecodable {};

// A read error, or the undecodable case (io absent).
struct MemoReadError {
  std::optional<IoError> io;
  AppError to_app_error() const { return unreadable_memo_error(io); }
};

inline constexpr std::string_view kUntitled = "제목 없음";

Result<MemoFile, MemoReadError> read_memo_file(platform::Under under, const std::filesystem::path& path);
// The same, from a file's content already read.
Result<MemoFile, MemoReadError> decode_memo_file(const platform::FileContent& content);
std::optional<MemoText> decode_memo_text(std::string_view bytes);
std::optional<CreatedStamp> parse_created_stamp(std::string_view text);
std::optional<int> parse_two_digits(std::string_view text);
std::string find_memo_title(const std::vector<std::string>& lines);
bool is_title_line(std::string_view line);
bool is_image_line(std::string_view line);
std::string render_memo_text(const std::vector<std::string>& lines, const CreatedStamp& created);
// Local date and time of a file time; none before the Unix epoch.
std::optional<CreatedStamp> make_local_stamp(platform::FileTimeMs time);

// Unicode White_Space trimming, shared by the rules built on the memo format.
bool is_unicode_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);
// Lines of a text: a final LF dropped, split at LF, one CR dropped from each.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace vellox::memo
