/*
 * Decides whether the user should be asked to back up a storage, working in local calendar days
 * rather than elapsed hours. Instants are turned into YYYY-MM-DD text, and that text, like the
 * postponement date kept in the app config, is parsed into day numbers that can be subtracted. The
 * count runs from the later of the newest backup and the last postponement. Only once the interval
 * has passed is the storage tree walked for something newer than that backup. A storage with
 * neither date gets today's stored as its starting point, so a check can write to the config.
 */
#include "backup/reminder.h"

#include <charconv>
#include <cstdio>
#include <vector>

#include "backup/archive.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/marker.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

// std::from_chars takes no leading "+", so one is stripped here and a second is refused. The whole
// text must be consumed: "12x" and values beyond 64 bits give none.
std::optional<std::int64_t> parse_part(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using Wide = __int128;

// Division rounding down, where C++ rounds toward zero. January of year 0 gives y = -1: the era
// must be -1, not 0, for yoe to stay within 0..399.
Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Wide euclid_mod(Wide a, Wide b) {
  Wide r = a % b;
  return r < 0 ? r + b : r;
}

bool fits_i64(Wide v) { return v >= INT64_MIN && v <= INT64_MAX; }

}  // namespace

std::optional<std::int64_t> parse_date_days(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // An empty part still counts as a part, so "2024-01-" gets past this check and fails in
  // parse_part, while a leading dash makes four parts and fails here.
  if (parts.size() != 3) return std::nullopt;
  auto year = parse_part(parts[0]);
  auto month = parse_part(parts[1]);
  auto day = parse_part(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // In 128 bits nothing below can overflow for 64-bit inputs; only the
  // result may not fit.
  const Wide y = static_cast<Wide>(*year) - (*month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day last, and grouped into 400-year eras of
  // 146097 days. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 307, doe = 135081, and 584388
  // + 135081 - 719469 = 0.
  const Wide era = floor_div(y, 400);
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * euclid_mod(static_cast<Wide>(*month) + 9, 12) + 2) / 5 + *day;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const Wide days = era * 146097 + doe - 719469;
  if (!fits_i64(days)) return std::nullopt;
  return static_cast<std::int64_t>(days);
}

AppResult<std::string> format_local_date(std::int64_t unix_ns) {
  const std::int64_t ms = unix_ns / 1000000 - (unix_ns % 1000000 < 0 ? 1 : 0);
  auto local = unix_ns < 0 ? std::nullopt : platform::to_local_time(ms);
  if (!local) return err(AppError::of(ErrorCode::Io, "오늘 날짜를 알 수 없습니다"));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local->year, local->month, local->day);
  return std::string(buf);
}

// Keeps one date per storage id, replacing the earlier one. The text is not validated here;
// check_backup_due ignores a date it cannot parse.
AppResult<void> save_backup_postponed(const fs::path& app_data, const std::string& storage_id,
                                      const std::string& date) {
  auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& config) {
    config.backup_postponed[storage_id] = date;
    return true;
  });
  if (!updated) return err(app_error_from_io(updated.error()));
  return {};
}

namespace {

// Anything in the storage written after `after` (or anything at all when
// there is no backup): the marker in the root and ".tmp" files do not count
// themselves, the folders holding them do.
AppResult<bool> changed_since(platform::Under under, const fs::path& root, std::optional<std::int64_t> after) {
  // The root is not an entry of its own listing, so its time is compared separately. It reveals
  // entries added to or removed from the top level.
  if (after) {
    auto times = VELLOX_TRY_MAP(platform::precise_times(under, root), app_error_from_io);
    if (times.modified_ns > *after) return true;
  }
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    auto items = VELLOX_TRY_MAP(platform::list_dir(under, folder), app_error_from_io);
    for (const auto& item : items) {
      // Links are neither counted nor followed, so the walk cannot leave the tree or loop through
      // one.
      if (item.type == platform::EntryType::Symlink) continue;
      if (folder == root && item.name == storage::kStorageMarkerName) continue;
      if (item.type != platform::EntryType::Directory && item.name.size() >= 4) {
        std::string tail = item.name.substr(item.name.size() - 4);
        // Lowercases ASCII letters only, so "A.TMP" is skipped like "a.tmp".
        for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail == ".tmp") continue;
      }
      if (!after) return true;
      auto times = VELLOX_TRY_MAP(platform::precise_times(under, folder / item.name), app_error_from_io);
      // Strictly later: an entry stamped at the very instant of the backup does not count as
      // changed.
      if (times.modified_ns > *after) return true;
      if (item.type == platform::EntryType::Directory) stack.push_back(folder / item.name);
    }
  }
  return false;
}

}  // namespace

