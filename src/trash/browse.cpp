/*
 * Reads the trash folder into a sorted list of restorable bundles, and uses that list to open a
 * trashed memo or to search the trash. Each listed name goes through read_bundle, which drops the
 * bundle at the first check it fails, so one damaged bundle does not fail the whole list.
 * read_trash_memo and a search with a non-empty needle list the trash anew, so they see only
 * bundles that would be listed at that moment. File paths are built from an entry's item, not from
 * its display name.
 */
#include "trash/browse.h"

#include <algorithm>
#include <optional>

#include "index/text_match.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "storage/connected.h"

namespace vellox::trash {

namespace fs = std::filesystem;

// Each call counts its own folder once and adds the pairs of its subfolders: a folder with 2 memos
// and one subfolder holding 3 gives {2, 5}.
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
std::optional<TrashEntry> read_bundle(platform::Under under, const fs::path& trash_dir, const std::string& bundle_name) {
  if (!is_bundle_name(bundle_name)) return std::nullopt;
  const fs::path bundle = trash_dir / bundle_name;
  // The listing's type can be missing on some file systems; ask the entry
  // itself, without following a link.
  auto own = platform::stat_path(under, bundle, false);
  if (!own || own->type != platform::EntryType::Directory) return std::nullopt;

  auto info = read_restore_info(under, bundle);
  if (!info || info->emptied) return std::nullopt;
  // The item is looked up in the bundle under the last segment of its original path, so a record
  // without a usable path leaves nothing to look for.
  auto item_name = original_item_name(info->original_path);
  if (!item_name || info->type == BundleKind::Images) return std::nullopt;

  TrashEntry out;
  out.entry = trash_entry_text(bundle_name);
  out.type = info->type;
  out.original_path = info->original_path;
  out.deleted_at = info->deleted_at;

  out.item = *item_name;
  const fs::path item = bundle / *item_name;
  // The item itself, never what a link in its place leads to: the trash
  // shows and hands back only what it holds.
  auto item_stat = platform::stat_path(under, item, false);
  if (!item_stat) return std::nullopt;
  if (info->type == BundleKind::Memo) {
    if (item_stat->type != platform::EntryType::File) return std::nullopt;
    if (!storage::is_memo_file_name(*item_name)) return std::nullopt;
    // Drops the three bytes of the ending whatever their case, so "Notes.MD" is shown as "Notes";
    // the check above is what vouches for the ending.
    out.name = item_name->substr(0, item_name->size() - 3);
    return out;
  }

  if (item_stat->type != platform::EntryType::Directory) return std::nullopt;
  out.name = *item_name;
  // A folder whose insides cannot be read is still listed, so it can be
  // restored; its counts are then 0.
  if (auto tree = storage::scan_storage(under, item, "", 1)) {
    // Counting starts at the subfolders because count_tree_items includes the folder it is given;
    // called on the tree itself it would count the trashed folder among its own contents.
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

IoResult<std::vector<TrashEntry>> list_trash_entries(platform::Under under, const fs::path& storage_root) {
  const fs::path trash_dir = storage_root / std::string(kTrashDirName);
  std::vector<TrashEntry> entries;
  auto listing = platform::list_dir(under, trash_dir);
  if (!listing) {
    if (listing.error().is_not_found()) return entries;
    return err(std::move(listing).error());
  }
  for (const auto& dir_entry : *listing) {
    if (dir_entry.type == platform::EntryType::Symlink) continue;
    if (auto entry = read_bundle(under, trash_dir, dir_entry.name)) entries.push_back(std::move(*entry));
  }
  // Times are compared as the text in the record, so an entry without one, whose text is empty,
  // sorts after all that have one.
  std::stable_sort(entries.begin(), entries.end(), [](const TrashEntry& a, const TrashEntry& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.entry > b.entry;
  });
  return entries;
}

Json trash_entry_to_json(const TrashEntry& entry) {
  Json out = Json::object();
  out["entry"] = entry.entry;
  out["type"] = serialize_bundle_kind(entry.type);
  out["name"] = entry.name;
  out["originalPath"] = entry.original_path;
  out["deletedAt"] = entry.deleted_at;
  out["folders"] = entry.folders;
  out["memos"] = entry.memos;
  return out;
}

AppResult<std::vector<std::string>> read_trash_memo(const storage::ConnectedStorage& storage, std::string_view entry) {
  // Resolving comes before listing so that a malformed entry gets its own error instead of a plain
  // not-found.
  auto bundle = VELLOX_TRY_MAP(resolve_trash_bundle(storage.folder, storage.root, entry), trash_error_to_app_error);
  auto entries = list_trash_entries(storage.folder, storage.root);
  if (!entries) return err(trash_error_to_app_error(TrashError::from_io(std::move(entries).error())));
  for (const auto& listed : *entries) {
    // A folder bundle, or an entry spelled differently from the listed text, matches nothing here
    // and ends in the not-found error below.
    if (listed.entry != entry || listed.type != BundleKind::Memo) continue;
    // The file the listing found in the bundle, under its own name: a name
    // rebuilt from the entry would miss "Notes.MD" on a case-sensitive disk.
    auto bytes = platform::read_regular_file_no_follow(storage.folder, bundle / listed.item);
    if (!bytes) return err(trash_error_to_app_error(TrashError::from_read(memo::MemoReadError{std::move(bytes).error()})));
    auto text = memo::decode_memo_text(*bytes);
    // An empty MemoReadError means that the bytes were read but could not be decoded; a failed
    // read carries its I/O error instead.
    if (!text) return err(trash_error_to_app_error(TrashError::from_read(memo::MemoReadError{std::nullopt})));
    return std::move(text->lines);
  }
  return err(trash_error_to_app_error(TrashError::not_found(std::string(entry))));
}

AppResult<std::vector<std::string>> search_trash(const storage::ConnectedStorage& storage, std::string_view query) {
  const std::string needle = index::make_needle(query);
  std::vector<std::string> found;
  if (needle.empty()) return found;
  auto listed = list_trash_entries(storage.folder, storage.root);
  if (!listed) return err(trash_error_to_app_error(TrashError::from_io(std::move(listed).error())));
  const fs::path trash_dir = trash_dir_of(storage.root);
  for (const auto& entry : *listed) {
    // Cuts the trash folder's name and the slash off the entry text, seven bytes for ".trash/", to
    // get the bundle name.
    const fs::path item = trash_dir / entry.entry.substr(kTrashDirName.size() + 1) / entry.item;
    // The name is tried first, and a match there spares reading the item's files.
    const bool match = index::folded_contains(index::fold_case_chars(entry.name), needle) ||
                       (entry.type == BundleKind::Memo ? index::memo_file_contains(storage.folder, item, needle)
                                                       : index::folder_tree_contains(storage.folder, item, needle));
    if (match) found.push_back(entry.entry);
  }
  return found;
}

}  // namespace vellox::trash
