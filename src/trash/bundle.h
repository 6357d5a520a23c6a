#pragma once
// What every trash operation shares: the trash folder, the entry texts that
// name its bundles, the restore record a bundle carries, and the trash error.
// A bundle is one folder directly inside ".trash" holding the deleted item
// (or, for image clean-ups, loose image files) and "restore.json".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "index/search_index.h"
#include "memo/format.h"
#include "platform/root_folder.h"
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
  std::string original_path;  // storage-relative, '/' separators; empty when missing
  std::string deleted_at;     // YYYY-MM-DDTHH:MM:SS+HH:MM; empty when missing
  bool emptied = false;      // handed to the system trash
  std::optional<std::string> cleaned_at;  // images bundles only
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
// The bundle folder must exist; it is never made.
IoResult<void> write_restore_info(platform::Under under, const std::filesystem::path& bundle, std::string_view bytes);

// Creates one folder level (the parent must exist). An existing folder (or a
// link to one) is fine; anything else in the way is AlreadyExists.
IoResult<void> create_hidden_dir(platform::Under under, const std::filesystem::path& folder);

// YYYY-MM-DDTHH:MM:SS+HH:MM with the offset of the local time.
std::string format_local_timestamp(const platform::LocalTimeParts& local);
// YYYYMMDD-HHMMSS: the start of a bundle's name.
std::string format_bundle_stamp(const platform::LocalTimeParts& local);

// The longest path below the folder, in UTF-16 units: over every entry at
// any depth, the sum of (name length + 1) from the folder down to it.
// Unreadable entries are skipped; links count by their own name and are not
// entered; a file, or a folder that cannot be listed, gives 0.
std::size_t longest_relative_path_len(platform::Under under, const std::filesystem::path& folder);
// The room (UTF-16 units) that a new bundle's name may take so that the
// deepest path inside the bundle stays within 259 units: 259 - n, where n is
// the trash folder's path, the item's own name, 2 separators and the item's
// longest inner path; 0 when n is over 259.
std::size_t bundle_name_budget(platform::Under under, const std::filesystem::path& trash_dir, std::string_view item_name,
                               const std::filesystem::path& item);
// prefix (the stamp and '_') followed by as much of the item part as fits
// the budget, with trailing dots and spaces removed; the stamp alone when
// nothing of the item part is left. The name also stays short enough in
// UTF-8 bytes for a file system's 255-byte names, " (1000)" included.
std::string make_bundle_name(std::string_view prefix, std::string_view item_part, std::size_t budget);
// Creates the bundle folder under `name`, or "name (2)" ... "name (1000)"
// when taken: the final name and the folder.
struct CreatedBundle {
  std::string name;
  std::filesystem::path folder;
};
IoResult<CreatedBundle> create_bundle_dir(platform::Under under, const std::filesystem::path& trash_dir, std::string_view name);

// Reads the bundle's restore.json; a read or parse failure gives nothing,
// and callers treat such a bundle as unreadable.
std::optional<RestoreInfo> read_restore_info(platform::Under under, const std::filesystem::path& bundle);

// The name under which the item lies inside its bundle: the last '/'-segment
// of originalPath (a '\' is part of a name, as in every storage path; the
// records this app writes never used another separator). The record may
// have been edited, so the segments before it need not form a valid storage
// path; the name itself must be a plain name: nothing when it is empty,
// begins with '.', holds a NUL or consists of dots and white space only.
std::optional<std::string> original_item_name(std::string_view original_path);

// Where a record's originalPath sends the item back. The record lies in the
// storage and anyone can edit it, so a path that does not normalise ("..",
// ".", absolute) or that has a segment beginning with '.' names no
// place the item may go to: it goes to the top folder instead (`trusted`
// false).
struct OriginalPlace {
  std::string name;  // the item's name in the bundle
  // The path the item's image links were written from: the normalised
  // originalPath, or the name alone when it does not normalise.
  std::string path;
  std::optional<std::string> parent;  // the folder to go back to; nothing: the top
  bool trusted = true;
};
std::optional<OriginalPlace> original_place(std::string_view original_path);

// Whether a folder directly in ".trash" may be a bundle by its name: one
// rule for the list of the trash, an entry that names a bundle, the names
// a hand-off note holds and every name a bundle is given, so that no bundle
// ever gets a name the trash cannot list and act on. Not empty, at most
// 255 bytes, UTF-8, no '/' or NUL, not beginning with '.', not made of dots
// and white space only.
bool is_bundle_name(std::string_view name);

// The storage's trash folder.
std::filesystem::path trash_dir_of(const std::filesystem::path& storage_root);

// Where a resolved path really lies in the storage: its '/'-separated path
// relative to the storage root's real folder ("" for the root itself);
// nothing when it lies outside or the root cannot be resolved. Below a root
// its real folder is where the open root lay when it was opened; outside it
// is resolved from the root's path.
std::optional<std::string> real_relative_path(platform::Under under, const std::filesystem::path& storage_root,
                                              const std::filesystem::path& resolved);

// Tells the search index of one change in the storage the command worked in
// (an index that serves another storage by now ignores it).
void report_change_to_index(platform::Under under, const std::filesystem::path& storage_root, index::SearchIndex& search_index,
                            index::StorageChange::Kind kind, const std::string& path);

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

// The bundle's name that an entry gives. The entry must normalise to exactly
// ".trash/<name>" with a bundle's name (is_bundle_name; a backslash counts
// as '/'); otherwise an invalid-path error carrying the entry as given.
Result<std::string, TrashError> trash_bundle_name(std::string_view entry);

// The bundle folder that an entry names (trash_bundle_name). A path that
// leaves the storage is a Path error; a bundle that is not an existing
// folder is NotFound carrying the entry as given. For reading: the path is
// resolved again by whatever reads it.
Result<std::filesystem::path, TrashError> resolve_trash_bundle(platform::Under under,
                                                               const std::filesystem::path& storage_root,
                                                               std::string_view entry);

// Another program can put anything under a bundle's name at any moment: a
// link to a folder of the user's inside the storage among them, which every
// path below the storage would follow. So a bundle that is acted on is
// opened once, as a real folder directly in the trash folder held, without
// following a link, and every later step on it (its record, its item, its
// images, its hand-off) is taken beneath that open folder or checked
// against it; its name is only ever renamed or removed from the trash
// folder, where nothing leads out.
IoResult<std::shared_ptr<const platform::RootFolder>> open_bundle(const platform::RootFolder& trash,
                                                                  std::string_view name);

// A bundle an entry names, held for the steps on it: the bundle in the
// trash folder held (`trash`: none when there is none), opened there
// (open_bundle). Errors as resolve_trash_bundle's.
struct HeldBundle {
  std::string name;
  std::shared_ptr<const platform::RootFolder> folder;
};
Result<HeldBundle, TrashError> open_trash_bundle(const platform::RootFolder* trash,
                                                 const std::filesystem::path& storage_root, std::string_view entry);

}  // namespace vellox::trash
