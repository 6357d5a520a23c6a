#include "backup/flags.h"

#include "platform/dirs.h"

namespace vellox::backup {

std::atomic<bool> BACKUP_RUNNING{false};
std::atomic<bool> BACKUP_CANCEL{false};

LongOperationClaim::~LongOperationClaim() {
  if (held_) BACKUP_RUNNING.store(false, std::memory_order_release);
}

AppResult<LongOperationClaim> claim_long_operation() {
  bool expected = false;
  if (!BACKUP_RUNNING.compare_exchange_strong(expected, true))
    return err(AppError::of(ErrorCode::Io, "이미 백업 중"));
  return LongOperationClaim();
}

std::optional<std::filesystem::path> default_backup_dir() {
  auto documents = platform::documents_dir();
  if (!documents || documents->empty()) return std::nullopt;
  return *documents / "Vellox 백업";
}

}  // namespace vellox::backup
