#pragma once
// The writes that never leave a file half written.
#include <filesystem>
#include <string_view>

#include "error.h"

namespace vellox::storage {

enum class SaveOutcome { Written, Unchanged };

// Own JSON files: "<path>.tmp" then a rename over the target.
IoResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Memo files: "<path>.tmp", replaced in one step, the old content kept in
// "<path>.bak" until the new one is in place.
IoResult<SaveOutcome> safe_save(const std::filesystem::path& path, std::string_view bytes);
// The storage marker.
IoResult<void> replace_file_via_tmp(const std::filesystem::path& path, std::string_view bytes);
// Rename or move; never replaces an existing target, never copies across devices.
IoResult<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to);
// No hidden attribute here (dot names hide); reports a missing path.
IoResult<void> set_hidden_attribute(const std::filesystem::path& path);

}  // namespace vellox::storage
