#pragma once
// The memo commands: reading, saving and creating memos, renaming them after
// their titles and moving them, settling interrupted saves, conflict copies
// and recreated memos, and a memo's information and created date.
//
// Paths are storage-relative with "/" separators. The checks that decide
// which file is meant (hidden segments, folder parts, names) look at the
// normalised path ("\" becomes "/", outer slashes go), so they judge the
// file that is actually read or written, and every path a command answers
// names that file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/storage_arg.h"
#include "dispatch/command_table.h"
#include "error.h"
#include "memo/format.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "storage/memo_move.h"
#include "storage/scan.h"

namespace vellox {

void register_memo_commands(CommandTable& table);

namespace memo_cmd {

using std::filesystem::path;

// --- reading and saving ---

// What a page holds as "the file as I last saw it" (memo/version.h).
using memo::memo_version;

struct OpenedMemo {
  std::string path;  // as the caller sent it
  std::vector<std::string> lines;
  std::string title;
  std::string version;  // memo_version of the bytes read
};

struct MemoSaveResult {
  bool written = false;
  bool converted_to_utf8 = false;
  std::vector<storage::ImageLinkFix> image_link_fixes;
  // The lines as they went to the file (after the image-link repair).
  std::vector<std::string> saved_lines;
  // The file the save left, read right after it (none if that failed): the
  // watcher tells the save's own notifications from a later outside edit by it.
  std::optional<platform::FileIdentity> left;
  // memo_version of the bytes the file holds after the save.
  std::string version;
};

// Each memo helper works in the storage the command was handed
// (arg::storage()), which a command of several steps keeps throughout.
AppResult<OpenedMemo> open_memo(const storage::ConnectedStorage& storage, std::string_view memo_path);
// Writes edited lines over an existing memo, keeping its created stamp and
// repairing image links that no longer resolve. Never creates a memo.
// With expected_version, the save writes only while the file still holds the
// bytes of that version; otherwise it writes nothing and fails with
// CONFLICT (the check runs in the save's own turn, and once more right
// before the replacement).
AppResult<MemoSaveResult> save_memo_lines(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                          std::vector<std::string> lines, platform::FileTimeMs now,
                                          const std::optional<std::string>& expected_version = std::nullopt);
// The error of a save whose file changed since the page last saw it.
AppError memo_changed_error(std::string_view memo_path);
// Creates a memo named after the title of its lines in a folder; answers the
// new memo's path.
AppResult<std::string> create_memo(const storage::ConnectedStorage& storage, std::string_view folder,
                                   const std::vector<std::string>& lines, platform::FileTimeMs now);

Json read_memo_content_to_json(const OpenedMemo& memo);
Json memo_save_result_to_json(const MemoSaveResult& result);

// --- renaming and moving ---

struct MemoRenameResult {
  std::string path;
  std::vector<std::string> lines;
  MemoSaveResult save;
};

struct TitleSyncResult {
  bool changed = false;
  std::vector<std::string> lines;
  bool converted_to_utf8 = false;
};

struct MemoRename {
  std::string from;
  std::string to;
};

// Renames the file after the memo's title; answers the path afterwards.
AppResult<std::string> rename_memo_after_title(const storage::ConnectedStorage& storage, std::string_view memo_path);
// The same, except for conflict copies and memos without a title line.
AppResult<std::string> rename_memo_for_outside_edit(const storage::ConnectedStorage& storage,
                                                   std::string_view memo_path);
AppResult<MemoRenameResult> rename_memo(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                        std::string_view new_name, platform::FileTimeMs now);
AppResult<TitleSyncResult> sync_title_to_file_name(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                                   platform::FileTimeMs now);
AppResult<std::string> move_memo(const storage::ConnectedStorage& storage, std::string_view memo_path, std::string_view folder,
                                 platform::FileTimeMs now);
// Every memo of a tree: a level's memos first, then each of its folders in
// order, depth first.
std::vector<std::string> collect_memo_paths(const storage::StorageTree& tree);
// Renames every memo of the connected storage after its title and follows
// the last memo of the storage state.
// What each rename left is recorded in the own-write scope, under the
// memo's old and its new path.
// app_data: where the storage state is kept.
AppResult<std::vector<MemoRename>> align_memo_names(const storage::ConnectedStorage& storage, const path& app_data);

Json memo_rename_result_to_json(const MemoRenameResult& result);
Json title_sync_result_to_json(const TitleSyncResult& result);
Json memo_renames_to_json(const std::vector<MemoRename>& renames);

// The memo stem of a path: the name after the last "/" without its last
// three bytes; empty for names of three bytes or fewer; the whole name when
// the cut would split a character.
std::string memo_stem_of_path(std::string_view memo_path);

// --- interrupted saves and conflict copies ---

struct InterruptedSave {
  std::string path;
  std::uint64_t saved_at_ms = 0;
};

struct SaveLeftovers {
  std::vector<path> temporary;  // "*.md.tmp"
  std::vector<path> backup;     // "*.md.bak"
  std::vector<path> replaced;   // ".vellox-replaced-*.tmp" (storage::is_replaced_file_name)
};

IoResult<SaveLeftovers> collect_save_leftovers(platform::Under under, const path& folder);
// The memo a leftover belongs to: the stem before the seven-byte ending
// (".md.tmp" or ".md.bak" in any ASCII case) followed by ".md".
std::optional<path> derive_leftover_memo_path(const path& leftover, std::string_view ending);
// Decodes as a memo and ends with a created-stamp line.
bool temp_file_is_intact(std::string_view bytes);

AppResult<std::vector<InterruptedSave>> find_interrupted_saves(const storage::ConnectedStorage& storage);
AppResult<void> resolve_interrupted_save(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                         bool recover);
AppResult<std::string> save_conflict_copy(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                          const std::vector<std::string>& lines, platform::FileTimeMs now);
AppResult<bool> recreate_memo(const storage::ConnectedStorage& storage, std::string_view memo_path,
                              const std::vector<std::string>& lines, platform::FileTimeMs now);

Json interrupted_saves_to_json(const std::vector<InterruptedSave>& saves);

// --- information and created date ---

struct MemoInfo {
  std::optional<std::string> created;
  std::optional<std::string> modified;
  std::string location;
};

struct ResolvedMemo {
  path root;       // as the configuration names it
  path full;       // the memo file, links in its folders resolved
  std::string normalized;  // the storage-relative path in its normal form
};

// The stricter lookup: no segment may begin with ".", and the path must name
// a regular file (not a folder, not a link).
AppResult<ResolvedMemo> resolve_memo_path(const storage::ConnectedStorage& storage, std::string_view memo_path);
AppResult<MemoInfo> read_memo_info(platform::Under under, const ResolvedMemo& memo);
Json memo_info_to_json(const MemoInfo& info);

// --- helpers shared by the memo command files ---
namespace detail {

// At least four bytes and a lower-case form ending in ".md".
bool is_memo_path(std::string_view memo_path);
AppError not_memo_error(std::string_view memo_path);
// The normal form of a path, or the invalid-path error naming the text.
AppResult<std::string> normalized_or_error(std::string_view text);
// The normal form of a path a writing command takes: also refuses segments
// beginning with ".", where the storage keeps what the tree never shows.
AppResult<std::string> normalized_for_write(std::string_view text);
// Writes a new memo file that must not exist, never replacing one that
// appeared meanwhile (AlreadyExists). The bytes go into a temporary file
// beside it first, so the memo name never holds a half-written file.
IoResult<void> write_new_memo_file(platform::Under under, const path& target, std::string_view bytes);
// Writes bytes as a new memo in folder (folder_rel: its storage-relative
// path) under the first name from stem that is free, taking each candidate
// with an exclusive create; a name that appeared since the listing joins
// taken and the next one is tried. Answers the new memo's path; too_long
// when no name fits the budget.
AppResult<std::string> write_memo_under_free_name(platform::Under under, const path& folder, std::string_view folder_rel,
                                                  std::string_view stem, std::vector<std::string>& taken,
                                                  std::size_t budget, std::string_view bytes,
                                                  const AppError& too_long);

struct LocatedMemo {
  storage::ConnectedStorage storage;
  std::string normalized;  // the storage-relative path in its normal form
  path full;               // the memo file, links in its folders resolved
};
// The connected storage, the memo path rule, the path's normal form and the
// path guard.
AppResult<LocatedMemo> locate_memo(const storage::ConnectedStorage& storage, std::string_view memo_path);
// The same for a command that writes the memo, which also refuses segments
// beginning with "." (see normalized_for_write). The lines it is to write,
// when given, are checked for line breaks before the path is judged.
AppResult<LocatedMemo> locate_memo_for_write(const storage::ConnectedStorage& storage, std::string_view memo_path,
                                             const std::vector<std::string>* lines = nullptr);

memo::CreatedStamp stamp_of_now(platform::FileTimeMs now);

void register_save_commands(CommandTable& table);
void register_rename_commands(CommandTable& table);
void register_recovery_commands(CommandTable& table);
void register_info_commands(CommandTable& table);

}  // namespace detail
}  // namespace memo_cmd
}  // namespace vellox
