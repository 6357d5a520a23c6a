// Renaming memo files after their titles, retitling after the file name, and
// moving memos between folders.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include "commands/memo.h"
#include "memo/naming.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/storage_path.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/image_links.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "storage/state_file.h"
#include "watcher/own_writes.h"

namespace vellox::memo_cmd {

namespace pf = vellox::platform;
using detail::is_memo_path;
using detail::locate_memo;

namespace {

bool has_title_line(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (memo::is_title_line(line)) return true;
  return false;
}


}  // namespace

std::string memo_stem_of_path(std::string_view memo_path) {
  const std::string_view name = storage::path_name(memo_path);
  if (name.size() <= 3) return {};
  const std::size_t cut = name.size() - 3;
  if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) return std::string(name);
  return std::string(name.substr(0, cut));
}

namespace {

AppResult<std::string> rename_after_title(const storage::ConnectedStorage& connected, std::string_view memo_path) {
  const platform::Under under(connected.folder);
  auto located = VELLOX_TRY(locate_memo(connected, memo_path));
  auto file = memo::read_memo_file(under, located.full);
  if (!file) return err(file.error().to_app_error());
  // The normalised path, so that the answer names the renamed file.
  return memo::apply_title_file_name(under, located.full, located.normalized, file->text.title);
}

}  // namespace

AppResult<std::string> rename_memo_after_title(const storage::ConnectedStorage& storage, std::string_view memo_path) {
  return rename_after_title(storage, memo_path);
}

AppResult<std::string> rename_memo_for_outside_edit(const storage::ConnectedStorage& connected,
                                                   std::string_view memo_path) {
  const auto normal = storage::normalize_relative_path(memo_path);
  const std::string same = normal ? *normal : std::string(memo_path);
  if (memo::is_conflict_copy_stem(memo_stem_of_path(same))) return same;
  auto opened = VELLOX_TRY(open_memo(connected, memo_path));
  if (!has_title_line(opened.lines)) return same;
  return rename_after_title(connected, memo_path);
}

AppResult<MemoRenameResult> rename_memo(const storage::ConnectedStorage& connected, std::string_view memo_path,
                                        std::string_view new_name, platform::FileTimeMs now) {
  const platform::Under under(connected.folder);
  const std::string_view trimmed = memo::trim_white_space(new_name);
  if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string_view::npos)
    return err(AppError::of(ErrorCode::InvalidInput, "메모 이름이 잘못되었습니다: " + debug_quote(new_name)));

  auto opened = VELLOX_TRY(open_memo(connected, memo_path));
  std::vector<std::string> retitled = memo::set_title_line(opened.lines, trimmed);
  // The save below refuses these places; refusing them now keeps the file
  // from being renamed first.
  VELLOX_TRY(detail::normalized_for_write(memo_path));
  auto located = VELLOX_TRY(locate_memo(connected, memo_path));

  auto new_path =
      VELLOX_TRY(memo::apply_title_file_name(under, located.full, located.normalized, memo::find_memo_title(retitled)));
  const bool renamed = new_path != located.normalized;
  const path new_full = located.full.parent_path() / std::string(storage::path_name(new_path));

  auto saved = save_memo_lines(connected, new_path, std::move(retitled), now);
  if (!saved) {
    // The memo keeps its old name when its new text could not be written:
    // an error must not leave the rename behind as if nothing happened.
    if (renamed) (void)platform::move_no_replace(under, new_full, located.full);
    return err(std::move(saved).error());
  }

  MemoRenameResult result;
  result.path = new_path;
  // Read back as the file now stands; the text is already saved, so a
  // failed read-back answers the saved lines rather than an error.
  result.save = std::move(*saved);
  if (auto reread = open_memo(connected, new_path)) {
    result.lines = std::move(reread->lines);
    // The version goes with the lines answered.
    result.save.version = std::move(reread->version);
  } else {
    result.lines = result.save.saved_lines;
  }
  return result;
}

