#pragma once
// The writes that never leave a file half written.
//
// The three writers put the new bytes into "<path>.tmp" (created exclusively,
// never through a link; a stale one is removed first), fsync it and rename it
// over the target in one step, then fsync the folder. A replaced file keeps
// its permission bits. Writers of one path take turns process-wide, since they
// share the temporary name. A failure leaves the old file whole and removes
// the temporary file; only a crash between the fsync and the rename leaves a
// complete "<path>.tmp" beside the old file.
#include <filesystem>
#include <string_view>

#include "error.h"

namespace vellox::storage {

enum class SaveOutcome { Written, Unchanged };

// Own JSON files. Creates the parent folder and its missing ancestors.
IoResult<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);
// Memo files. Identical bytes: Unchanged, nothing touched. The parent folder
// must exist (a memo whose folder is gone is not brought back). A new file
// never replaces one that appeared meanwhile (AlreadyExists).
IoResult<SaveOutcome> safe_save(const std::filesystem::path& path, std::string_view bytes);
// The storage marker; the target is never missing, not even for a moment.
IoResult<void> replace_file_via_tmp(const std::filesystem::path& path, std::string_view bytes);
// Rename or move; never replaces an existing target, never copies across devices.
IoResult<void> move_path(const std::filesystem::path& from, const std::filesystem::path& to);
// No hidden attribute here (dot names hide); reports a missing path.
IoResult<void> set_hidden_attribute(const std::filesystem::path& path);

// A path without a parent folder (empty, "/", a bare name) fails in all three
// writers with InvalidInput "상위 폴더가 없는 경로".

}  // namespace vellox::storage
