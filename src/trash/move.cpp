#include "trash/move.h"

#include <utility>

#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/connected.h"
#include "storage/memo_move.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "storage/scan.h"

namespace vellox::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoLocalTime = "삭제 시각을 현지 시각으로 바꾸지 못했습니다";

TrashError invalid_path(std::string text) { return TrashError::from_path(PathError::invalid(std::move(text))); }

// What a failed deletion leaves behind: only what it created itself. The
// bundle folder is removed only when empty, so whatever else may have got
// into it stays.
void remove_new_bundle(const platform::RootFolder& trash, const std::string& name, const platform::RootFolder& bundle) {
  (void)platform::remove_file(bundle, bundle.path() / std::string(kRestoreFileName));
  (void)platform::remove_empty_dir(trash, name);
}

Result<TrashMoveResult, TrashError> move_into_new_bundle(platform::Under under, const fs::path& root, std::string_view path,
                                                         platform::FileTimeMs now) {
  auto normalized = storage::normalize_relative_path(path);
  if (!normalized) return err(invalid_path(std::string(path)));
  // ".trash", ".assets", the marker and every other dot name stay out of reach.
  if (storage::has_hidden_segment(*normalized)) return err(invalid_path(*normalized));
  auto resolved = VELLOX_TRY_MAP(storage::resolve_storage_path(root, *normalized), TrashError::from_path);

  // A link is not the item it leads to: deleting it would move someone
  // else's file or folder into this bundle.
  auto own = platform::stat_path(under, storage::push_relative_segments(root, *normalized), false);
  if (!own || own->type == platform::EntryType::Symlink) return err(TrashError::not_found(*normalized));
  // The record keeps where the item really lay, so that it returns there.
  auto real = real_relative_path(under, root, resolved);
  if (!real || real->empty()) return err(TrashError::not_found(*normalized));
  if (storage::has_hidden_segment(*real)) return err(invalid_path(*normalized));
  const std::string original = *real;
  const std::string name(storage::path_name(original));

  BundleKind kind = BundleKind::Memo;
  std::string item_part;
  if (own->type == platform::EntryType::File) {
    if (!storage::is_memo_file_name(name)) return err(invalid_path(*normalized));
    item_part = name.substr(0, name.size() - 3);
  } else if (own->type == platform::EntryType::Directory) {
    kind = BundleKind::Folder;
    item_part = name;
  } else {
    return err(TrashError::not_found(*normalized));
  }

  auto local = platform::to_local_time(now);
  if (!local) return err(TrashError::from_io(IoError::from_kind(IoKind::Other, std::string(kNoLocalTime))));

  const fs::path trash_dir = trash_dir_of(root);
  VELLOX_TRY_MAP(create_hidden_dir(under, trash_dir), TrashError::from_io);
  const std::size_t budget = bundle_name_budget(under, trash_dir, name, resolved);
  const std::string bundle_name = make_bundle_name(format_bundle_stamp(*local) + "_", item_part, budget);
  // The new bundle is made in the trash folder opened once, and its record
  // and the item go beneath the folder it is opened as: a link another
  // program puts under its name meanwhile leads them nowhere.
  auto trash = VELLOX_TRY_MAP(platform::RootFolder::open(under, trash_dir), TrashError::from_io);
  auto made = VELLOX_TRY_MAP(create_bundle_dir(*trash, fs::path(), bundle_name), TrashError::from_io);
  auto opened = open_bundle(*trash, made.name);
  if (!opened) {
    (void)platform::remove_empty_dir(*trash, made.name);
    return err(TrashError::from_io(std::move(opened).error()));
  }
  const platform::RootFolder& bundle = **opened;

  RestoreInfo info;
  info.type = kind;
  info.original_path = original;
  info.deleted_at = format_local_timestamp(*local);
  info.emptied = false;
  // The record first: an item never lies in a bundle that cannot say where
  // it came from.
  auto done = write_restore_info(bundle, bundle.path(), serialize_restore_info(info));
  if (done) done = move_item_into_bundle(under, resolved, bundle, name);
  if (!done) {
    remove_new_bundle(*trash, made.name, bundle);
    return err(TrashError::from_io(std::move(done).error()));
  }
  return TrashMoveResult{kind, original, trash_entry_text(made.name)};
}

}  // namespace

Json trash_move_result_to_json(const TrashMoveResult& result) {
  Json out = Json::object();
  out["type"] = serialize_bundle_kind(result.type);
  out["originalPath"] = result.original_path;
  out["entry"] = result.entry;
  return out;
}

IoResult<void> move_item_into_bundle(platform::Under under, const fs::path& item, const platform::RootFolder& bundle,
                                     std::string_view item_name) {
  return platform::move_no_replace(under, item, bundle, bundle.path() / std::string(item_name));
}

AppResult<TrashMoveResult> move_to_trash(const storage::ConnectedStorage& storage, std::string_view path,
                                         index::SearchIndex& search_index, platform::FileTimeMs now) {
  auto moved = VELLOX_TRY_MAP(move_into_new_bundle(storage.folder, storage.root, path, now), trash_error_to_app_error);

  report_change_to_index(storage.folder, storage.root, search_index, index::StorageChange::Kind::Removed, moved.original_path);
  return moved;
}

}  // namespace vellox::trash
