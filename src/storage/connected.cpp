#include "storage/connected.h"

#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"

namespace vellox::storage {

namespace {

AppError storage_missing(std::string detail) {
  return AppError{ErrorCode::StorageMissing, "저장 폴더를 찾을 수 없습니다", std::move(detail)};
}

}  // namespace

AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir) {
  // Read afresh every time: an opening in another command is seen at once.
  return connected_storage_in(load_config(app_data_dir).config);
}

AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config) {
  const auto& current = config.current_storage;
  if (!current) return err(storage_missing("연결된 저장소가 없습니다"));
  auto id = find_recent_storage_id(config.recent_storages, *current);
  if (!id) return err(storage_missing("저장소 고유번호가 없습니다"));
  // The folder already open serves as long as the path still leads to it;
  // its marker was read when it was opened.
  auto folder = platform::anchored_root();
  if (!folder || folder->path() != current->native() || !platform::names_root_folder(*current, *folder)) {
    auto opened = platform::RootFolder::open(*current);
    if (!opened) return err(storage_missing(sanitize_utf8(current->native())));
    auto marker = (*opened)->read_entry(kStorageMarkerName);
    auto parsed = marker ? parse_storage_marker(*marker) : std::nullopt;
    // Another storage's folder is not this one. A folder without a marker
    // is not either when the same path led to the storage's own folder
    // until now and that folder is still where it was (its link
    // re-pointed, another folder put beside it in its place); a storage
    // that merely lost its marker, or was removed and made anew, is still
    // connected, and the commands that need the marker say that it is
    // missing.
    const bool path_moved_on = folder && folder->path() == current->native() &&
                               platform::names_root_folder(folder->real_path(), *folder);
    if ((parsed && parsed->storage_id != *id) || (!parsed && path_moved_on))
      return err(storage_missing("저장소 표식이 없는 폴더: " + sanitize_utf8(current->native())));
    folder = std::move(*opened);
    platform::anchor_paths_below(folder);
  }
  return ConnectedStorage{*current, std::move(*id), std::move(folder)};
}

void resolve_folder_afresh(const std::filesystem::path& path) {
  auto folder = platform::anchored_root();
  if (!folder) return;
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != folder->path() && text != folder->real_path()) return;
  if (platform::names_root_folder(path, *folder)) return;
  // Nothing at the path: the old folder stays, and the calls below it fail.
  if (auto opened = platform::RootFolder::open(path)) platform::anchor_paths_below(std::move(*opened));
}

}  // namespace vellox::storage
