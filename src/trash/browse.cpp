#include "trash/browse.h"

#include <algorithm>
#include <optional>

#include "platform/fs.h"
#include "text/unicode.h"

namespace vellox::trash {

namespace fs = std::filesystem;

std::pair<std::uint64_t, std::uint64_t> count_tree_items(const storage::FolderNode& folder) {
  std::uint64_t folders = 1;
  std::uint64_t memos = folder.memos.size();
  for (const auto& sub : folder.folders) {
    auto [f, m] = count_tree_items(sub);
    folders += f;
    memos += m;
  }
  return {folders, memos};
}

namespace {

// One bundle as a list entry, or nothing when it does not qualify.
std::optional<TrashEntry> read_bundle(const fs::path& trash_dir, const std::string& bundle_name) {
  if (!text::is_valid_utf8(bundle_name)) return std::nullopt;
  const fs::path bundle = trash_dir / bundle_name;
  // The listing's type can be missing on some file systems; ask the entry
  // itself, without following a link.
  auto own = platform::stat_path(bundle, false);
  if (!own || own->type != platform::EntryType::Directory) return std::nullopt;

  auto info = read_restore_info(bundle);
  if (!info || info->emptied) return std::nullopt;
  auto item_name = original_item_name(info->originalPath);
  if (!item_name || info->type == BundleKind::Images) return std::nullopt;

  TrashEntry out;
  out.entry = trash_entry_text(bundle_name);
  out.type = info->type;
  out.originalPath = info->originalPath;
  out.deletedAt = info->deletedAt;

  const fs::path item = bundle / *item_name;
  auto item_stat = platform::stat_path(item, true);
  if (!item_stat) return std::nullopt;
  if (info->type == BundleKind::Memo) {
    if (item_stat->type == platform::EntryType::Directory) return std::nullopt;
    if (!storage::is_memo_file_name(*item_name)) return std::nullopt;
    out.name = item_name->substr(0, item_name->size() - 3);
    return out;
  }

  if (item_stat->type != platform::EntryType::Directory) return std::nullopt;
  out.name = *item_name;
  // A folder whose insides cannot be read is still listed, so it can be
  // restored; its counts are then 0.
  if (auto tree = storage::scan_storage(item, "", 1)) {
    out.memos = tree->memos.size();
    for (const auto& sub : tree->folders) {
      auto [f, m] = count_tree_items(sub);
      out.folders += f;
      out.memos += m;
    }
  }
  return out;
}

}  // namespace

IoResult<std::vector<TrashEntry>> list_trash_entries(const fs::path& storage_root) {
  const fs::path trash_dir = storage_root / std::string(kTrashDirName);
  std::vector<TrashEntry> entries;
  auto listing = platform::list_dir(trash_dir);
  if (!listing) {
    if (listing.error().is_not_found()) return entries;
    return err(std::move(listing).error());
  }
  for (const auto& dir_entry : *listing) {
    if (dir_entry.type == platform::EntryType::Symlink) continue;
    if (auto entry = read_bundle(trash_dir, dir_entry.name)) entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const TrashEntry& a, const TrashEntry& b) {
    if (a.deletedAt != b.deletedAt) return a.deletedAt > b.deletedAt;
    return a.entry > b.entry;
  });
  return entries;
}

Json trash_entry_to_json(const TrashEntry& entry) {
  Json out = Json::object();
  out["entry"] = entry.entry;
  out["type"] = serialize_bundle_kind(entry.type);
  out["name"] = entry.name;
  out["originalPath"] = entry.originalPath;
  out["deletedAt"] = entry.deletedAt;
  out["folders"] = entry.folders;
  out["memos"] = entry.memos;
  return out;
}

}  // namespace vellox::trash
