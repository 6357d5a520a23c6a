#include "trash/restore.h"

#include <utility>

#include "memo/format.h"
#include "memo/naming.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/connected.h"
#include "storage/folder_move.h"
#include "storage/image_links.h"
#include "storage/memo_move.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "storage/scan.h"
#include "text/unicode.h"
#include "trash/empty.h"

namespace vellox::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMemoStemLimit = 251;
constexpr std::size_t kFolderNameLimit = 245;
// Tries of a free name when another program takes the picked one first.
constexpr int kNameTries = 100;

std::size_t limit_below(std::size_t limit, const fs::path& folder_text) {
  const std::size_t used = text::utf16_length(folder_text.native());
  return used >= limit ? 0 : limit - used;
}

TrashError folder_error_to_trash_error(FolderError e) {
  switch (e.kind) {
    case FolderError::Kind::Path:
      return TrashError::from_path(std::move(*e.path));
    case FolderError::Kind::Io:
      return TrashError::from_io(std::move(*e.io));
    case FolderError::Kind::DuplicateName:
      return TrashError::from_io(IoError::from_errno(EEXIST));
    default:
      return TrashError::from_io(IoError::from_kind(IoKind::Other, e.display()));
  }
}

}  // namespace

Json trash_restore_result_to_json(const TrashRestoreResult& result) {
  Json out = Json::object();
  out["type"] = serialize_bundle_kind(result.type);
  out["path"] = result.path;
  out["movedToTop"] = result.moved_to_top;
  return out;
}

Result<RestoreTarget, TrashError> find_restore_target(platform::Under under, const fs::path& root,
                                                      const OriginalPlace& place) {
  const RestoreTarget top{root, {}, false};
  const RestoreTarget moved_to_top{root, {}, true};
  if (!place.trusted) return moved_to_top;
  if (!place.parent) return top;
  auto resolved = VELLOX_TRY_MAP(storage::resolve_storage_path(root, *place.parent), TrashError::from_path);
  if (!platform::is_directory(under, resolved)) return moved_to_top;
  // A folder link may lead into ".trash" or ".assets": the item must come
  // back where the user can see it.
  auto real = real_relative_path(under, root, resolved);
  if (!real || storage::has_hidden_segment(*real)) return moved_to_top;
  return RestoreTarget{resolved, *real, false};
}

IoResult<std::vector<std::string>> list_child_names(platform::Under under, const fs::path& folder) {
  auto listed = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<std::string> names;
  for (auto& entry : listed)
    if (text::is_valid_utf8(entry.name)) names.push_back(std::move(entry.name));
  return names;
}

Result<std::string, TrashError> restore_memo_bundle(platform::Under under, const fs::path& root, std::string_view original_path,
                                                    const platform::RootFolder& bundle, const std::string& item_name,
                                                    const RestoreTarget& target, platform::FileTimeMs now) {
  const fs::path memo = bundle.path() / item_name;
  const std::string stem = item_name.substr(0, item_name.size() - 3);
  const std::size_t limit =
      limit_below(kMemoStemLimit, storage::push_relative_segments(root, target.parent));
  auto taken = VELLOX_TRY_MAP(storage::list_taken_memo_stems(under, target.folder), TrashError::from_io);

  std::string new_rel;
  fs::path new_full;
  for (int attempt = 0;; ++attempt) {
    auto picked = memo::pick_free_name(stem, taken, limit);
    if (!picked) return err(TrashError::from_path(PathError::invalid(storage::join_storage_relative(target.parent, stem))));
    new_rel = storage::join_storage_relative(target.parent, *picked + ".md");
    new_full = target.folder / (*picked + ".md");
    auto moved = platform::move_no_replace(bundle, memo, under, new_full);
    if (moved) break;
    if (moved.error().kind() != IoKind::AlreadyExists || attempt + 1 >= kNameTries)
      return err(TrashError::from_io(std::move(moved).error()));
    taken.push_back(*picked);
  }

  // From here the memo is back; what follows only mends its links.
  auto file = memo::read_memo_file(under, new_full);
  if (!file) return new_rel;
  const auto rebased = storage::rebase_image_links(original_path, new_rel, std::nullopt, file->text.lines);
  if (storage::compare_lines(rebased, file->text.lines)) return new_rel;
  const memo::CreatedStamp stamp = storage::choose_created_stamp(*file, now);
  auto saved = storage::safe_save(under, new_full, memo::render_memo_text(rebased, stamp));
  // Rebasing only follows the move: the memo should not look edited.
  if (saved && *saved == storage::SaveOutcome::Written && file->file_modified)
    (void)platform::set_modified_time(under, new_full, *file->file_modified);
  return new_rel;
}

