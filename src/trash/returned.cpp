#include "trash/returned.h"

#include <optional>
#include <utility>

#include "events/events.h"
#include "platform/fs.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "storage/scan.h"
#include "storage/write_gate.h"
#include "text/unicode.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/restore.h"
#include "watcher/own_writes.h"

namespace vellox::trash {

namespace fs = std::filesystem;

namespace {

// The folders from root down to folder, made one level at a time where
// missing; root itself never is: it may have been moved away meanwhile, and
// a storage folder made again at the old place would be a storage of
// nothing.
bool make_folders_below(platform::Under under, const fs::path& root, const fs::path& folder) {
  auto inside = [&](const fs::path& base) {
    const fs::path rel = folder.lexically_relative(base);
    return rel.empty() || *rel.begin() == ".." ? std::nullopt : std::optional<fs::path>(rel);
  };
  // The folder comes with the root's links resolved: below a root, where
  // the open root folder lies now.
  fs::path at = root;
  auto rel = inside(at);
  if (!rel) {
    std::optional<fs::path> real_root;
    if (under.root()) {
      real_root = under.root()->real_path();
    } else if (auto canonical = platform::canonical(root)) {
      real_root = std::move(*canonical);
    }
    if (!real_root) return false;
    at = *real_root;
    rel = inside(at);
    if (!rel) return false;
  }
  for (const auto& part : *rel) {
    at /= part;
    if (!create_hidden_dir(under, at)) return false;
  }
  return true;
}

// Where a returned item goes: always its old folder, made again when it is
// gone. A record that names no trustworthy place keeps its bundle waiting.
std::optional<RestoreTarget> returned_target(platform::Under under, const fs::path& root, const OriginalPlace& place) {
  if (!place.trusted) return std::nullopt;
  if (!place.parent) return RestoreTarget{root, {}, false};
  auto resolved = storage::resolve_storage_path(root, *place.parent);
  if (!resolved || !make_folders_below(under, root, *resolved)) return std::nullopt;
  auto real = real_relative_path(under, root, *resolved);
  if (!real || storage::has_hidden_segment(*real)) return std::nullopt;
  return RestoreTarget{*resolved, *real, false};
}

// The item of the bundle held open (named `name` in the trash folder held)
// back into the storage; everything of the bundle is reached beneath it.
std::optional<ReturnedItem> take_back_item(platform::Under under, const fs::path& root, const platform::RootFolder& trash,
                                           const std::string& name, const platform::RootFolder& bundle,
                                           const RestoreInfo& info, platform::FileTimeMs now) {
  auto place = original_place(info.original_path);
  if (!place || !place->trusted) return std::nullopt;
  auto item_stat = platform::stat_path(bundle, bundle.path() / place->name, false);
  if (!item_stat) return std::nullopt;
  const bool is_memo = info.type == BundleKind::Memo;
  if (is_memo && (item_stat->type != platform::EntryType::File || !storage::is_memo_file_name(place->name)))
    return std::nullopt;
  if (!is_memo && item_stat->type != platform::EntryType::Directory) return std::nullopt;

  return_carried_images(bundle, under, root, place->name);
  auto target = returned_target(under, root, *place);
  if (!target) return std::nullopt;
  auto restored = is_memo ? restore_memo_bundle(under, root, place->path, bundle, place->name, *target, now)
                          : restore_folder_bundle(under, root, place->path, bundle, place->name, *target, now);
  if (!restored) return std::nullopt;
  (void)remove_returned_bundle(trash, name, bundle);
  return ReturnedItem{info.type, std::move(restored).value()};
}

}  // namespace

Json serialize_returned_bundles(const ReturnedBundles& result) {
  std::vector<events::ReturnedItem> items;
  items.reserve(result.items.size());
  for (const auto& item : result.items) items.push_back({serialize_bundle_kind(item.type), item.path});
  return events::trash_returned_payload(items, result.images);
}

std::optional<Json> returned_bundles_notice(platform::Under under, const fs::path& storage_root,
                                            index::SearchIndex& search_index) {
  // While a restore or a move rewrites the storage nothing is taken back;
  // the bundles wait for the next change or the next opening.
  auto pass = storage::enter_storage_write();
  if (!pass) return std::nullopt;
  // Run by the watch, not by a command: the scope is its own. The open
  // root's real path is known; nothing is looked up by the path's text.
  std::optional<watcher::OwnWriteScope> own;
  if (under.root())
    own.emplace(storage_root, under.root()->real_path());
  else
    own.emplace(storage_root);
  const ReturnedBundles result = restore_returned_bundles(under, storage_root, search_index);
  if (result.items.empty() && result.images == 0) return std::nullopt;
  return serialize_returned_bundles(result);
}

std::vector<std::string> list_bundle_dirs(platform::Under under, const fs::path& trash_dir) {
  std::vector<std::string> names;
  auto listed = platform::list_dir(under, trash_dir);
  if (!listed) return names;
  for (auto& entry : *listed)
    if (entry.type == platform::EntryType::Directory && is_bundle_name(entry.name))
      names.push_back(std::move(entry.name));
  return names;  // list_dir sorts by bytes
}

IoResult<void> remove_returned_bundle(const platform::RootFolder& trash, const std::string& name,
                                      const platform::RootFolder& bundle) {
  (void)platform::remove_file(bundle, bundle.path() / std::string(kRestoreFileName));
  (void)platform::remove_empty_dir(bundle, bundle.path() / std::string(kCarriedImagesDir));
  // By its name in the trash folder: only an empty folder goes, and nothing
  // outside the trash is reached from there.
  return platform::remove_empty_dir(trash, name);
}

ReturnedBundles restore_returned_bundles(platform::Under under, const fs::path& root,
                                         index::SearchIndex& search_index) {
  return restore_returned_bundles(under, root, search_index, platform::now_ms());
}

ReturnedBundles restore_returned_bundles(platform::Under under, const fs::path& root,
                                         index::SearchIndex& search_index, platform::FileTimeMs now) {
  // While other long work runs on the storage (another copy of the program
  // empties this trash: a bundle it has marked and not yet handed over
  // reads as returned), nothing is taken back until the next change or the
  // next opening. Only a look: the watch's thread and the start never wait.
  TrashHold hold(under, root, false);
  ReturnedBundles result;
  if (!hold.held() || !hold.trash()) return result;
  const platform::RootFolder& trash = *hold.trash();
  for (const auto& name : list_bundle_dirs(trash, trash.path())) {
    // Each bundle opened once (open_bundle) and worked on beneath it.
    auto opened = open_bundle(trash, name);
    if (!opened) continue;
    const platform::RootFolder& bundle = **opened;
    auto info = read_restore_info(bundle, bundle.path());
    if (!info || !info->emptied) continue;
    if (info->type == BundleKind::Images) {
      result.images += move_images_to_assets(bundle, fs::path(), under, root, kRestoreFileName);
      (void)remove_returned_bundle(trash, name, bundle);
      continue;
    }
    if (auto item = take_back_item(under, root, trash, name, bundle, *info, now))
      result.items.push_back(std::move(*item));
  }
  if (result.items.empty()) return result;

  index::ChangeBatch batch;
  for (const auto& item : result.items) {
    batch.changes.push_back({index::StorageChange::Kind::Created, item.path, {}, {}});
  }
  index::update_index_with_changes(search_index, under, root, batch);
  return result;
}

}  // namespace vellox::trash