AppResult<TitleSyncResult> sync_title_to_file_name(const storage::ConnectedStorage& connected,
                                                   std::string_view memo_path, platform::FileTimeMs now) {
  auto opened = VELLOX_TRY(open_memo(connected, memo_path));
  TitleSyncResult unchanged{false, opened.lines, false};

  auto located = VELLOX_TRY(locate_memo(connected, memo_path));
  const std::string stem = memo_stem_of_path(located.normalized);
  if (memo::is_conflict_copy_stem(stem) || !has_title_line(opened.lines)) return unchanged;

  const std::size_t budget = memo::compute_max_stem_len(located.full.parent_path());
  if (memo::is_stem_of_title(opened.title, stem, budget)) return unchanged;

  auto saved = VELLOX_TRY(save_memo_lines(connected, memo_path, memo::set_title_line(opened.lines, stem), now));
  TitleSyncResult result{true, {}, saved.converted_to_utf8};
  if (auto reread = open_memo(connected, memo_path)) result.lines = std::move(reread->lines);
  else result.lines = std::move(saved.saved_lines);
  return result;
}

// ---------------------------------------------------------------------------
// Moving

namespace {

using K = storage::MemoMoveError::Kind;
using storage::MemoMoveError;

// Whether two existing folders are the same folder on disk, whatever the
// spelling of their paths.
bool same_folder(platform::Under under, const path& a, const path& b) {
  auto sa = pf::stat_path(under, a, /*follow_links=*/true);
  auto sb = pf::stat_path(under, b, /*follow_links=*/true);
  return sa && sb && sa->device == sb->device && sa->inode == sb->inode;
}

Result<std::string, MemoMoveError> move_memo_inner(platform::Under under, const path& root, std::string_view memo_path,
                                                   std::string_view folder, platform::FileTimeMs now) {
  if (!is_memo_path(memo_path)) return err(MemoMoveError::simple(K::NotMemo, std::string(memo_path)));
  // Neither end of a move may lie where the tree shows nothing.
  using Hidden = storage::StoragePath::Hidden;
  const auto memo = VELLOX_TRY_MAP(storage::StoragePath::parse(memo_path, Hidden::Refused), MemoMoveError::from_path);
  const std::string& normal = memo.str();
  auto full = VELLOX_TRY_MAP(storage::resolve_storage_path(root, memo), MemoMoveError::from_path);

  const std::string target_text = storage::trim_slashes(folder);
  const auto target_path =
      VELLOX_TRY_MAP(storage::StoragePath::parse_folder(folder, Hidden::Refused), MemoMoveError::from_path);
  const std::string& target = target_path.str();  // empty for the storage root
  path target_full = root;
  if (!target_path.is_root())
    target_full = VELLOX_TRY_MAP(storage::resolve_storage_path(root, target_path), MemoMoveError::from_path);

  auto memo_stat = pf::stat_path(under, full, /*follow_links=*/true);
  if (!memo_stat || memo_stat->type != pf::EntryType::File)
    return err(MemoMoveError::simple(K::MemoMissing, normal));
  if (!pf::is_directory(under, target_full)) return err(MemoMoveError::simple(K::FolderMissing, target_text));

  // Already there. Names on Linux are case-sensitive, so the folders are
  // compared as what they are on disk rather than by their spelling.
  const storage::StoragePath source_folder = memo.parent();
  path source_full = root;
  if (!source_folder.is_root()) {
    if (auto resolved = storage::resolve_storage_path(root, source_folder)) source_full = *resolved;
  }
  if (source_folder == target_path || same_folder(under, source_full, target_full)) return normal;

  auto file = memo::read_memo_file(under, full);
  if (!file) return err(MemoMoveError::read(file.error().io));

  const std::string name(memo.name());
  const std::string stem = name.substr(0, name.size() - 3);
  const std::size_t budget = memo::compute_max_stem_len(storage::push_relative_segments(root, target));
  auto taken = VELLOX_TRY_MAP(storage::list_taken_memo_stems(under, target_full), MemoMoveError::from_io);

  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto free_name = memo::pick_free_name(stem, taken, budget);
    if (!free_name) return err(storage::build_move_path_too_long_error(target_text));
    const std::string file_name = *free_name + ".md";
    const std::string new_rel = storage::join_storage_relative(target, file_name);
    const path new_full = target_full / file_name;
    const auto rebased = storage::rebase_image_links(normal, new_rel, std::nullopt, file->text.lines);

    // The file moves first, in one no-replace rename, and is rewritten in
    // its new place afterwards: a crash in between leaves one memo whose
    // links the next save repairs, never two copies of it.
    auto moved = platform::move_no_replace(under, full, new_full);
    if (!moved) {
      if (moved.error().kind() != IoKind::AlreadyExists) return err(MemoMoveError::from_io(moved.error()));
      taken.push_back(*free_name);
      continue;
    }
    if (rebased.size() == file->text.lines.size() && storage::compare_lines(rebased, file->text.lines)) return new_rel;

    const std::string bytes = memo::render_memo_text(rebased, storage::choose_created_stamp(*file, now));
    if (auto saved = storage::safe_save(under, new_full, bytes); !saved) {
      // Put the memo back where it was, so the answer matches the disk.
      if (auto back = platform::move_no_replace(under, new_full, full); !back) return new_rel;
      return err(MemoMoveError::from_io(saved.error()));
    }
    return new_rel;
  }
  return err(MemoMoveError::from_io(IoError::from_errno(EEXIST)));
}

}  // namespace