Result<std::string, TrashError> restore_folder_bundle(platform::Under under, const fs::path& root, std::string_view original_path,
                                                      const platform::RootFolder& bundle, const std::string& item_name,
                                                      const RestoreTarget& target, platform::FileTimeMs now) {
  const fs::path folder = bundle.path() / item_name;
  auto names = VELLOX_TRY_MAP(list_child_names(under, target.folder), TrashError::from_io);
  const std::size_t limit =
      limit_below(kFolderNameLimit, storage::push_relative_segments(root, target.parent));
  auto tree = VELLOX_TRY_MAP(storage::scan_storage(bundle, folder, "", 1), TrashError::from_io);
  for (int attempt = 0;; ++attempt) {
    auto picked = memo::pick_free_name(item_name, names, limit);
    if (!picked)
      return err(TrashError::from_path(PathError::invalid(storage::join_storage_relative(target.parent, item_name))));
    auto moved = storage::move_folder_and_rebase_links(under, root, original_path, bundle, folder, target.parent,
                                                       target.folder, *picked, tree, now);
    if (moved) return std::move(moved->path);
    if (moved.error().kind != FolderError::Kind::DuplicateName || attempt + 1 >= kNameTries)
      return err(folder_error_to_trash_error(std::move(moved).error()));
    names.push_back(*picked);
  }
}

namespace {

// trash: the trash folder held (none when there is none).
Result<TrashRestoreResult, TrashError> restore_bundle(platform::Under under, const fs::path& root,
                                                      const platform::RootFolder* trash, std::string_view entry,
                                                      platform::FileTimeMs now) {
  // Every step on the bundle beneath the folder it is opened as, once.
  const HeldBundle held = VELLOX_TRY(open_trash_bundle(trash, root, entry));
  const platform::RootFolder& bundle = *held.folder;
  const auto missing = [&] { return err(TrashError::not_found(std::string(entry))); };
  auto info = read_restore_info(bundle, bundle.path());
  // Emptied bundles come back only through the processing of returned ones.
  if (!info || info->emptied || info->type == BundleKind::Images) return missing();
  auto place = original_place(info->original_path);
  if (!place) return err(TrashError::from_path(PathError::invalid(info->original_path)));
  auto target = VELLOX_TRY(find_restore_target(under, root, *place));

  auto item_stat = platform::stat_path(bundle, bundle.path() / place->name, false);
  if (!item_stat) return missing();
  const bool is_memo = info->type == BundleKind::Memo;
  if (is_memo && (item_stat->type != platform::EntryType::File || !storage::is_memo_file_name(place->name)))
    return missing();
  if (!is_memo && item_stat->type != platform::EntryType::Directory) return missing();

  // The images first: should the restore stop half-way, they are in
  // ".assets" where the memo, wherever it ends up, finds them.
  return_carried_images(bundle, under, root, place->name);
  auto restored =
      VELLOX_TRY(is_memo ? restore_memo_bundle(under, root, place->path, bundle, place->name, target, now)
                         : restore_folder_bundle(under, root, place->path, bundle, place->name, target, now));
  (void)platform::remove_file(bundle, bundle.path() / std::string(kRestoreFileName));
  (void)platform::remove_empty_dir(*trash, held.name);
  return TrashRestoreResult{info->type, std::move(restored), target.moved_to_top};
}

// A bundle not there to restore (another copy of the program took it
// meanwhile, say) is told as such: the trash's own words speak of deleting.
AppError restore_error_to_app_error(const TrashError& error) {
  if (error.kind == TrashError::Kind::NotFound)
    return AppError::of(ErrorCode::NotFound, "복원할 항목이 없습니다: " + error.text);
  return trash_error_to_app_error(error);
}

}  // namespace

AppResult<TrashRestoreResult> restore_from_trash(const storage::ConnectedStorage& storage, std::string_view entry,
                                                 index::SearchIndex& search_index, platform::FileTimeMs now) {
  // The trash held as an emptying holds it, here and in every other copy of
  // the program: what decides who has a bundle is that hold, so a bundle an
  // emptying has chosen leaves whole, and one this restore has opened is
  // not handed over without its item (an item in the system trash with
  // nothing in it).
  auto restored = [&]() -> AppResult<TrashRestoreResult> {
    TrashHold hold(storage, true);
    VELLOX_TRY(hold.taken());
    VELLOX_TRY_MAP(hold.opened(), app_error_from_io);
    return VELLOX_TRY_MAP(restore_bundle(storage.folder, storage.root, hold.trash(), entry, now),
                          restore_error_to_app_error);
  }();
  if (!restored) return err(std::move(restored).error());

  report_change_to_index(storage.folder, storage.root, search_index, index::StorageChange::Kind::Created,
                         restored->path);
  return restored;
}

}  // namespace vellox::trash
