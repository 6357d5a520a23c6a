#pragma once
// Storage-relative paths: the text rules, the guard that keeps every resolved
// path inside the storage, and the relations between absolute folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vellox::storage {

enum class PathRelation { Same, Inside, Contains, Apart };

std::optional<std::string> normalize_relative_path(std::string_view text);
Result<std::filesystem::path, PathError> resolve_storage_path(const std::filesystem::path& root,
                                                              std::string_view relative);
Result<std::filesystem::path, PathError> path_guard(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate);
IoResult<std::filesystem::path> canonicalize_partial(const std::filesystem::path& path);
// Component-wise. Exact comparison: Linux names are case-sensitive, so this
// decides which file on disk is meant.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& base);
// Full Unicode lower-case comparison of two path texts (collision checks).
bool is_same_path(std::string_view a, std::string_view b);
AppResult<std::filesystem::path> parse_absolute_path_arg(std::string_view text);
IoResult<PathRelation> compare_path_nesting(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vellox::storage
