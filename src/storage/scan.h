#pragma once
// The scanned tree of a storage: the folders and memos the user is meant to
// see, with the memos' dates. Everything that needs the visible contents of a
// storage (the sidebar tree, depth checks, renaming after titles, the index
// build, restoring trashed folders) reads it through scan_storage, so what
// counts as "visible" is decided here and nowhere else.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "platform/fs.h"

namespace vellox::storage {

struct MemoNode {
  std::string stem;                    // file name without its ".md" (any letter case)
  std::string path;                    // relative to the scanned folder, '/' separators, with extension
  std::optional<std::string> created;  // YYYY-MM-DD HH:MM, local time
  std::optional<platform::FileTimeMs> modified;  // last write, ms since the Unix epoch
  std::optional<std::uint64_t> size;             // bytes, read with the time
};

struct FolderNode {
  std::string name;
  std::string path;  // relative to the scanned folder, '/' separators
  std::vector<FolderNode> folders;
  std::vector<MemoNode> memos;
  std::uint32_t depth = 1;  // 1 directly inside the scanned folder
  bool too_deep = false;     // depth 4 or more: deeper than a storage allows
};

struct StorageTree {
  std::vector<FolderNode> folders;
  std::vector<MemoNode> memos;
  // Folders below the scanned one that could not be listed (a path too long
  // for the system, no permission), by their paths: they and what lies
  // inside are missing from the tree.
  std::vector<std::string> unlisted;
};

// The deepest level a storage allows; folders below it are flagged tooDeep.
inline constexpr std::uint32_t kMaxFolderDepth = 3;

// Lists `folder` (absolute) whose storage-relative path is `relative` (empty
// for the root); folders found directly in it get `depth`. Only the listing
// of `folder` itself can fail; entries and sub-folders that cannot be read
// are left out silently. Hidden (dot) names, symbolic links, names that are
// not valid UTF-8 and anything but regular files and folders never appear.
// Descends without a depth limit. Folders and slices of large folders are
// read side by side on a few threads; the tree is the same as one thread
// would build.
IoResult<StorageTree> scan_storage(platform::Under under, const std::filesystem::path& folder, std::string_view relative,
                                   std::uint32_t depth);
// The same on at most max_threads threads, the caller's included (1: the
// calling thread alone).
IoResult<StorageTree> scan_storage(platform::Under under, const std::filesystem::path& folder, std::string_view relative,
                                   std::uint32_t depth, std::size_t max_threads);

// A name that the tree counts as a memo: at least 4 bytes, ending in ".md"
// in any letter case.
bool is_memo_file_name(std::string_view name);
// A system trash folder that a storage at the top of a volume may hold
// (".Trash", ".Trash-<uid>"): what lies there is no memo of the storage.
bool is_volume_trash_name(std::string_view name);

// The order of folders (by name) and memos (by stem): full Unicode lower case
// compared bytewise, then the original bytes. "apple" < "Banana" < "cherry",
// "Note" < "note".
bool tree_name_less(std::string_view a, std::string_view b);

// All memos: the tree's own first, then each folder's memos followed by
// those of its sub-folders, depth first.
std::vector<const MemoNode*> collect_tree_memos(const StorageTree& tree);

// Calls fn(MemoNode&) on every memo, in the order of collect_tree_memos.
template <class F>
void for_each_tree_memo(std::vector<FolderNode>& folders, std::vector<MemoNode>& memos, F&& fn) {
  for (auto& m : memos) fn(m);
  for (auto& f : folders) for_each_tree_memo(f.folders, f.memos, fn);
}
template <class F>
void for_each_tree_memo(StorageTree& tree, F&& fn) {
  for_each_tree_memo(tree.folders, tree.memos, fn);
}

// The JSON form of a tree:
//   {"folders": [{"name","path","depth","tooDeep","folders","memos"}...],
//    "memos":   [{"stem","path","created","modifiedMs"}...]}
// modifiedMs is null when the time is missing or before 1970.
void serialize_folder_nodes(Json& out, const std::vector<FolderNode>& folders);
void serialize_memo_nodes(Json& out, const std::vector<MemoNode>& memos);
Json storage_tree_to_json(const StorageTree& tree);

}  // namespace vellox::storage
