#include "commands/backup.h"

#include <cerrno>

#include "backup/archive.h"
#include "backup/flags.h"
#include "backup/missing_images.h"
#include "backup/reminder.h"
#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "events/events.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/tokens.h"
#include "storage/write_gate.h"

namespace vellox {

namespace {

namespace fs = std::filesystem;

std::int64_t now_ns() { return platform::now_ms() * 1000000; }

// The backup keeps the storage it was handed (its open root folder) to the
// end, whatever is connected meanwhile. Another copy of the program neither
// restores nor moves the storage from before the walk to the last file read
// (the other copies' write gate held open): the archive holds one state of
// the storage, whole, and a backup started while another copy does so is
// refused, naming that work. A restore's or a move's own automatic backup
// runs inside their closing of the gate and does not come here.
AppResult<Json> run_backup_task(const AppHandle& app, const fs::path& app_data,
                                const storage::ConnectedStorage& storage) {
  const auto kept_in_place = VELLOX_TRY(storage::keep_storage_writes_open_across());
  const auto config = storage::load_config(app_data).config;
  auto location = VELLOX_TRY(backup::resolve_backup_location(config));
  auto written = backup::write_backup_archive(storage.folder, storage.root, location, storage.id,
                                              {config.backup.keep_count, {}}, backup::BACKUP_CANCEL,
                                              [&app](std::uint32_t percent) {
                                                (void)events::emit_backup_progress(app.host(), percent);
                                              });
  if (!written) return err(backup::backup_error_to_app_error(written.error()));
  Json out = Json::object();
  out["leftOut"] = written->left_out;
  return out;
}

void backup_cancel() {
  if (backup::BACKUP_RUNNING.load()) backup::BACKUP_CANCEL.store(true);
}

AppResult<Json> backup_start(const AppHandle& app, const fs::path& app_data,
                             const storage::ConnectedStorage& storage) {
  auto claim = VELLOX_TRY(backup::claim_long_operation());
  backup::BACKUP_CANCEL.store(false);
  // The end of the app stops the archive as the cancel command does; the
  // archives written before stay as they are.
  std::stop_callback cancel_at_the_end(task_stop_token(), [] { backup_cancel(); });
  return run_blocking([&] { return run_backup_task(app, app_data, storage); });
}

AppResult<Json> collect_backup_info(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  const auto config = storage::load_config(app_data).config;
  auto location = VELLOX_TRY(backup::resolve_backup_location(config));
  const bool is_default = !config.backup.location || backup::is_default_backup_dir(location);
  auto folder =
      VELLOX_TRY_MAP(backup::build_storage_backup_folder(location, storage.root, storage.id), app_error_from_io);
  Json last = nullptr;
  bool unknown = false;
  // Read beneath the folder as opened: a folder that lies in the storage
  // (a link put at the location's path) holds no backup of it.
  auto opened = backup::open_backup_folder(storage.folder, storage.root, folder);
  if (!opened) {
    // No folder yet reads as no backup at the default place, and as not
    // known at a chosen one (a drive that is not connected).
    const auto& why = opened.error();
    const bool missing = why.kind == backup::BackupError::Kind::Io && why.io && why.io->is_not_found();
    unknown = !missing || !is_default;
  } else if (auto listed = backup::list_storage_backups(**opened, (*opened)->path(), storage.id); !listed) {
    unknown = true;
  } else if (!listed->empty()) {
    last = backup::unix_ms_not_before_epoch(listed->back().modified_ns);
  }
  Json out = Json::object();
  out["location"] = sanitize_utf8(location.native());
  out["isDefault"] = is_default;
  out["keepCount"] = config.backup.keep_count;
  out["lastBackup"] = last;
  out["lastBackupUnknown"] = unknown;
  return out;
}

AppResult<Json> backup_info(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  return run_blocking([&] { return collect_backup_info(app_data, storage); });
}

Result<Json, Json> set_backup_location(const std::string& text, const fs::path& app_data,
                                       const storage::ConnectedStorage& storage) {
  auto fail = [](AppError e) { return storage::respond_app_config(err(std::move(e))); };
  // "<storage>/../bk" is the folder beside the storage, judged and stored
  // as its plain spelling.
  const fs::path path = backup::resolve_dot_names(fs::path(text));
  if (!path.is_absolute())
    return fail(AppError{ErrorCode::InvalidInput, error_code_message(ErrorCode::InvalidInput),
                         "절대 경로가 아닙니다: " + text});
  auto relation = storage::compare_path_nesting(path, storage.root);
  if (!relation) return fail(app_error_from_io(relation.error()));
  if (*relation == storage::PathRelation::Same || *relation == storage::PathRelation::Inside)
    return fail(backup::backup_inside_storage_error("백업 위치가 저장 폴더 안", "백업 위치가 저장 폴더 안에 있음"));
  // Probed beneath the folder as opened and judged: another program may put
  // a link into the storage at the path meanwhile.
  auto opened = backup::open_backup_folder(storage.folder, storage.root, path);
  if (!opened) {
    const auto& why = opened.error();
    if (why.kind == backup::BackupError::Kind::InsideStorage) return fail(backup::backup_error_to_app_error(why));
    IoError io = why.io ? *why.io : IoError::from_kind(IoKind::Other);
    if (io.os_code() == ENOTDIR)
      if (auto st = platform::stat_path(platform::outside, path); st && st->type != platform::EntryType::Directory)
        io = IoError::from_kind(IoKind::InvalidInput, "폴더가 아닙니다");
    return fail(app_error_from_io(io));
  }
  if (auto writable = storage::check_folder_writable(**opened, (*opened)->path()); !writable)
    return fail(app_error_from_io(writable.error()));
  const bool is_default = backup::is_default_backup_dir(path);
  auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& config) {
    config.backup.location = is_default ? std::nullopt : std::optional<fs::path>(path);
    return true;
  });
  if (!updated) return fail(app_error_from_io(updated.error()));
  return storage::respond_app_config(AppResult<storage::AppConfig>(std::move(updated->config)));
}