AppResult<std::string> move_memo(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                 std::string_view folder, platform::FileTimeMs now) {
  const platform::Under under(storage.folder);
  auto moved = VELLOX_TRY_MAP(move_memo_inner(under, storage.root, memo_path, folder, now),
                              storage::memo_move_error_to_app_error);
  return moved;
}

// ---------------------------------------------------------------------------
// Aligning the whole storage

std::vector<std::string> collect_memo_paths(const storage::StorageTree& tree) {
  std::vector<std::string> paths;
  for (const auto* memo : storage::collect_tree_memos(tree)) paths.push_back(memo->path);
  return paths;
}

namespace {

// The whole storage is aligned before the tree first shows, so the run
// finds the storage once, and reads every memo on a few threads first to
// find the few whose names no longer follow their titles.
constexpr std::size_t kAlignReadThreads = 8;

// What rename_memo_for_outside_edit does for one memo of a scan.
AppResult<std::string> align_scanned_memo(platform::Under under, const path& root, const std::string& memo_path) {
  if (memo::is_conflict_copy_stem(memo_stem_of_path(memo_path))) return memo_path;
  auto full = VELLOX_TRY_MAP(storage::resolve_storage_path(root, memo_path), path_error_to_app_error);
  auto file = memo::read_memo_file(under, full);
  if (!file) return err(file.error().to_app_error());
  if (!has_title_line(file->text.lines)) return memo_path;
  return memo::apply_title_file_name(under, full, memo_path, file->text.title);
}

// False only for a memo that surely keeps its name; one that cannot be read
// is left to align_scanned_memo, which meets the error itself.
bool may_need_new_name(platform::Under under, const path& root, const std::string& memo_path) {
  if (memo::is_conflict_copy_stem(memo_stem_of_path(memo_path))) return false;
  auto full = storage::resolve_storage_path(root, memo_path);
  if (!full) return true;
  auto file = memo::read_memo_file(under, *full);
  if (!file) return true;
  return has_title_line(file->text.lines) && !memo::file_name_follows_title(*full, file->text.title);
}

// Only reads: the renames themselves run one at a time afterwards.
std::vector<char> memos_needing_new_names(platform::Under under, const path& root, const std::vector<std::string>& paths) {
  std::vector<char> needed(paths.size(), 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1))
      needed[i] = may_need_new_name(under, root, paths[i]) ? 1 : 0;
  };
  const std::size_t threads = std::min<std::size_t>(
      {kAlignReadThreads, std::max(1u, std::thread::hardware_concurrency()), paths.size() / 256 + 1});
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads share the same work
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  return needed;
}

}  // namespace

