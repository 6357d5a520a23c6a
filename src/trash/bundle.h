#pragma once
// What every trash operation shares: the trash folder, the entry texts that
// name its bundles, the restore record a bundle carries, and the trash error.
// A bundle is one folder directly inside ".trash" holding the deleted item
// (or, for image clean-ups, loose image files) and "restore.json".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "memo/format.h"
#include "platform/time.h"

namespace vellox::trash {

// The trash folder at the storage root; the tree scan passes it over like
// every dot name.
inline constexpr std::string_view kTrashDirName = ".trash";
inline constexpr std::string_view kRestoreFileName = "restore.json";

enum class BundleKind { Memo, Folder, Images };

// "memo", "folder", "images": the texts of the record's and the results'
// "type" key.
const char* serialize_bundle_kind(BundleKind kind);

// restore.json of a bundle.
struct RestoreInfo {
  BundleKind type = BundleKind::Memo;
  std::string originalPath;  // storage-relative, '/' separators; empty when missing
  std::string deletedAt;     // YYYY-MM-DDTHH:MM:SS+HH:MM; empty when missing
  bool emptied = false;      // handed to the system trash
  std::optional<std::string> cleanedAt;  // images bundles only
  bool operator==(const RestoreInfo&) const = default;
};

// The record from the file's bytes: exactly one JSON object with only white
// space around it. Unknown keys are passed over; a key given twice, a
// missing "type" or "emptied", a "type" outside the three texts (exact
// case) or a value of the wrong kind gives nothing. "cleanedAt" may be null.
std::optional<RestoreInfo> parse_restore_info(std::string_view bytes);
// The file's bytes: two-space indented JSON, members in the order of the
// record, empty texts and an absent cleanedAt left out, no final line end.
std::string serialize_restore_info(const RestoreInfo& info);
// Writes the bundle's restore.json in one step (through "restore.json.tmp").
IoResult<void> write_restore_info(const std::filesystem::path& bundle, std::string_view bytes);
// Deletes one file (a bundle's restore.json); never a folder.
IoResult<void> remove_file_path(const std::filesystem::path& path);

// Creates one folder level (the parent must exist). An existing folder (or a
// link to one) is fine; anything else in the way is AlreadyExists.
IoResult<void> create_hidden_dir(const std::filesystem::path& folder);

// YYYY-MM-DDTHH:MM:SS+HH:MM with the offset of the local time.
std::string format_local_timestamp(const platform::LocalTimeParts& local);

// Reads the bundle's restore.json; a read or parse failure gives nothing,
// and callers treat such a bundle as unreadable.
std::optional<RestoreInfo> read_restore_info(const std::filesystem::path& bundle);

// The name under which the item lies inside its bundle: the last segment of
// the normalised originalPath; nothing when it does not normalise or the
// name begins with '.'.
std::optional<std::string> original_item_name(std::string_view original_path);

// ".trash/<bundle name>": how commands and results name a bundle.
std::string trash_entry_text(std::string_view bundle_name);

struct TrashError {
  enum class Kind { NotFound, Path, Read, Io } kind;
  std::string text;                       // NotFound: the path or entry
  std::optional<PathError> path;          // Path
  std::optional<memo::MemoReadError> read;      // Read
  std::optional<IoError> io;              // Io

  static TrashError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}, {}, {}}; }
  static TrashError from_path(PathError e) { return {Kind::Path, {}, std::move(e), {}, {}}; }
  static TrashError from_read(memo::MemoReadError e) { return {Kind::Read, {}, {}, std::move(e), {}}; }
  static TrashError from_io(IoError e) { return {Kind::Io, {}, {}, {}, std::move(e)}; }
};

AppError trash_error_to_app_error(const TrashError& error);

// The bundle folder that an entry names. The entry must normalise to exactly
// ".trash/<name>" with a name not beginning with '.' (a backslash counts as
// '/'); otherwise an invalid-path error carrying the entry as given. A path
// that leaves the storage is a Path error; a bundle that is not an existing
// folder is NotFound carrying the entry as given.
Result<std::filesystem::path, TrashError> resolve_trash_bundle(const std::filesystem::path& storage_root,
                                                               std::string_view entry);

}  // namespace vellox::trash