AppResult<BackupDue> check_backup_due(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                      std::int64_t now_ns) {
  const auto config = storage::load_config(app_data).config;
  auto today = VELLOX_TRY(format_local_date(now_ns));
  auto location = VELLOX_TRY(resolve_backup_location(config));
  auto folder = VELLOX_TRY_MAP(build_storage_backup_folder(location, storage.root, storage.id), app_error_from_io);

  std::optional<std::int64_t> newest;
  std::optional<std::string> last_date;
  // Read beneath the folder as opened; one that cannot be, or that lies in
  // the storage, holds no backup of it.
  if (auto opened = open_backup_folder(storage.folder, storage.root, folder)) {
    if (auto listed = list_storage_backups(**opened, (*opened)->path(), storage.id); listed && !listed->empty()) {
      // Relies on the list ending with the newest backup. If its time cannot be formatted,
      // last_date stays empty while newest still limits the search for changes.
      newest = listed->back().modified_ns;
      if (auto date = format_local_date(*newest)) last_date = *date;
    }
  }
  std::optional<std::string> postponed;
  if (auto it = config.backup_postponed.find(storage.id); it != config.backup_postponed.end()) postponed = it->second;

  const auto today_days = parse_date_days(today);
  std::optional<std::int64_t> last_days, postponed_days;
  if (last_date) last_days = parse_date_days(*last_date);
  if (postponed) postponed_days = parse_date_days(*postponed);
  const std::uint32_t interval = config.backup.interval_days;
  bool due = false;
  std::uint32_t days = 0;
  // Differences of day numbers in 128 bits: stored dates are outside input.
  auto elapsed = [&](std::int64_t since) { return static_cast<Wide>(*today_days) - since; };
  if (last_days) {
    // With a backup on day 100, a postponement on day 105 and an interval of 7, day 110 is not due
    // (5 days) but day 112 is. The days reported then are 12, as they count from the backup alone.
    const std::int64_t reference = postponed_days ? std::max(*last_days, *postponed_days) : *last_days;
    due = today_days && elapsed(reference) >= interval;
    if (today_days) {
      const Wide d = elapsed(*last_days);
      // A backup dated after today, as when the clock was set back, gives a negative difference;
      // the interval is reported instead.
      days = d >= 0 && d <= UINT32_MAX ? static_cast<std::uint32_t>(d) : interval;
    } else {
      days = interval;
    }
  } else if (postponed_days) {
    due = today_days && elapsed(*postponed_days) >= interval;
    days = interval;
  } else {
    // The first check of a storage without backups starts the count.
    (void)save_backup_postponed(app_data, storage.id, today);
    // Not due on this call whatever the interval. If the save failed, the next check finds no date
    // again and retries.
    return BackupDue{};
  }
  if (!due) return BackupDue{};
  // Left until last because it may visit the whole tree. Without a backup newest is empty, and any
  // entry that counts is enough.
  auto changed = VELLOX_TRY(changed_since(storage.folder, storage.root, newest));
  if (!changed) return BackupDue{};
  return BackupDue{true, days, last_date};
}

}  // namespace vellox::backup
