#pragma once
// The trash as the trash page lists it: one TrashEntry per bundle that can
// still be restored, newest deletion first. Reading only; nothing is written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "storage/connected.h"
#include "storage/scan.h"
#include "trash/bundle.h"

namespace vellox::trash {

struct TrashEntry {
  std::string entry;  // ".trash/<bundle name>"
  BundleKind type = BundleKind::Memo;
  std::string name;          // a memo's file name without ".md", a folder's name
  std::string original_path;  // as the record stores it
  std::string deleted_at;     // as the record stores it; empty when missing
  std::uint64_t folders = 0;  // folders at all depths inside a trashed folder
  std::uint64_t memos = 0;    // memos at all depths inside a trashed folder
  // The item's own name inside the bundle, exactly as it lies there ("Notes.MD").
  std::string item;
  bool operator==(const TrashEntry&) const = default;
};

// The folders at and below `folder` (itself included) and the memos in them,
// as the tree scan sees them.
std::pair<std::uint64_t, std::uint64_t> count_tree_items(const storage::FolderNode& folder);

// The bundles of the storage's trash that can be restored, sorted by
// deletedAt descending, then entry descending (both bytewise). A missing
// trash folder is an empty list; only a failure to open an existing one is
// an error. Bundles that are links or not folders, have names that are no
// bundle's (is_bundle_name), have no readable record, were emptied, hold
// images, or whose item is missing, not of the recorded kind or a symbolic
// link are left out.
IoResult<std::vector<TrashEntry>> list_trash_entries(platform::Under under, const std::filesystem::path& storage_root);

// {"entry","type","name","originalPath","deletedAt","folders","memos"}, in
// this order.
Json trash_entry_to_json(const TrashEntry& entry);

// The lines of the memo in the listed memo bundle whose entry text is exactly
// `entry` (read from the file the bundle holds, never through a link).
AppResult<std::vector<std::string>> read_trash_memo(const storage::ConnectedStorage& storage, std::string_view entry);

// The entries of the listed bundles, in list order, whose name, memo text,
// or (for a folder) names and memo texts inside contain the query, folded;
// an empty query (after trimming) finds nothing and reads nothing.
AppResult<std::vector<std::string>> search_trash(const storage::ConnectedStorage& storage, std::string_view query);

}  // namespace vellox::trash
