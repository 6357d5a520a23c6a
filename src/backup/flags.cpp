/*
 * Guards long file operations with one atomic flag, taken by compare-and-exchange and released by
 * the claim's destructor. Once claimed, the storage is compared with a configuration the caller
 * passes in.
 */
#include "backup/flags.h"

#include "platform/dirs.h"
#include "platform/root_folder.h"

namespace vellox::backup {

std::atomic<bool> BACKUP_RUNNING{false};
std::atomic<bool> BACKUP_CANCEL{false};

LongOperationClaim::~LongOperationClaim() {
  // A moved-from claim has held_ false, so returning the claim by value does not clear the flag
  // early.
  if (held_) BACKUP_RUNNING.store(false, std::memory_order_release);
}

AppResult<LongOperationClaim> claim_long_operation() {
  bool expected = false;
  if (!BACKUP_RUNNING.compare_exchange_strong(expected, true))
    return err(AppError::of(ErrorCode::Io, "이미 백업 중"));
  return LongOperationClaim();
}

AppResult<void> check_still_connected(const storage::AppConfig& config, const storage::ConnectedStorage& storage) {
  const auto& current = config.current_storage;
  const auto id = current ? storage::find_recent_storage_id(config.recent_storages, *current) : std::nullopt;
  // Matching path and id are not enough: the path must also still name the folder that was opened,
  // or a replaced folder would pass.
  if (current && *current == storage.root && id && *id == storage.id && storage.folder &&
      platform::names_root_folder(storage.root, *storage.folder))
    return {};
  return err(AppError{ErrorCode::StorageMissing, "저장 폴더를 찾을 수 없습니다",
                      "작업을 시작하는 사이 연결된 저장소가 바뀌었습니다: " + sanitize_utf8(storage.root.native())});
}

std::optional<std::filesystem::path> default_backup_dir() {
  auto documents = platform::documents_dir();
  if (!documents || documents->empty()) return std::nullopt;
  return *documents / "Vellox 백업";
}

}  // namespace vellox::backup
