/*
 * Moves a folder to another parent, then rewrites the memos inside it whose image links must
 * change for the new place. Both overloads perform the platform move first and hand its outcome to
 * one shared routine, which turns a failure into an error or walks the memos of a tree scanned
 * beforehand. Each memo is read at its new path, rebased, compared and saved, so no rewrite can
 * start before the folder has landed. From then on a failing memo is recorded and the others go
 * on, as nothing moves the folder back.
 */
#include "storage/folder_move.h"

#include <optional>

#include "memo/format.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/image_links.h"
#include "storage/memo_move.h"
#include "storage/path_guard.h"

namespace vellox::storage {

namespace {

// Untouched covers more than links that needed no change: a file that cannot be decoded and a save
// that ended without writing also land here.
enum class RewriteOutcome { Untouched, Written, Failed };

struct Rewrite {
  RewriteOutcome outcome = RewriteOutcome::Untouched;
  std::string version;  // of the bytes written, when Written
};

// Rewrites one memo that now lies at new_path with the lines `rebase` makes
// of its own.
template <class Rebase>
Rewrite rewrite_moved_memo(platform::Under under, const std::filesystem::path& root, const std::string& new_path, const Rebase& rebase,
                           platform::FileTimeMs now) {
  auto full = resolve_storage_path(root, new_path);
  if (!full) return {RewriteOutcome::Failed, {}};
  auto file = memo::read_memo_file(under, *full);
  if (!file) {
    // Bytes that no decoder accepts are not ours to rewrite; only a failed
    // read counts as a failure.
    return {file.error().io ? RewriteOutcome::Failed : RewriteOutcome::Untouched, {}};
  }
  const auto& lines = file->text.lines;
  std::vector<std::string> rebased = rebase(lines);
  // Equal lines end the work before a stamp is chosen, so a memo with no affected link is not
  // saved just to gain one.
  if (compare_lines(rebased, lines)) return {RewriteOutcome::Untouched, {}};

  const memo::CreatedStamp stamp = choose_created_stamp(*file, now);
  const std::string bytes = memo::render_memo_text(rebased, stamp);
  auto saved = safe_save(under, *full, bytes);
  if (!saved) return {RewriteOutcome::Failed, {}};
  if (*saved != SaveOutcome::Written) return {RewriteOutcome::Untouched, {}};
  // The rewrite only follows the move; the memo should not look edited.
  if (file->file_modified) (void)platform::set_modified_time(under, *full, *file->file_modified);
  // The version comes from the bytes handed to the save, not from a second read, so a later change
  // by another program cannot slip into it.
  return {RewriteOutcome::Written, memo::memo_version(bytes)};
}

void record_rewrite(Rewrite rewrite, const std::string& new_path, FolderMoveResult& into) {
  switch (rewrite.outcome) {
    case RewriteOutcome::Untouched: break;
    case RewriteOutcome::Written:
      ++into.updated_memos;
      into.versions[new_path] = std::move(rewrite.version);
      break;
    case RewriteOutcome::Failed: into.failed_memos.push_back(new_path); break;
  }
}

// The rewrites after the folder's move, whose outcome is `moved`.
Result<FolderMoveResult, FolderError> rebase_after_move(platform::Under under, const std::filesystem::path& root,
                                                        std::string_view source_relative,
                                                        std::string_view target_relative, std::string_view name,
                                                        const StorageTree& subtree, platform::FileTimeMs now,
                                                        IoResult<void> moved) {
  FolderMoveResult result;
  result.path = join_storage_relative(target_relative, name);

  if (!moved) {
    const IoKind kind = moved.error().kind();
    // A folder that appeared in the target after the caller's check: never
    // replaced, never merged into.
    if (kind == IoKind::AlreadyExists || kind == IoKind::DirectoryNotEmpty)
      return err(FolderError::simple(FolderError::Kind::DuplicateName, std::string(name)));
    return err(FolderError::from_io(std::move(moved).error()));
  }

  // Stays empty when either path does not normalise. The memos are then still read, so unreadable
  // ones are reported, but their lines come back as they were and nothing is written.
  std::optional<storage::FolderRemap> remap;
  if (normalize_relative_path(source_relative) && normalize_relative_path(result.path))
    remap = storage::FolderRemap{storage::split_path_segments(source_relative),
                                storage::split_path_segments(result.path)};

  // Memo paths are relative to the moved folder, so the same tail is joined to both places: with
  // "x/c" moved into "a/b", "s/n.md" goes from "x/c/s/n.md" to "a/b/c/s/n.md". An empty subtree
  // skips all rewriting; the flattening passes one and calls rebase_moved_memo itself later.
  for (const MemoNode* memo : collect_tree_memos(subtree)) {
    const std::string old_path = join_storage_relative(source_relative, memo->path);
    const std::string new_path = join_storage_relative(result.path, memo->path);
    auto rebase = [&](const std::vector<std::string>& lines) {
      return remap ? storage::rebase_image_links(old_path, new_path, remap, lines) : lines;
    };
    record_rewrite(rewrite_moved_memo(under, root, new_path, rebase, now), new_path, result);
  }
  return result;
}

}  // namespace

Result<FolderMoveResult, FolderError> move_folder_and_rebase_links(
    platform::Under under, const std::filesystem::path& root, std::string_view source_relative,
    const std::filesystem::path& source_absolute, std::string_view target_relative,
    const std::filesystem::path& target_absolute, std::string_view name, const StorageTree& subtree,
    platform::FileTimeMs now) {
  // The move is an argument, so it has finished before the routine's body runs.
  return rebase_after_move(under, root, source_relative, target_relative, name, subtree, now,
                           platform::move_no_replace(under, source_absolute, target_absolute / std::string(name)));
}

// source_relative serves only to work out the links and is never opened; the folder itself is
// found through `from` and source_absolute.
Result<FolderMoveResult, FolderError> move_folder_and_rebase_links(
    platform::Under under, const std::filesystem::path& root, std::string_view source_relative, platform::Under from,
    const std::filesystem::path& source_absolute, std::string_view target_relative,
    const std::filesystem::path& target_absolute, std::string_view name, const StorageTree& subtree,
    platform::FileTimeMs now) {
  return rebase_after_move(
      under, root, source_relative, target_relative, name, subtree, now,
      platform::move_no_replace(from, source_absolute, under, target_absolute / std::string(name)));
}

// Leaves into.path alone, so one result can gather memos over many calls.
void rebase_moved_memo(platform::Under under, const std::filesystem::path& root, const std::string& old_path, const std::string& new_path,
                       const LinkTargetMap& moved, platform::FileTimeMs now, FolderMoveResult& into) {
  auto rebase = [&](const std::vector<std::string>& lines) {
    return storage::rebase_image_links(old_path, new_path, moved, lines);
  };
  record_rewrite(rewrite_moved_memo(under, root, new_path, rebase, now), new_path, into);
}

Json folder_move_result_to_json(const FolderMoveResult& result) {
  Json out = Json::object();
  out["path"] = sanitize_utf8(result.path);
  out["updatedMemos"] = result.updated_memos;
  // Starts as an array, so a move without failures gives an empty list and not null.
  Json failed = Json::array();
  for (const auto& p : result.failed_memos) failed.push_back(sanitize_utf8(p));
  out["failedMemos"] = std::move(failed);
  out["versions"] = memo_versions_to_json(result.versions);
  return out;
}

}  // namespace vellox::storage
