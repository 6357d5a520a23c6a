#include "commands/relocate.h"

#include "backup/flags.h"
#include "backup/relocate.h"
#include "commands/storage_arg.h"
#include "storage/restore_recovery.h"
#include "dispatch/runtime.h"
#include "index/search_index.h"
#include "events/events.h"
#include "platform/bounded_look.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/long_work.h"
#include "storage/marker.h"
#include "storage/opening.h"
#include "storage/path_guard.h"
#include "storage/tokens.h"
#include "trash/recycle_bin.h"

namespace vellox {

namespace {

namespace fs = std::filesystem;
using backup::RelocateError;

AppError invalid_input_error(const std::string& text) { return {ErrorCode::InvalidInput, text, text}; }

AppError overlap_error() { return backup::relocate_error_to_app_error(RelocateError::of(RelocateError::Kind::Overlap)); }

// The dialog's look at a folder before any move: what the move itself will
// judge, by the same rule where the folder is there (held, beneath it).
AppResult<std::string> check_move_target_folder(const storage::ConnectedStorage& storage, const fs::path& target,
                                                bool in_subfolder) {
  auto opened = backup::open_target_folder(platform::outside, target);
  if (!opened) {
    // No folder to hold: a path inside the storage is told by its text.
    auto relation = VELLOX_TRY_MAP(storage::compare_path_nesting(target, storage.root), app_error_from_io);
    if (relation != storage::PathRelation::Apart) return err(overlap_error());
    return err(app_error_from_io(std::move(opened).error()));
  }
  const platform::RootFolder& chosen = **opened;
  VELLOX_TRY_MAP(backup::check_apart(chosen, storage), backup::relocate_error_to_app_error);
  if (!in_subfolder) {
    VELLOX_TRY(storage::reject_nested_storage(target));
    auto checked = backup::check_empty_writable_folder(chosen, storage);
    if (checked) return std::string("ready");
    if (checked.error().kind == RelocateError::Kind::NotEmpty) return std::string("otherFiles");
    return err(backup::relocate_error_to_app_error(checked.error()));
  }
  const fs::path sub = target / "Vellox";
  VELLOX_TRY(storage::reject_nested_storage(sub));
  auto there = backup::open_target_folder(platform::outside, sub);
  if (!there) {
    if (!there.error().is_not_found()) return err(app_error_from_io(std::move(there).error()));
    VELLOX_TRY_MAP(storage::check_folder_writable(chosen, chosen.path()), app_error_from_io);
    return std::string("ready");
  }
  VELLOX_TRY_MAP(backup::check_empty_writable_folder(**there, storage), backup::relocate_error_to_app_error);
  return std::string("ready");
}

AppResult<Json> check_move_target(const std::string& text, bool in_subfolder,
                                  const storage::ConnectedStorage& storage) {
  // "<storage>/../new" is the folder beside the storage, judged as its
  // plain spelling.
  auto target = backup::resolve_dot_names(VELLOX_TRY(storage::parse_absolute_path_arg(text)));
  auto kind = VELLOX_TRY(check_move_target_folder(storage, target, in_subfolder));
  return Json{{"kind", kind}};
}

// The settings' look at a folder to open as another storage: neither the
// connected storage's folder nor one inside it or holding it. It is the
// way to another storage, so the connected storage's folder is a folder on
// another volume to it, as to the recent list: its volume may be a share
// that stopped answering. Both paths are resolved as looks at other volumes
// (platform/bounded_look.h), at once and within the command's wait. The
// storage's folder not heard stands by its path as the configuration
// stores it: a picked folder that nests with the storage only where that
// path leads through a link is on the volume not heard, and its own look
// has not answered either.
AppResult<void> check_open_target(const std::string& text, const fs::path& app_data) {
  auto target = VELLOX_TRY(storage::parse_absolute_path_arg(text));
  const std::optional<fs::path> current = storage::load_config(app_data).config.current_storage;
  if (!current) return err(AppError::of(ErrorCode::StorageMissing, std::string("연결된 저장소가 없습니다")));
  auto resolved = platform::look_on_other_volumes(
      {target, *current}, [](const fs::path& path) { return storage::canonicalize_partial(path); });
  if (!resolved[0]) return err(storage_not_answering(sanitize_utf8(target.native())));
  if (!*resolved[0]) return err(app_error_from_io(std::move(*resolved[0]).error()));
  const fs::path picked = std::move(*resolved[0]).value();
  fs::path storage_folder = current->lexically_normal();
  if (resolved[1]) storage_folder = VELLOX_TRY_MAP(std::move(*resolved[1]), app_error_from_io);
  if (storage::starts_with_path(picked, storage_folder) || storage::starts_with_path(storage_folder, picked))
    return err(overlap_error());
  return {};
}

events::MoveStage event_stage(backup::MoveStage stage) {
  switch (stage) {
    case backup::MoveStage::Backup: return events::MoveStage::Backup;
    case backup::MoveStage::Copy: return events::MoveStage::Copy;
    case backup::MoveStage::Verify: return events::MoveStage::Verify;
    case backup::MoveStage::Switch: return events::MoveStage::Switch;
  }
  return events::MoveStage::Backup;
}

AppResult<backup::MoveResult> run_move_storage_task(const AppHandle& app, const fs::path& app_data,
                                                    const storage::ConnectedStorage& storage, const fs::path& target,
                                                    bool in_subfolder) {
  auto emit = [&app](const backup::MoveProgress& p) {
    (void)events::emit_storage_move_progress(app.host(), event_stage(p.stage), p.done, p.total, p.backup_name);
  };
  // Checked after the long operation is claimed, as the relocation checks
  // it: a move or restore that ended just before this one began may have
  // changed what is connected since the call came in.
  VELLOX_TRY(backup::check_still_connected(storage::load_config(app_data).config, storage));
  // The move judges the folder itself, and writes nothing there before its
  // record names it.
  if (!in_subfolder) return backup::relocate_storage(app_data, storage, target, emit);
  return backup::relocate_storage_into_folder(app_data, storage, target / "Vellox", emit);
}

// The move works on the storage the call was handed, to the end.
AppResult<Json> move_storage(const std::string& text, bool in_subfolder, const AppHandle& app,
                             const std::shared_ptr<index::SearchIndex>& index, const fs::path& app_data,
                             const storage::ConnectedStorage& storage) {
  // "<storage>/../new" is the folder beside the storage, judged, opened and
  // stored as its plain spelling: a storage path that runs through the old
  // folder would lead nowhere once that folder goes.
  auto path = backup::resolve_dot_names(VELLOX_TRY(storage::parse_absolute_path_arg(text)));
  auto claim = VELLOX_TRY(backup::claim_long_operation());
  auto moved =
      VELLOX_TRY(run_blocking([&] { return run_move_storage_task(app, app_data, storage, path, in_subfolder); }));
  index::flush_index_before_swap(*index);
  // The cache (index and thumbnails) belongs to the old folder's content.
  if (storage::is_valid_storage_id(moved.id))
    if (auto cache = platform::cache_dir())
      (void)storage::delete_restore_folder(platform::outside, *cache / "Vellox" / "cache" / moved.id);
  Json out = Json::object();
  out["path"] = moved.path;
  out["id"] = moved.id;
  out["oldPath"] = moved.old_path;
  out["files"] = moved.files;
  return out;
}

// What a moved storage's old folder is now.
enum class OldFolder {
  TheStorages,  // a folder (not a link) with the moved storage's marker
  NotIt,        // not there, not a folder, a link, or no marker of the storage
  CannotTell,   // a look at it failed
};

OldFolder judge_old_folder(const fs::path& old, const std::string& id) {
  auto own = platform::stat_path(platform::outside, old, false);
  if (!own) return own.error().is_not_found() ? OldFolder::NotIt : OldFolder::CannotTell;
  if (own->type != platform::EntryType::Directory) return OldFolder::NotIt;
  auto bytes = platform::read_file(platform::outside, old / std::string(storage::kStorageMarkerName));
  if (!bytes) return bytes.error().is_not_found() ? OldFolder::NotIt : OldFolder::CannotTell;
  auto marker = storage::parse_storage_marker(*bytes);
  return marker && marker->storage_id == id ? OldFolder::TheStorages : OldFolder::NotIt;
}

Json pending_old_storage_answer(const fs::path& app_data) {
  auto file = backup::read_pending_move_file(app_data);
  // A record that names no move asks nothing: judged, it goes.
  if (file.names_nothing) (void)backup::drop_pending_move(app_data, std::nullopt);
  const auto& record = file.record;
  if (!record) return nullptr;
  // The old folder is no storage of this run any more: it is looked at
  // from outside. It may lie on another volume (the storage moved off a
  // drive): within the command's wait. One that is not heard, or a look
  // that fails, cannot tell: the question stays for a later start. It goes
  // once the folder is judged no longer the moved storage's.
  const auto looked = platform::look_on_other_volume(
      fs::path(record->old_path),
      [old = fs::path(record->old_path), id = record->id] { return judge_old_folder(old, id); });
  if (!looked || *looked == OldFolder::CannotTell) return nullptr;
  if (*looked == OldFolder::NotIt) {
    (void)backup::drop_pending_move(app_data, *record);
    return nullptr;
  }
  Json out = Json::object();
  out["oldPath"] = sanitize_utf8(record->old_path);
  out["newPath"] = sanitize_utf8(record->new_path);
  return out;
}

// settled: whether the record of the question is done with. It stays, for
// a later start, only when the folder could not be looked at or another
// program held it.
AppResult<void> finish_old_storage_folder(const fs::path& app_data, const backup::PendingMove& record, bool recycle,
                                          platform::Under connected, bool& settled) {
  settled = true;
  const auto config = storage::load_config(app_data).config;
  if (config.current_storage && storage::is_same_storage_path(*config.current_storage, record.old_path))
    return err(invalid_input_error("현재 저장 폴더는 처리할 수 없습니다"));
  const fs::path old = record.old_path;
  auto own = platform::stat_path(platform::outside, old, false);
  if (!own && !own.error().is_not_found()) {
    settled = false;
    return err(app_error_from_io(std::move(own).error()));
  }
  if (!own || own->type != platform::EntryType::Directory) return {};
  // Opened once, and only the folder that was judged: its marker is read
  // and written beneath it, whatever comes to lie at the path meanwhile.
  auto opened = platform::RootFolder::open(old);
  if (!opened) {
    if (opened.error().is_not_found()) return {};
    settled = false;
    return err(app_error_from_io(std::move(opened).error()));
  }
  const std::shared_ptr<const platform::RootFolder> folder = std::move(*opened);
  if (folder->device() != own->device || folder->inode() != own->inode) return {};
  // Another copy of the program may still have the old folder for its
  // storage and empty its trash or restore a backup into it: the folder is
  // not handed over or given an id of its own halfway through that work.
  // Refused within the short wait, nothing was done, and the question
  // stays for the next start. A folder that left its path while the
  // clean-up waited (handed to the system trash by the other copy, moved
  // by the user) is left where it went.
  auto held = storage::hold_long_work(*folder, old, storage::kLongWorkWait, storage::LongWork::OldFolder);
  if (!held) {
    settled = false;
    return err(std::move(held).error());
  }
  // The folder must still be the moved storage's old copy: a folder that
  // was emptied, replaced or reused since is left alone.
  auto marker = storage::read_storage_marker(*folder, old);
  if (!marker || marker->storage_id != record.id)
    return err(invalid_input_error("기존 폴더가 옮긴 저장소의 것이 아니라 그대로 둡니다"));
  if (recycle) {
    // Handed over as the folder that was checked: should another program
    // put something else at the path meanwhile, that stays where it is. A
    // system trash inside the storage it moved to would take it in there.
    auto sent = trash::send_folder_to_recycle_bin(*folder, connected);
    if (sent) return {};
    // Kept where it is, the folder must no longer pass for the moved
    // storage; where even its new marker is not written it still does, and
    // the question stays for a later start.
    if (!storage::regenerate_storage_marker(*folder, old)) settled = false;
    return err(app_error_from_io(sent.error()));
  }
  auto own_id = storage::regenerate_storage_marker(*folder, old);
  if (!own_id) {
    settled = false;
    return err(app_error_from_io(std::move(own_id).error()));
  }
  return {};
}

AppResult<void> finish_old_storage(bool recycle, const fs::path& app_data,
                                   const AppResult<storage::ConnectedStorage>& storage) {
  auto claim = VELLOX_TRY(backup::claim_long_operation());
  auto record = backup::read_pending_move(app_data);
  if (!record) return err(invalid_input_error("처리할 기존 폴더가 없습니다"));
  // No storage connected (or its folder gone): none the old folder could
  // land in.
  const platform::Under connected = storage ? platform::Under(storage->folder) : platform::Under(platform::outside);
  return run_blocking([&] {
    bool settled = true;
    auto done = finish_old_storage_folder(app_data, *record, recycle, connected, settled);
    if (settled) (void)backup::drop_pending_move(app_data, *record);
    return done;
  });
}

}  // namespace

void register_relocate_commands(CommandTable& table) {
  table.sync("check_move_target", check_move_target, arg::text("path"), arg::flag("inSubfolder"), arg::storage());
  table.sync("check_open_target", check_open_target, arg::text("path"), arg::app_data());
  table.sync("pending_old_storage", pending_old_storage_answer, arg::app_data());
  table.async_whole("move_storage", move_storage, arg::text("path"), arg::flag("inSubfolder"), arg::app(),
                    arg::state<index::SearchIndex>("index"), arg::app_data(), arg::storage());
  table.async_whole("finish_old_storage", finish_old_storage, arg::flag("recycle"), arg::app_data(),
                    arg::storage_or_error());
}

}  // namespace vellox
