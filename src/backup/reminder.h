#pragma once
// When to remind the user to back up: the days since the newest backup (or
// the last postponement), and whether anything changed after it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "storage/connected.h"

namespace vellox::backup {

// Days since 1970-01-01 of "Y-M-D" (three decimal integers, an optional
// leading "+", month and day not range-checked); none for anything else,
// and for dates so far out that the day count would not fit.
std::optional<std::int64_t> parse_date_days(std::string_view text);

// The local date YYYY-MM-DD of an instant (nanoseconds since the Unix
// epoch); IO "오늘 날짜를 알 수 없습니다" when it has none.
AppResult<std::string> format_local_date(std::int64_t unix_ns);

struct BackupDue {
  bool ask = false;
  std::uint32_t days = 0;
  std::optional<std::string> last_backup;  // YYYY-MM-DD
};

// The blocking part of backup_check for the storage the caller hands over,
// at the instant now. The storage is read beneath its open root folder.
AppResult<BackupDue> check_backup_due(const std::filesystem::path& app_data, const storage::ConnectedStorage& storage,
                                      std::int64_t now_ns);

AppResult<void> save_backup_postponed(const std::filesystem::path& app_data, const std::string& storage_id,
                                      const std::string& date);

}  // namespace vellox::backup
