#pragma once
// The folders of a storage: creating, renaming and moving one folder, finding
// the folders that lie deeper than a storage allows and bringing them up.
//
// Every storage-relative path is normalised before any rule looks at it, so
// "a\b\c" counts three levels and "a\.x" is a hidden segment; the paths in
// results name the folder actually written. Names are compared without
// regard to letter case when they might collide (so a storage stays valid
// when copied to a case-insensitive system); which folder on disk is meant is
// decided exactly.
//
// The operations here work on a storage root; the commands around them
// (commands/folder.h) find the connected storage and hold the own-write
// guard.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "platform/fs.h"
#include "storage/folder_move.h"
#include "storage/scan.h"
#include "storage/storage_path.h"

namespace vellox::storage {

// --- rules ---

// The lower-case forms of the names of every entry of the folder (files and
// folders, dot names included); names that are not valid UTF-8 are left out.
IoResult<std::unordered_set<std::string>> list_lowercase_names(platform::Under under, const std::filesystem::path& folder);
// Outer '/' ignored; 0 for the empty text, else the number of '/' plus one.
std::uint32_t count_path_components(std::string_view path);
// The most UTF-16 units a new folder name in this parent may have: the memo
// stem budget of the parent's full path (root plus the parent's segments)
// less 6, not below 0.
std::size_t folder_name_budget(const std::filesystem::path& root, std::string_view parent_relative);
// scan_storage of one folder, paths relative to it, depth 1.
IoResult<StorageTree> scan_folder_subtree(platform::Under under, const std::filesystem::path& folder);
// Folder levels below the scanned folder; none for an empty list.
std::optional<std::uint32_t> subtree_depth(const std::vector<FolderNode>& folders);
// The folder's path when it is too deep, then the same for its sub-folders.
void collect_too_deep_folders(const FolderNode& folder, std::vector<std::string>& out);
// Folders of depth exactly 4, not looking below them.
void collect_first_too_deep_folders(const std::vector<FolderNode>& folders, std::vector<std::string>& out);

// --- operations (the caller runs inside the own-write scope) ---

// The new folder's relative path.
Result<std::string, FolderError> create_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& parent,
                                                  std::string_view name);
// The folder's relative path afterwards (unchanged when the name is the same).
Result<std::string, FolderError> rename_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& path,
                                                  std::string_view new_name);
// target: the new parent as a command names a folder (StoragePath::
// parse_folder), empty for the storage root. now: the fallback created stamp
// of rewritten memos.
Result<FolderMoveResult, FolderError> move_folder_at(platform::Under under, const std::filesystem::path& root, const StoragePath& path,
                                                     std::string_view target, platform::FileTimeMs now);
// Every folder of level 4 or deeper, a folder before its sub-folders.
IoResult<std::vector<std::string>> find_deep_folders_at(platform::Under under, const std::filesystem::path& root);

struct FlattenMove {
  std::string from;
  std::string to;
  bool operator==(const FlattenMove&) const = default;
};

struct FlattenReport {
  std::vector<FlattenMove> moved;
  std::uint64_t updated_memos = 0;
  std::vector<std::string> failed_memos;
  std::vector<std::string> failed_folders;
  // Of the memos rewritten, by the paths they have at the end.
  MemoVersions versions;
  bool operator==(const FlattenReport&) const = default;
};

// Raises every folder below level 3 into level 3: each folder of level 4
// moves next to its parent under a free name, after which its sub-folders
// are on level 4 in turn. The moves, their order and the names are those of
// passes that each move every level-4 folder of the storage as a scan lists
// them; the cost grows with the folders moved, not with depth times folders.
// Each memo that came up is rewritten once and counts once. Only a failed
// scan of the storage fails the whole call (moves made so far stay made); a
// folder that cannot be moved is reported, not tried again, and keeps what
// lies below it.
IoResult<FlattenReport> flatten_deep_folders_at(platform::Under under, const std::filesystem::path& root, platform::FileTimeMs now);

// {"moved": [{"from", "to"}], "updatedMemos", "failedMemos", "failedFolders",
// "versions"}.
Json flatten_report_to_json(const FlattenReport& report);

}  // namespace vellox::storage
