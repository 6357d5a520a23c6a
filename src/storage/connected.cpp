#include "storage/connected.h"

#include "platform/fs.h"
#include "storage/config.h"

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
  if (!platform::is_directory(*current)) return err(storage_missing(sanitize_utf8(current->native())));
  auto id = find_recent_storage_id(config.recent_storages, *current);
  if (!id) return err(storage_missing("저장소 고유번호가 없습니다"));
  return ConnectedStorage{*current, std::move(*id)};
}

}  // namespace vellox::storage
