#pragma once
// Moving one folder to a new parent and rewriting the memos inside whose
// image links change, so that links into ".assets" still reach their files
// from the new folder level. Shared by the folder move, the flattening of
// deep folders and the restoring of trashed folders.
//
// The caller has already checked names, depth and duplicates, scanned the
// folder and runs inside the own-write scope; nothing here opens one, touches
// the search index or the sticky notes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "platform/fs.h"
#include "storage/image_links.h"
#include "storage/memo_versions.h"
#include "storage/scan.h"

namespace vellox::storage {

struct FolderMoveResult {
  std::string path;                      // the folder's new storage-relative path
  std::vector<std::string> failed_memos;  // new relative paths of memos whose rewrite failed
  std::uint64_t updated_memos = 0;        // memo files that were rewritten
  MemoVersions versions;                  // of the rewritten memos, by their new paths
  bool operator==(const FolderMoveResult&) const = default;
};

// Moves source_absolute into target_absolute under `name` (never replacing an
// existing entry: AlreadyExists is DuplicateName(name), any other failure Io;
// nothing has changed then). Once the folder has moved the result is always
// a FolderMoveResult: each memo of `subtree` (scanned from the source before
// the move) whose links change is rewritten in place of the old file through
// the safe save, keeping its created stamp (or taking one from its file's
// creation time, else from `now`) and its last-write time. Memos that cannot
// be read or written go into failedMemos; undecodable ones are left alone.
Result<FolderMoveResult, FolderError> move_folder_and_rebase_links(
    platform::Under under,     const std::filesystem::path& root, std::string_view source_relative,
    const std::filesystem::path& source_absolute, std::string_view target_relative,
    const std::filesystem::path& target_absolute, std::string_view name, const StorageTree& subtree,
    platform::FileTimeMs now);
// The same for a folder that lies beneath another folder held open (`from`,
// a trash bundle): taken from there, source_absolute found beneath it; the
// memos are rewritten where they land, beneath `under`.
Result<FolderMoveResult, FolderError> move_folder_and_rebase_links(
    platform::Under under, const std::filesystem::path& root, std::string_view source_relative, platform::Under from,
    const std::filesystem::path& source_absolute, std::string_view target_relative,
    const std::filesystem::path& target_absolute, std::string_view name, const StorageTree& subtree,
    platform::FileTimeMs now);

// The memo rewriting alone, for a memo that came from old_path (where its
// links were written) to new_path (where it lies now) with folders that
// `moved` describes: rewritten as above and added to `into` (counted with
// its version when written, listed in failed_memos when it could not be read
// or written).
void rebase_moved_memo(platform::Under under, const std::filesystem::path& root, const std::string& old_path, const std::string& new_path,
                       const LinkTargetMap& moved, platform::FileTimeMs now, FolderMoveResult& into);

// {"path", "updatedMemos", "failedMemos", "versions"} in this order.
Json folder_move_result_to_json(const FolderMoveResult& result);

}  // namespace vellox::storage
