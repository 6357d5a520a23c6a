#include "backup/flags.h"

#include "platform/dirs.h"

namespace vellox::backup {

std::atomic<bool> BACKUP_RUNNING{false};
std::atomic<bool> BACKUP_CANCEL{false};

std::optional<std::filesystem::path> default_backup_dir() {
  auto documents = platform::documents_dir();
  if (!documents || documents->empty()) return std::nullopt;
  return *documents / "Vellox 백업";
}

}  // namespace vellox::backup
