/*
 * Reads, saves and creates memos in a connected storage, with the path, naming and writing helpers
 * this needs. A save takes its turn on the file, compares the version the page last saw with the
 * bytes on disk, repairs broken image links, then renders and writes the lines. A new memo is
 * written to a temporary file first and moved to a free name without replacing anything. The
 * commands registered at the end pass the page's arguments to these functions and turn the results
 * into answers.
 */
#include "commands/memo.h"

#include <algorithm>
#include <cerrno>

#include "memo/naming.h"
#include "platform/time.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/image_links.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "storage/tokens.h"
#include "text/unicode.h"
#include "watcher/own_writes.h"

namespace vellox {

namespace pf = vellox::platform;

void register_memo_commands(CommandTable& table) {
  memo_cmd::detail::register_save_commands(table);
  memo_cmd::detail::register_rename_commands(table);
  memo_cmd::detail::register_recovery_commands(table);
  memo_cmd::detail::register_info_commands(table);
}

namespace memo_cmd {

// ---------------------------------------------------------------------------
// Shared helpers

namespace detail {

// Judges the text alone, without a look at the disk. A bare ".md" has 3 bytes and fails the length
// test, "a.md" with 4 passes, and lower-casing lets "A.MD" through as well.
bool is_memo_path(std::string_view memo_path) {
  return memo_path.size() >= 4 && text::to_lower_full(memo_path).ends_with(".md");
}

AppError not_memo_error(std::string_view memo_path) {
  return AppError::of(ErrorCode::InvalidInput, "메모 파일이 아닙니다: " + std::string(memo_path));
}

AppResult<std::string> normalized_or_error(std::string_view text) {
  return VELLOX_TRY(storage::StoragePath::from_arg(text)).str();
}

// The stricter twin of normalized_or_error: a path in a hidden place is an error here, so that
// writes cannot land there.
AppResult<std::string> normalized_for_write(std::string_view text) {
  return VELLOX_TRY(storage::StoragePath::from_arg(text, storage::StoragePath::Hidden::Refused)).str();
}

// The bytes go to a temporary file beside the target ("a.md" is written as "a.md.tmp") and are
// moved into place once complete, so a half-written memo never stands under the final name. A
// taken target is answered as AlreadyExists, which write_memo_under_free_name relies on to try
// another name.
IoResult<void> write_new_memo_file(platform::Under under, const path& target, std::string_view bytes) {
  path tmp(target.native() + ".tmp");
  auto written = pf::write_new_file(under, tmp, bytes, 0666);
  if (!written && written.error().kind() == IoKind::AlreadyExists) {
    // That name belongs to a leftover of an interrupted save, which is not
    // ours to remove; a name of our own serves instead.
    tmp = path(target.native() + "." + storage::make_unique_token() + ".tmp");
    written = pf::write_new_file(under, tmp, bytes, 0666);
  }
  if (!written) {
    // A failed write may leave a partial file, which is removed. After AlreadyExists the file
    // under that name is someone else's and must stay.
    if (written.error().kind() != IoKind::AlreadyExists) (void)pf::remove_file(under, tmp);
    return written;
  }
  // The move itself reports a taken name. A separate check beforehand could be outrun by another
  // program creating the file in between.
  auto placed = pf::move_no_replace(under, tmp, target);
  if (!placed) (void)pf::remove_file(under, tmp);
  return placed;
}

// Picks a stem that is not in taken, tries to write it, and on a collision adds the stem and picks
// again. The caller's list is changed by this. The answer is the path relative to the storage,
// built from folder_rel, while folder is the place on disk.
AppResult<std::string> write_memo_under_free_name(platform::Under under, const path& folder, std::string_view folder_rel,
                                                  std::string_view stem, std::vector<std::string>& taken,
                                                  std::size_t budget, std::string_view bytes,
                                                  const AppError& too_long) {
  // The bound ends the loop should names keep being taken; the caller then gets the "already
  // exists" error below.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto name = memo::pick_free_name(stem, taken, budget);
    if (!name) return err(too_long);
    const std::string file_name = *name + ".md";
    auto written = write_new_memo_file(under, folder / file_name, bytes);
    if (written) return storage::join_storage_relative(folder_rel, file_name);
    // Only a taken name is worth another try; any other failure ends the search.
    if (written.error().kind() != IoKind::AlreadyExists) return err(app_error_from_io(written.error()));
    // The list was read before the write, so a file can have appeared since. Without this entry
    // the next round would pick from the same list and meet the same name again.
    taken.push_back(*name);
  }
  return err(app_error_from_io(IoError::from_errno(EEXIST)));
}

namespace {

// The common path of both lookups: the checks on the text come first, then the path is normalized
// and resolved. A null lines means that there is no text to check, and for_write decides whether
// hidden places are refused.
AppResult<LocatedMemo> locate(const storage::ConnectedStorage& storage, std::string_view memo_path,
                              const std::vector<std::string>* lines, bool for_write) {
  if (!is_memo_path(memo_path)) return err(not_memo_error(memo_path));
  if (lines) {
    VELLOX_TRY(memo::check_no_line_breaks(*lines));
  }
  auto normalized = VELLOX_TRY(for_write ? normalized_for_write(memo_path) : normalized_or_error(memo_path));
  // Resolved from the normalized text, so that both paths in the result name the same file.
  auto full = VELLOX_TRY_MAP(storage::resolve_storage_path(storage.root, normalized), path_error_to_app_error);
  return LocatedMemo{storage, std::move(normalized), std::move(full)};
}

}  // namespace

AppResult<LocatedMemo> locate_memo(const storage::ConnectedStorage& storage, std::string_view memo_path) {
  return locate(storage, memo_path, nullptr, false);
}

AppResult<LocatedMemo> locate_memo_for_write(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                             const std::vector<std::string>* lines) {
  return locate(storage, memo_path, lines, true);
}

// A time that gives no local stamp yields a default one, so creating a memo does not fail over its
// date.
memo::CreatedStamp stamp_of_now(platform::FileTimeMs now) {
  if (auto stamp = memo::make_local_stamp(now)) return *stamp;
  return memo::CreatedStamp{};
}

}  // namespace detail

namespace {

using detail::is_memo_path;
using detail::not_memo_error;

// Whether a relative image target, taken from the memo's folder, names an
// existing file. Only "/" separates, as in the storage's paths; a "\" is part
// of a name.
bool target_resolves(platform::Under under, const path& root, const std::vector<std::string>& memo_folders, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '\\') return false;
  // The path is worked out on names alone. From folders "work" and "plan", the target
  // "../../.assets/a.png" drops both and leaves ".assets" and "a.png"; empty and "." segments
  // change nothing.
  std::vector<std::string> names = memo_folders;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = target.find('/', start);
    const std::string_view segment =
        target.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (segment == "..") {
      // One more ".." would climb above the storage's root, so the target counts as unresolved.
      if (names.empty()) return false;
      names.pop_back();
    } else if (!segment.empty() && segment != ".") {
      names.emplace_back(segment);
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  path full = root;
  for (const auto& name : names) full /= name;
  // A link to a file counts as a file; a failed lookup counts as no file.
  auto st = pf::stat_path(under, full, /*follow_links=*/true);
  return st && st->type == pf::EntryType::File;
}

// Image lines whose target no longer resolves but whose image lies in
// ".assets" get the link a memo at this path uses for it, in place; answers
// the links changed.
std::vector<storage::ImageLinkFix> repair_image_links(platform::Under under, const path& root, std::string_view normalized_memo,
                                                      std::vector<std::string>& lines) {
  std::vector<storage::ImageLinkFix> fixes;
  std::vector<std::string> folders = storage::split_path_segments(normalized_memo);
  // The last segment is the memo's own name: "work/plan/a.md" leaves "work" and "plan".
  if (!folders.empty()) folders.pop_back();

  for (auto& line : lines) {
    if (line.size() < 2 || !memo::is_image_line(line)) continue;
    // In "![cat](x.png)" the "](" is found at 5, so alt is "cat" and target is "x.png", without
    // the closing bracket. Both are views into line and end with its next assignment.
    const std::size_t close = line.find("](", 2);
    const std::string_view alt = std::string_view(line).substr(2, close - 2);
    const std::string_view target = std::string_view(line).substr(close + 2, line.size() - 1 - (close + 2));
    auto rebuilt = [&](std::string_view new_target) {
      return "![" + std::string(alt) + "](" + std::string(new_target) + ")";
    };

    // A target already repaired in this memo is replaced the same way without asking the disk
    // again, and is listed in the fixes only once.
    auto earlier = std::find_if(fixes.begin(), fixes.end(),
                                [&](const storage::ImageLinkFix& f) { return f.from == target; });
    if (earlier != fixes.end()) {
      line = rebuilt(earlier->to);
      continue;
    }
    if (storage::has_url_scheme(target)) continue;
    // The image's name in ".assets", where no name holds a "\": a link
    // written on Windows with "\" names its image after the last one.
    const std::size_t sep = target.find_last_of("/\\");
    const std::string_view name = sep == std::string_view::npos ? target : target.substr(sep + 1);
    auto expected = storage::asset_link_for_memo(normalized_memo, name);
    // A link that still leads to a file is left as typed, even if it differs from the usual form.
    if (!expected || target == *expected || target_resolves(under, root, folders, target)) continue;
    auto asset = pf::stat_path(under, root / ".assets" / std::string(name), /*follow_links=*/true);
    // Without such an image in ".assets" there is nothing to point to, so the broken link stays.
    if (!asset || asset->type != pf::EntryType::File) continue;
    // The target is copied before line is replaced, because it points into line.
    fixes.push_back({std::string(target), *expected});
    line = rebuilt(*expected);
  }
  return fixes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading, saving, creating

AppError memo_changed_error(std::string_view memo_path) {
  return AppError::of(ErrorCode::Conflict, std::string(memo_path));
}

AppResult<OpenedMemo> open_memo(const storage::ConnectedStorage& storage, std::string_view memo_path) {
  const platform::Under under(storage.folder);
  if (!is_memo_path(memo_path)) return err(not_memo_error(memo_path));
  auto full = VELLOX_TRY_MAP(storage::resolve_storage_path(storage.root, memo_path), path_error_to_app_error);
  auto content = platform::read_file_content(under, full);
  if (!content) return err(memo::MemoReadError{std::move(content).error()}.to_app_error());
  auto file = memo::decode_memo_file(*content);
  if (!file) return err(file.error().to_app_error());
  // The version is taken from the raw bytes, not the decoded text, because save_memo_lines
  // compares it with the bytes on disk.
  return OpenedMemo{std::string(memo_path), std::move(file->text.lines), std::move(file->text.title),
                    memo_version(content->bytes)};
}

// Without an expected_version the text is saved whatever the file holds now. The lines are taken
// by value because link repair changes them and the result carries them on.
AppResult<MemoSaveResult> save_memo_lines(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                          std::vector<std::string> lines, platform::FileTimeMs now,
                                          const std::optional<std::string>& expected_version) {
  const platform::Under under(storage.folder);
  auto located = VELLOX_TRY(detail::locate_memo_for_write(storage, memo_path, &lines));
  // The memo is read once, in the same turn as its save.
  storage::SaveTurn turn(storage.folder, located.full);
  const auto& current = turn.current();
  if (!current) return err(memo::MemoReadError{current.error()}.to_app_error());
  // Bytes the page never saw are not written over: whatever it holds was
  // typed against another text.
  if (expected_version && memo_version(current->bytes) != *expected_version)
    return err(memo_changed_error(memo_path));
  // The old file is decoded even though its text is replaced: its created stamp and its encoding
  // are needed below.
  auto file = memo::decode_memo_file(*current);
  if (!file) return err(file.error().to_app_error());

  // Must run before rendering, so that the bytes written hold the repaired links.
  std::vector<storage::ImageLinkFix> fixes = repair_image_links(under, located.storage.root, located.normalized, lines);
  const memo::CreatedStamp stamp = storage::choose_created_stamp(*file, now);
  const std::string bytes = memo::render_memo_text(lines, stamp);
  auto saved = VELLOX_TRY_MAP(turn.save(bytes, expected_version.has_value()), app_error_from_io);
  // The file can also change after the check above; the page gets the same conflict error for both
  // cases.
  if (saved == storage::SaveOutcome::ChangedMeanwhile) return err(memo_changed_error(memo_path));

  MemoSaveResult result;
  result.written = saved == storage::SaveOutcome::Written;
  // A save that wrote nothing has converted nothing, whatever the file's encoding.
  result.converted_to_utf8 = result.written && file->text.encoding.converted_to_utf8();
  result.image_link_fixes = std::move(fixes);
  result.saved_lines = std::move(lines);
  // Taken after the save, so it describes the file as it stands now. If it cannot be read, the
  // save still counts and left stays unset.
  if (auto identity = pf::file_identity(under, located.full)) result.left = *identity;
  // Computed from the rendered bytes without reading the file again; the page sends it back with
  // its next save.
  result.version = memo_version(bytes);
  return result;
}

AppResult<std::string> create_memo(const storage::ConnectedStorage& storage, std::string_view folder,
                                   const std::vector<std::string>& lines, platform::FileTimeMs now) {
  const platform::Under under(storage.folder);
  VELLOX_TRY(memo::check_no_line_breaks(lines));

  // Used in error messages only; the place on disk comes from the parsed target.
  const std::string trimmed = storage::trim_slashes(folder);
  const auto target = VELLOX_TRY_MAP(storage::StoragePath::parse_folder(folder, storage::StoragePath::Hidden::Refused),
                                     path_error_to_app_error);
  const std::string& normal_folder = target.str();
  path folder_full = storage.root;
  if (!target.is_root())
    folder_full = VELLOX_TRY_MAP(storage::resolve_storage_path(storage.root, target), path_error_to_app_error);
  // A missing folder is an error and is not created along the way.
  if (!pf::is_directory(under, folder_full)) return err(AppError::of(ErrorCode::NotFound, "폴더가 없습니다: " + trimmed));

  // The room left for a name depends on the folder's full path, so the budget is worked out for
  // each folder.
  const std::size_t budget = memo::compute_max_stem_len(folder_full);
  auto stem = memo::make_file_stem_from_title(memo::find_memo_title(lines), budget);
  if (!stem) return err(memo::build_memo_path_too_long_error(trimmed));
  // Only a snapshot: a name taken after this is caught when the file is moved into place.
  auto taken = VELLOX_TRY_MAP(storage::list_taken_memo_stems(under, folder_full), app_error_from_io);

  return detail::write_memo_under_free_name(under, folder_full, normal_folder, *stem, taken, budget,
                                            memo::render_memo_text(lines, detail::stamp_of_now(now)),
                                            memo::build_memo_path_too_long_error(trimmed));
}

Json read_memo_content_to_json(const OpenedMemo& memo) {
  Json out = Json::object();
  out["lines"] = memo.lines;
  out["title"] = memo.title;
  out["version"] = memo.version;
  return out;
}

// The saved lines and the file identity stay on this side; the page learns of changed text through
// the link fixes.
Json memo_save_result_to_json(const MemoSaveResult& result) {
  Json out = Json::object();
  out["written"] = result.written;
  out["convertedToUtf8"] = result.converted_to_utf8;
  storage::serialize_image_link_fixes(result.image_link_fixes, out);
  out["version"] = result.version;
  return out;
}

namespace detail {

void register_save_commands(CommandTable& table) {
  table.sync(
      "read_memo_content",
      [](std::string memo_path, const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto memo = VELLOX_TRY(open_memo(storage, memo_path));
        return read_memo_content_to_json(memo);
      },
      arg::text("path"), arg::storage());

  table.sync(
      "save_memo_content",
      [](std::string memo_path, std::vector<std::string> lines, std::optional<std::string> version,
         const storage::ConnectedStorage& storage) -> AppResult<Json> {
        auto saved = VELLOX_TRY(save_memo_lines(storage, memo_path, std::move(lines), pf::now_ms(), version));
        // Follows the save, since the identity is known only then; without one there is nothing to
        // record.
        if (saved.left) watcher::record_own_write_left(memo_path, saved.left);
        return memo_save_result_to_json(saved);
      },
      arg::text("path"), arg::text_list("lines"), arg::optional_text("version"), arg::storage());

  table.sync(
      "create_memo",
      [](std::string folder, std::vector<std::string> lines, const storage::ConnectedStorage& storage) {
        return create_memo(storage, folder, lines, pf::now_ms());
      },
      arg::text("folder"), arg::text_list("lines"), arg::storage());
}

}  // namespace detail
}  // namespace memo_cmd
}  // namespace vellox
