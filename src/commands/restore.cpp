#include "commands/restore.h"

#include "backup/archive.h"
#include "backup/flags.h"
#include "backup/restore.h"
#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/long_work.h"
#include "storage/write_gate.h"
#include "watcher/storage_watch.h"

namespace vellox {

namespace {

namespace fs = std::filesystem;

AppResult<Json> inspect_backup_file(const storage::ConnectedStorage& storage, const fs::path& path) {
  const fs::path archive_path = VELLOX_TRY(backup::check_backup_file_path(storage.root, path));
  {
    auto archive = VELLOX_TRY_MAP(backup::open_backup_archive(archive_path), backup::restore_error_to_app_error);
    VELLOX_TRY_MAP(backup::read_backup_marker(archive), backup::restore_error_to_app_error);
  }
  auto st = VELLOX_TRY_MAP(platform::stat_path(platform::outside, archive_path, true), app_error_from_io);
  Json out = Json::object();
  out["backedUpAt"] = st.modified < 0 ? 0 : st.modified;
  return out;
}

AppResult<Json> backup_inspect(const std::string& path, const storage::ConnectedStorage& storage) {
  // "<storage>/../b.zip" is the file beside the storage, judged as its
  // plain spelling.
  return run_blocking([&] { return inspect_backup_file(storage, backup::resolve_dot_names(fs::path(path))); });
}

// The restore works on the storage the call was handed, to the end; once
// the claim is held it must still be the connected one.
AppResult<Json> backup_restore(const std::string& path, const std::shared_ptr<watcher::StorageWatch>& watch,
                               const std::shared_ptr<index::SearchIndex>& index, const fs::path& app_data,
                               const storage::ConnectedStorage& storage) {
  auto claim = VELLOX_TRY(backup::claim_long_operation());
  VELLOX_TRY(backup::check_still_connected(storage::load_config(app_data).config, storage));
  // Dropped outside the lock: stopping joins the watch threads. No command
  // arms it again while the storage is rewritten; the pages ask anew.
  watcher::take_active_watch(*watch).reset();
  index::flush_index_before_swap(*index);
  auto outcome = run_blocking([&]() -> AppResult<backup::RestoreOutcome> {
    // The storage is rewritten: nothing else may write into it meanwhile,
    // and no other long work may run on it, in this process or another
    // (a second restore, an emptying, a move). Refused within the short
    // wait, or when the storage moved while it waited, it has changed
    // nothing.
    storage::StorageWriteLock closed("백업에서 복원하는 중");
    auto held = VELLOX_TRY(storage::hold_long_work(storage, storage::kLongWorkWait, storage::LongWork::Storage));
    // Nor may another copy of the program save into it. Closed after the
    // hold, as the move closes it: two copies each holding one part never
    // wait for each other.
    auto others_closed = VELLOX_TRY(storage::close_storage_writes_across(app_data, storage::kLongWorkWait));
    auto restored = backup::restore_from_backup(app_data, storage, backup::resolve_dot_names(fs::path(path)));
    // FILE_IN_USE is the refusal above, which changed nothing; a file in
    // use that stops the restore on its way is answered as IO, so that the
    // page can tell the two apart.
    if (!restored && restored.error().code == ErrorCode::FileInUse) {
      AppError failed = std::move(restored).error();
      failed.code = ErrorCode::Io;
      return err(std::move(failed));
    }
    return restored;
  });
  if (!outcome) return err(std::move(outcome).error());
  Json out = Json::object();
  out["storageId"] = outcome->storage_id;
  if (outcome->folder_round != 0) out["folderRound"] = outcome->folder_round;
  out["preBackupAt"] = outcome->pre_backup_at;
  out["preBackupLeftOut"] = outcome->pre_backup_left_out;
  return out;
}

}  // namespace

void register_restore_commands(CommandTable& table) {
  table.async_whole("backup_inspect", backup_inspect, arg::text("path"), arg::storage());
  table.async_whole("backup_restore", backup_restore, arg::text("path"), arg::state<watcher::StorageWatch>("watch"),
                    arg::state<index::SearchIndex>("index"), arg::app_data(), arg::storage());
}

}  // namespace vellox