AppResult<std::vector<MemoRename>> align_memo_names(const storage::ConnectedStorage& storage, const path& app_data) {
  const platform::Under under(storage.folder);
  auto tree = VELLOX_TRY_MAP(storage::scan_storage(storage.folder, storage.root, "", 1), app_error_from_io);

  const std::vector<std::string> paths = collect_memo_paths(tree);
  const std::vector<char> needed = memos_needing_new_names(under, storage.root, paths);
  std::vector<MemoRename> renames;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!needed[i]) continue;
    // One memo that cannot be read or renamed never stops the others.
    auto renamed = align_scanned_memo(under, storage.root, paths[i]);
    if (!renamed || *renamed == paths[i]) continue;
    // What the rename left, so that its notifications stay the app's own
    // even when they reach the watcher late.
    watcher::record_own_write_left(paths[i], std::nullopt);
    if (auto left = pf::file_identity(under, storage.root / *renamed)) watcher::record_own_write_left(*renamed, *left);
    renames.push_back({paths[i], std::move(*renamed)});
  }

  auto loaded = VELLOX_TRY_MAP(storage::load_storage_state(app_data, storage.id), app_error_from_io);
  if (loaded.read_error) return err(app_error_from_io(*loaded.read_error));
  if (const auto& last = loaded.state.last_memo) {
    auto match = std::find_if(renames.begin(), renames.end(), [&](const MemoRename& r) { return r.from == *last; });
    if (match != renames.end()) {
      VELLOX_TRY_MAP(storage::set_last_memo(app_data, storage.id, match->to), app_error_from_io);
    }
  }
  return renames;
}

// ---------------------------------------------------------------------------
// JSON and commands

Json memo_rename_result_to_json(const MemoRenameResult& result) {
  Json out = Json::object();
  out["path"] = result.path;
  out["lines"] = result.lines;
  out["written"] = result.save.written;
  out["convertedToUtf8"] = result.save.converted_to_utf8;
  storage::serialize_image_link_fixes(result.save.image_link_fixes, out);
  out["version"] = result.save.version;
  return out;
}

Json title_sync_result_to_json(const TitleSyncResult& result) {
  Json out = Json::object();
  out["changed"] = result.changed;
  out["lines"] = result.lines;
  out["convertedToUtf8"] = result.converted_to_utf8;
  return out;
}

Json memo_renames_to_json(const std::vector<MemoRename>& renames) {
  Json out = Json::array();
  for (const auto& r : renames) {
    Json item = Json::object();
    item["from"] = r.from;
    item["to"] = r.to;
    out.push_back(std::move(item));
  }
  return out;
}

namespace detail {

void register_rename_commands(CommandTable& table) {
  table.sync(
      "rename_memo_by_title",
      [](std::string memo_path, const storage::ConnectedStorage& storage) {
        return rename_memo_after_title(storage, memo_path);
      },
      arg::text("path"), arg::storage());

  table.sync(
      "rename_memo",
      [](std::string memo_path, std::string new_name, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto renamed = VELLOX_TRY(rename_memo(storage, memo_path, new_name, pf::now_ms()));
        return memo_rename_result_to_json(renamed);
      },
      arg::text("path"), arg::text("newName"), arg::storage());

  table.sync(
      "move_memo",
      [](std::string memo_path, std::string folder, const storage::ConnectedStorage& storage) {
        return move_memo(storage, memo_path, folder, pf::now_ms());
      },
      arg::text("path"), arg::text("folder"), arg::storage());

  table.sync(
      "align_memo_names",
      [](const storage::ConnectedStorage& storage, const path& app_data) -> AppResult<Json> {
        auto renames = VELLOX_TRY(align_memo_names(storage, app_data));
        return memo_renames_to_json(renames);
      },
      arg::storage(), arg::app_data());

  table.sync(
      "rename_memo_for_outside_edit",
      [](std::string memo_path, const storage::ConnectedStorage& storage) {
        return rename_memo_for_outside_edit(storage, memo_path);
      },
      arg::text("path"), arg::storage());

  table.sync(
      "sync_title_to_file_name",
      [](std::string memo_path, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto synced = VELLOX_TRY(sync_title_to_file_name(storage, memo_path, pf::now_ms()));
        return title_sync_result_to_json(synced);
      },
      arg::text("path"), arg::storage());
}

}  // namespace detail
}  // namespace vellox::memo_cmd
