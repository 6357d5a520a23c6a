#pragma once
// The trash as the trash page lists it: one TrashEntry per bundle that can
// still be restored, newest deletion first. Reading only; nothing is written.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "storage/scan.h"
#include "trash/bundle.h"

namespace vellox::trash {

struct TrashEntry {
  std::string entry;  // ".trash/<bundle name>"
  BundleKind type = BundleKind::Memo;
  std::string name;          // a memo's file name without ".md", a folder's name
  std::string originalPath;  // as the record stores it
  std::string deletedAt;     // as the record stores it; empty when missing
  std::uint64_t folders = 0;  // folders at all depths inside a trashed folder
  std::uint64_t memos = 0;    // memos at all depths inside a trashed folder
  bool operator==(const TrashEntry&) const = default;
};

// The folders at and below `folder` (itself included) and the memos in them,
// as the tree scan sees them.
std::pair<std::uint64_t, std::uint64_t> count_tree_items(const storage::FolderNode& folder);

// The bundles of the storage's trash that can be restored, sorted by
// deletedAt descending, then entry descending (both bytewise). A missing
// trash folder is an empty list; only a failure to open an existing one is
// an error. Bundles that are links or not folders, have names that are not
// UTF-8, have no readable record, were emptied, hold images, or whose item
// is missing or not of the recorded kind are left out.
IoResult<std::vector<TrashEntry>> list_trash_entries(const std::filesystem::path& storage_root);

// {"entry","type","name","originalPath","deletedAt","folders","memos"}, in
// this order.
Json trash_entry_to_json(const TrashEntry& entry);

}  // namespace vellox::trash
