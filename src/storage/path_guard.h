#pragma once
// Storage-relative paths: the text rules, the guard that keeps every resolved
// path inside the storage, and the relations between absolute folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "storage/storage_path.h"

namespace vellox::storage {

enum class PathRelation { Same, Inside, Contains, Apart };

// StoragePath::parse as a text (nothing when refused).
std::optional<std::string> normalize_relative_path(std::string_view text);
// Absolute, without ".", ".." or empty components and without a trailing
// separator: the text is the path the kernel walks, name by name.
bool is_plain_absolute(std::string_view path);
// The text without its leading and trailing "/".
std::string trim_slashes(std::string_view text);
// The text rules of StoragePath::parse, then the guard.
Result<std::filesystem::path, PathError> resolve_storage_path(const std::filesystem::path& root,
                                                              std::string_view relative);
// The guard alone; the root path is the root's real path.
Result<std::filesystem::path, PathError> resolve_storage_path(const std::filesystem::path& root,
                                                              const StoragePath& relative);
Result<std::filesystem::path, PathError> path_guard(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate);
// Absolute (from the current folder), "." and ".." resolved on the text,
// then the existing part made real (realpath) and the missing names appended
// unchanged. A link whose target does not exist yet is followed, so the
// result names where a write through it would land.
IoResult<std::filesystem::path> canonicalize_partial(const std::filesystem::path& path);
// The same; whole_path_exists tells whether the path itself exists (no name
// had to be appended and no dangling link was followed).
IoResult<std::filesystem::path> canonicalize_partial(const std::filesystem::path& path, bool* whole_path_exists);
// Component-wise. Exact comparison: Linux names are case-sensitive, so this
// decides which file on disk is meant.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& base);
// A command's absolute path argument; anything else is INVALID_INPUT
// "절대 경로가 아닙니다: {}".
AppResult<std::filesystem::path> parse_absolute_path_arg(std::string_view text);
IoResult<PathRelation> compare_path_nesting(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vellox::storage