AppResult<Json> backup_check(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  auto due = VELLOX_TRY(run_blocking([&] { return backup::check_backup_due(app_data, storage, now_ns()); }));
  Json out = Json::object();
  out["ask"] = due.ask;
  out["days"] = due.days;
  out["lastBackup"] = due.last_backup ? Json(*due.last_backup) : Json(nullptr);
  return out;
}

AppResult<void> backup_postpone(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  auto today = VELLOX_TRY(backup::format_local_date(now_ns()));
  return backup::save_backup_postponed(app_data, storage.id, today);
}

AppResult<Json> check_missing_images(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  auto found = VELLOX_TRY(run_blocking([&] { return backup::scan_missing_images(app_data, storage); }));
  Json out = Json::object();
  out["assetsMissing"] = found.assets_missing;
  out["count"] = found.count;
  out["hasBackup"] = found.has_backup;
  return out;
}

AppResult<Json> restore_missing_images(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  auto restored = VELLOX_TRY(run_blocking([&] { return backup::restore_images_from_backups(app_data, storage); }));
  Json out = Json::object();
  out["restored"] = restored.restored;
  out["notFound"] = restored.not_found;
  return out;
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.async_whole("backup_start", backup_start, arg::app(), arg::app_data(), arg::storage());
  table.sync_in_memory("backup_cancel", backup_cancel);
  table.async_resolver("backup_check", backup_check, arg::app_data(), arg::storage());
  table.async_resolver("backup_info", backup_info, arg::app_data(), arg::storage());
  table.sync("backup_postpone", backup_postpone, arg::app_data(), arg::storage());
  table.sync("set_backup_location", set_backup_location, arg::text("path"), arg::app_data(), arg::storage());
  table.async_resolver("check_missing_images", check_missing_images, arg::app_data(), arg::storage());
  table.async_resolver("restore_missing_images", restore_missing_images, arg::app_data(), arg::storage());
}

}  // namespace vellox
