#pragma once
// Memo and folder file names: how a title or a typed name becomes a name that
// every file system we care about accepts, how free " (N)" names are picked,
// conflict-copy stems, and renaming a memo file after its title.
//
// Lengths are UTF-16 code units (a character above U+FFFF counts 2) unless
// characters are named, so that a storage copied to Windows stays within its
// path limits. On top of that every name made here stays within
// kMaxStemBytes UTF-8 bytes, so that the name with ".md.tmp" appended is still
// a valid Linux path component (255 bytes).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::memo {

// A name made from a title or a typed name has at most this many characters.
inline constexpr std::size_t kMaxNameChars = 50;
// 255 bytes per path component, less ".md.tmp" (the longest companion suffix).
inline constexpr std::size_t kMaxStemBytes = 255 - 7;
// No character limit for truncate_to_units.
inline constexpr std::size_t kNoCharLimit = static_cast<std::size_t>(-1);
inline constexpr std::string_view kConflictCopySuffix = " (충돌 사본)";
inline constexpr std::string_view kUntitledStem = "제목 없음";

// --- pure rules ---

// Stem budget of a folder: 251 - U (U = UTF-16 length of the folder's full
// path), 0 when U + 8 >= 260, 251 for an empty path.
std::size_t compute_max_stem_len(const std::filesystem::path& folder);
// Longest prefix with at most max_chars characters and max_units units.
std::string truncate_to_units(std::string_view text, std::size_t max_chars, std::size_t max_units);
// Controls and spaces become one space; leading ones are dropped.
std::string collapse_name_whitespace(std::string_view text);
// " * / : < > ? \ | become their full-width forms.
std::string replace_forbidden_name_chars(std::string_view text);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (any ASCII case) get a "_" after the base.
std::optional<std::string> escape_reserved_device_name(std::string_view name, std::size_t budget);
std::optional<std::string> make_file_stem_from_title(std::string_view title, std::size_t budget);

enum class FolderNameRefusal { EmptyName, TooLong };
Result<std::string, FolderNameRefusal> sanitize_folder_name(std::string_view name, std::size_t budget);

// base + " (N)" (no suffix for N < 2), the base cut so the whole fits and
// stripped of trailing dots and spaces; the base unchanged when it fits
// whole without a suffix.
std::optional<std::string> make_candidate_name(std::string_view base, std::uint32_t n, std::size_t budget);
// The first candidate whose full lower-case form is not among the taken names.
std::optional<std::string> pick_free_name(std::string_view base, const std::vector<std::string>& taken,
                                          std::size_t budget);
std::optional<std::uint32_t> parse_free_name_suffix(std::string_view stem);
bool is_conflict_copy_stem(std::string_view stem);
std::optional<std::string> make_conflict_copy_stem(std::string_view stem, std::size_t budget);
// Whether the stem is the one make_file_stem_from_title gives the title, or
// the title itself as written (heading marks dropped), either possibly with
// a free-name suffix. Case counts here: a file whose name differs only in
// case is renamed.
bool is_stem_of_title(std::string_view title, std::string_view stem, std::size_t budget);

std::vector<std::string> set_title_line(const std::vector<std::string>& lines, std::string_view title);
std::string rebuild_title_line(std::string_view line, std::string_view title);
AppResult<void> check_no_line_breaks(const std::vector<std::string>& lines);

// The stem of a directory entry name when it names a memo (longer than three
// bytes, lower-case form ending in ".md"); the name is taken as text.
std::optional<std::string> memo_stem_of_name(std::string_view name);

// --- error builders (INVALID_INPUT) ---
AppError build_memo_path_too_long_error(std::string_view text);
AppError build_conflict_copy_too_long_error(std::string_view text);

// --- on the disk ---

// Stems of the folder's entries that look like memos, files and folders alike,
// in listing order.
AppResult<std::vector<std::string>> list_memo_stems(platform::Under under, const std::filesystem::path& folder);
// Whether the memo file's name already is the one its title gives, so that
// apply_title_file_name would leave it alone. Only reads the path.
bool file_name_follows_title(const std::filesystem::path& full_path, std::string_view title);
// Renames the memo file after its title when its name no longer fits; answers
// the storage-relative path afterwards. The caller runs inside the own-write scope.
AppResult<std::string> apply_title_file_name(platform::Under under, const std::filesystem::path& full_path,
                                             std::string_view relative_path, std::string_view title);

}  // namespace vellox::memo
