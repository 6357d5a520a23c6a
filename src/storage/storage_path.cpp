/*
 * Checks, splits and joins "/"-separated relative paths purely as text; the disk is never asked.
 * Outside text enters through parse, directly or by way of the folder and command variants, and
 * each segment must satisfy one shared rule. Joining applies that rule to the new name only, since
 * the existing text has already passed it. The free functions check nothing and expect normal
 * text.
 */
#include "storage/storage_path.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "memo/format.h"

namespace vellox::storage {

// An empty segment answers true, as do ".." and " . ".
bool is_blank_or_dots(std::string_view segment) {
  const auto* p = reinterpret_cast<const uint8_t*>(segment.data());
  const auto n = static_cast<int32_t>(segment.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A malformed UTF-8 sequence makes c negative; it counts as neither dot nor space, so the
    // segment is not blank.
    if (c < 0) return false;
    if (c != '.' && c != ' ' && !memo::is_unicode_white_space(static_cast<char32_t>(c))) return false;
  }
  return true;
}

namespace {

// One segment as the rules take it. A NUL would cut the path short at the
// first system call. "\" and ":" are ordinary characters of a name here
// (notes made by other programs have them), so they pass: reading "\" as a
// separator would send a command to another file than the tree lists.
bool is_acceptable_segment(std::string_view segment, StoragePath::Hidden hidden) {
  // "." and ".." fail here even where hidden names are allowed, so neither can become a segment of
  // a path.
  if (segment.empty() || is_blank_or_dots(segment)) return false;
  if (segment.find('\0') != std::string_view::npos) return false;
  return hidden == StoragePath::Hidden::Allowed || !segment.starts_with('.');
}

std::string_view trim_outer_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// The result is a view into the argument, which must outlive it. A trailing "/" would give an
// empty name.
std::string_view path_name(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

std::string_view path_parent(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

bool has_hidden_segment(std::string_view relative) {
  std::size_t start = 0;
  for (;;) {
    // The bound matters after a trailing "/": for "a/" the second round starts at 2, the size of
    // the text.
    if (start < relative.size() && relative[start] == '.') return true;
    const auto slash = relative.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::string join_storage_relative(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

Result<StoragePath, PathError> StoragePath::parse(std::string_view text, Hidden hidden) {
  std::string s(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s.front() == '/') return err(PathError::invalid(std::string(text)));
  std::size_t start = 0;
  for (;;) {
    // For "a/bc" the rounds give "a" (slash at 1, next start 2) and then "bc". In "a//b" the
    // second segment is empty and is refused.
    const std::size_t slash = s.find('/', start);
    const std::string_view segment =
        std::string_view(s).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!is_acceptable_segment(segment, hidden)) return err(PathError::invalid(std::string(text)));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return StoragePath(std::move(s));
}

Result<StoragePath, PathError> StoragePath::parse_folder(std::string_view text, Hidden hidden) {
  const std::string_view trimmed = trim_outer_slashes(text);
  // The root is answered here because parse refuses empty text.
  if (trimmed.empty()) return StoragePath();
  auto parsed = parse(trimmed, hidden);
  if (!parsed) return err(PathError::invalid(std::string(trimmed)));
  return parsed;
}

AppResult<StoragePath> StoragePath::from_arg(std::string_view text, Hidden hidden) {
  return VELLOX_TRY_MAP(parse(text, hidden), path_error_to_app_error);
}

AppResult<StoragePath> StoragePath::folder_arg(std::string_view text, Hidden hidden) {
  return VELLOX_TRY_MAP(parse_folder(text, hidden), path_error_to_app_error);
}

std::filesystem::path StoragePath::native(const std::filesystem::path& root) const {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (start < text_.size()) {
    std::size_t slash = text_.find('/', start);
    if (slash == std::string::npos) slash = text_.size();
    // Appending relies on the segment rule: a piece with a leading "/" would replace the root
    // instead of extending it. The last segment sets start past the end, which stops the loop; the
    // empty path returns root unchanged.
    out /= text_.substr(start, slash - start);
    start = slash + 1;
  }
  return out;
}

Result<StoragePath, PathError> StoragePath::join(std::string_view name, Hidden hidden) const {
  // Built before the check because the error carries the joined text. The "/" is looked for
  // separately, as the segment rule does not test for it and "a/b" would add two levels.
  std::string joined = join_storage_relative(text_, name);
  if (name.find('/') != std::string_view::npos || !is_acceptable_segment(name, hidden))
    return err(PathError::invalid(std::move(joined)));
  return StoragePath(std::move(joined));
}

bool StoragePath::is_same_or_inside(const StoragePath& folder) const {
  // The root needs its own case: the free function, given an empty folder, would look for a "/" at
  // position 0, which no parsed path has.
  return folder.is_root() || storage::is_same_or_inside(text_, folder.text_);
}

bool is_same_or_inside(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // The "/" after the prefix keeps whole names apart: "a/c" lies inside "a", "ab/c" does not. The
  // size test comes first so that the index is valid.
  return a.size() > b.size() && a.substr(0, b.size()) == b && a[b.size()] == '/';
}

}  // namespace vellox::storage
