#pragma once
// The pieces a memo move is built from: its error type with the texts the user
// sees, path joining, the taken names of the target folder, line comparison,
// the created stamp of the rewritten memo, and the list of image-link fixes
// that memo saves and moves report.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "storage/storage_path.h"

namespace vellox::storage {

struct MemoMoveError {
  enum class Kind { NotMemo, MemoMissing, FolderMissing, PathTooLong, ContentMismatch, Path, Read, Io };
  Kind kind = Kind::Io;
  // NotMemo: the path as passed; MemoMissing: the normalized memo path;
  // FolderMissing, PathTooLong: the target folder; ContentMismatch: the new
  // relative path.
  std::string text;
  std::optional<PathError> path;  // Path
  std::optional<IoError> io;      // Io; Read when the read itself failed

  static MemoMoveError simple(Kind kind, std::string text) { return {kind, std::move(text), {}, {}}; }
  static MemoMoveError from_path(PathError e) { return {Kind::Path, {}, std::move(e), {}}; }
  // No io: the memo's bytes could not be decoded.
  static MemoMoveError read(std::optional<IoError> e) { return {Kind::Read, {}, {}, std::move(e)}; }
  static MemoMoveError from_io(IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }

  // The text the user sees as the error's detail.
  std::string display() const;
};

AppError memo_move_error_to_app_error(const MemoMoveError& e);
MemoMoveError build_move_path_too_long_error(std::string_view folder);

// One repaired image-link target, as memo saves and moves report it.
struct ImageLinkFix {
  std::string from;
  std::string to;
  bool operator==(const ImageLinkFix&) const = default;
};

// base with every non-empty "/"-separated part of text appended; the caller
// has validated the text.
std::filesystem::path push_relative_segments(const std::filesystem::path& base, std::string_view text);
// Stems of the memo names in the folder, in listing order.
IoResult<std::vector<std::string>> list_target_memo_stems(platform::Under under, const std::filesystem::path& folder);
// The same, and the stems of interrupted saves' leftovers ("x.md.tmp",
// "x.md.bak"): a memo written under such a stem would be taken for the
// leftover's memo, and the leftover's text lost.
IoResult<std::vector<std::string>> list_taken_memo_stems(platform::Under under, const std::filesystem::path& folder);
// Byte-for-byte equality line by line; the caller has compared the counts.
bool compare_lines(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The memo's own stamp, else its file's creation time, else now, else
// 1970-01-01 without a time.
memo::CreatedStamp choose_created_stamp(const memo::MemoFile& file, platform::FileTimeMs now);
// For the copy that a failed move leaves behind; failures are ignored.
void remove_file_quietly(platform::Under under, const std::filesystem::path& path);
// Creation (birth) times cannot be set on Linux; kept so the move reads as
// designed. Never fails, never touches the file.
void set_file_creation_time(platform::Under under, const std::filesystem::path& path, platform::FileTimeMs time);
// Adds the member "imageLinkFixes" (always present, [] when empty) with one
// {"from", "to"} object per fix, in order.
void serialize_image_link_fixes(const std::vector<ImageLinkFix>& fixes, Json& object);

}  // namespace vellox::storage
