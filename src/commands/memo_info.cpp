// A memo's dates and place on disk, correcting its created date, and showing
// it in the file manager.
#include "commands/memo.h"
#include "index/memo_index.h"
#include "memo/format.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/memo_versions.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"

namespace vellox::memo_cmd {

namespace pf = vellox::platform;

namespace {

// Not a folder and not a link: the memo itself, not what a link leads to.
bool is_plain_file(platform::Under under, const path& p) {
  auto st = pf::stat_path(under, p, /*follow_links=*/false);
  return st && st->type == pf::EntryType::File;
}

std::optional<std::string> stamp_text(std::optional<platform::FileTimeMs> time) {
  if (!time) return std::nullopt;
  auto stamp = memo::make_local_stamp(*time);
  if (!stamp) return std::nullopt;
  return stamp->text();
}

}  // namespace

AppResult<ResolvedMemo> resolve_memo_path(const storage::ConnectedStorage& storage, std::string_view memo_path) {
  auto located = VELLOX_TRY(detail::locate_memo(storage, memo_path));
  if (storage::has_hidden_segment(located.normalized))
    return err(path_error_to_app_error(PathError::invalid(std::string(memo_path))));
  // The name as the storage spells it must be the file itself.
  if (!is_plain_file(storage.folder, storage::push_relative_segments(located.storage.root, located.normalized)))
    return err(file_not_found_error(std::string(memo_path)));
  return ResolvedMemo{located.storage.root, std::move(located.full), std::move(located.normalized)};
}

AppResult<MemoInfo> read_memo_info(platform::Under under, const ResolvedMemo& resolved) {
  auto file = memo::read_memo_file(under, resolved.full);
  if (!file) return err(file.error().to_app_error());
  MemoInfo info;
  if (file->text.created) info.created = file->text.created->text();
  else info.created = stamp_text(file->file_created);
  info.modified = stamp_text(file->file_modified);
  info.location = sanitize_utf8(storage::push_relative_segments(resolved.root, resolved.normalized).native());
  return info;
}

Json memo_info_to_json(const MemoInfo& info) {
  Json out = Json::object();
  out["created"] = info.created ? Json(*info.created) : Json(nullptr);
  out["modified"] = info.modified ? Json(*info.modified) : Json(nullptr);
  out["location"] = info.location;
  return out;
}

namespace {

struct CreatedChange {
  MemoInfo info;
  bool converted_to_utf8 = false;
  // The memo's version when the stamp was written (none when the file held
  // that stamp already).
  storage::MemoVersions versions;
};

AppResult<CreatedChange> set_memo_created(index::SearchIndex& search_index, const storage::ConnectedStorage& storage,
                                          const std::string& memo_path, const std::string& created) {
  const platform::Under under(storage.folder);
  auto stamp = memo::parse_created_stamp(memo::trim_white_space(created));
  if (!stamp) return err(AppError::of(ErrorCode::InvalidInput, "생성일 형식이 잘못되었습니다: " + created));
  auto resolved = VELLOX_TRY(resolve_memo_path(storage, memo_path));
  auto file = memo::read_memo_file(under, resolved.full);
  if (!file) return err(file.error().to_app_error());

  // Only the created line changes: the lines stay as read, links unrepaired.
  const std::string bytes = memo::render_memo_text(file->text.lines, *stamp);
  auto saved = VELLOX_TRY_MAP(storage::safe_save(under, resolved.full, bytes), app_error_from_io);
  const bool written = saved == storage::SaveOutcome::Written;
  auto info = read_memo_info(under, resolved);

  // The file holds the new stamp from here on, so the index hears of it
  // even when reading the information back fails.
  index::ChangeBatch batch;
  batch.changes.push_back(index::StorageChange::modified(resolved.normalized));
  index::update_index_with_changes(search_index, under, resolved.root, batch);

  if (!info) return err(std::move(info).error());
  CreatedChange change{std::move(*info), written && file->text.encoding.converted_to_utf8(), {}};
  if (written) change.versions[resolved.normalized] = memo_version(bytes);
  return change;
}

}  // namespace

namespace detail {

void register_info_commands(CommandTable& table) {
  table.sync(
      "memo_info",
      [](std::string memo_path, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto resolved = VELLOX_TRY(resolve_memo_path(storage, memo_path));
        auto info = VELLOX_TRY(read_memo_info(storage.folder, resolved));
        return memo_info_to_json(info);
      },
      arg::text("path"), arg::storage());

  // The desktop is reached through the shell, so the command takes the
  // application handle besides the path.
  table.sync(
      "show_memo_in_explorer",
      [](AppHandle app_handle, std::string memo_path, const storage::ConnectedStorage& storage) -> AppResult<void> {
        auto resolved = VELLOX_TRY(resolve_memo_path(storage, memo_path));
        const path file = storage::push_relative_segments(resolved.root, resolved.normalized);
        if (!is_plain_file(storage.folder, file)) return err(file_not_found_error(memo_path));
        auto shown = app_handle.host().show_item_in_folder(file.native());
        if (!shown) return err(AppError::of(ErrorCode::Io, shown.error()));
        return {};
      },
      arg::app(), arg::text("path"), arg::storage());

  table.sync(
      "set_memo_created",
      [](std::shared_ptr<index::SearchIndex> search_index, std::string memo_path,
         std::string created, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto changed = VELLOX_TRY(set_memo_created(*search_index, storage, memo_path, created));
        Json out = Json::object();
        out["info"] = memo_info_to_json(changed.info);
        out["convertedToUtf8"] = changed.converted_to_utf8;
        out["versions"] = storage::memo_versions_to_json(changed.versions);
        return out;
      },
      arg::state<index::SearchIndex>("index"), arg::text("path"), arg::text("created"), arg::storage());
}

}  // namespace detail
}  // namespace vellox::memo_cmd
