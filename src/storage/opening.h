#pragma once
// Opening a folder as the storage: the checks, the repair of an interrupted
// restore, the marker (found, written again or issued anew), copies that
// share an id, storages that moved to another volume, and the entry in the
// configuration that makes the folder the connected storage.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::storage {

struct OpenedStorage {
  std::string path;  // the folder as it was asked for
  std::string id;
  // The folder had no valid marker but was known or held memos, and this
  // opening wrote its marker again.
  bool regenerated = false;
  // An interrupted restore was rolled back.
  bool recovered = false;
  // The path that was asked for, when the storage was found on another volume.
  std::optional<std::string> relocated_from;
  // The other folder that holds the same id, when this one took a new id.
  std::optional<std::string> duplicate_of;
  // Which of the storages connected under this id in this run this one is
  // (remember_connected_folder); 0 for the first.
  int folder_round = 0;
  bool operator==(const OpenedStorage&) const = default;
};

// No marker, no memo content, nothing else (and creation not asked for).
struct EmptyFolder {
  bool operator==(const EmptyFolder&) const = default;
};
// No marker, no memo content, but other entries.
struct FolderWithOtherFiles {
  bool operator==(const FolderWithOtherFiles&) const = default;
};

using OpenOutcome = std::variant<OpenedStorage, EmptyFolder, FolderWithOtherFiles>;

// {"kind": "opened", "path", "id", "regenerated", "recovered",
//  "relocatedFrom", "duplicateOf"} with null for an absent text, and
//  "folderRound" when it is not 0;
// {"kind": "empty"}; {"kind": "otherFiles"}.
Json open_outcome_to_json(const OpenOutcome& outcome);

// Storage folder paths denote the same folder (make_path_key, exact case).
bool is_same_storage_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Refuses a folder that lies inside another storage: the first parent folder
// (nearest first, up to "/") with a valid marker gives INVALID_INPUT
// "다른 저장소({}) 안의 폴더입니다" as message and detail. A path reached
// through a link is judged by where it really lies as well.
AppResult<void> reject_nested_storage(const std::filesystem::path& path);

// The nearest storage below a folder, within the depth that memo detection
// looks at (three folder levels, dot-named folders and links left out).
IoResult<std::optional<std::filesystem::path>> find_inner_storage(platform::Under under,
                                                                  const std::filesystem::path& folder);
// Refuses a folder that holds another storage below it: giving it a marker
// would leave that storage inside a storage, where it can never be opened
// again. INVALID_INPUT "다른 저장소({})가 들어 있는 폴더입니다" as message and
// detail.
AppResult<void> reject_storage_inside(platform::Under under, const std::filesystem::path& folder);

// A storage that is no longer at `path` is looked for at the same place on
// the other mounted volumes (platform/volumes.h): /media/u/USB1/Memos may now
// be /media/u/USB2/Memos. Only paths that lie on a volume are searched for.
struct StorageElsewhere {
  // The storage itself, or the only folder that holds its marker, every
  // volume heard.
  std::optional<std::filesystem::path> found;
  // Every base listed and every volume heard, and none holds a folder with
  // the storage's marker: the storage lies on no other volume.
  bool nowhere = false;
  // Two mounted drives show the storage (a drive and its byte copy).
  bool two_drives = false;
};
StorageElsewhere look_for_storage_on_other_drives(const std::filesystem::path& path, std::string_view id);
// Where it was found (look_for_storage_on_other_drives().found).
std::optional<std::filesystem::path> find_storage_on_other_drives(const std::filesystem::path& path,
                                                                  std::string_view id);
// Whether a folder holds no entry at all, the marker included (the mount
// point a drive left, a folder made anew); false where it cannot be listed.
bool holds_nothing(platform::Under under, const std::filesystem::path& folder);

// Opens a folder, or finds a vanished storage on another volume and opens it
// there (relocatedFrom then names the path that was asked for); a folder
// found there is taken only when it may be the storage this run connected
// under the id (may_be_storage_with_id). Answers an opening the user asked
// for: a folder at the path where a storage lay is that storage
// (ConnectedBy::UsersPick). A folder that cannot be told from a storage
// this run connected under its id (the drive beside its byte copy) is not
// opened: STORAGE_MISSING, nothing written.
AppResult<OpenOutcome> open_or_find_storage(const std::filesystem::path& app_data_dir,
                                            const std::filesystem::path& path, bool create_if_empty);

// A reconnection that opened nothing: the storage is missing.
struct StorageNotBack {
  // A folder stands at the path, and it is not the storage.
  bool other_folder = false;
  // Two mounted drives show the storage's file-system id and folder (a
  // drive and its byte copy): nothing tells which holds the storage until
  // one of them is taken away.
  bool two_drives = false;
  // The folder at the path was not heard within the wait (its volume does
  // not answer): whether the storage is there cannot be told.
  bool not_answering = false;
  bool operator==(const StorageNotBack&) const = default;
};

// A reconnection (reconnect_last_storage): open_or_find_storage without
// createIfEmpty, except that
// - the storage's own folder is looked at as a folder on another volume
//   (platform/bounded_look.h): a share that does not answer keeps no
//   command waiting, and cannot tell: the storage is missing;
// - once this run has connected the storage at path, a folder found there
//   (or on another volume) that is not that storage come back
//   (match_connected_storage) is not opened and nothing is written into
//   it; the storage is looked for on the other volumes as when nothing
//   stands at the path (its drive back under another volume name, its
//   empty mount point left), and missing when it is not found there;
// - at a start (the run has connected no folder at path), the folder there
//   is the storage only as judge_at_a_start (storage/connected.h) says of
//   it: one without the storage's marker on another file system than the
//   storage was last connected on (the mount point its drive left, another
//   drive mounted there) is not opened, nor one that holds nothing at all
//   while the storage may lie on another volume; the storage found there
//   is opened instead, and where a volume was not heard or a folder
//   elsewhere holds the storage's marker but is not taken, the storage is
//   missing and nothing is written at the path;
// - a folder that cannot be told from a byte copy of its drive, in this
//   run or at a start, is not opened either;
// - nothing at the path and nothing found elsewhere is missing, not an
//   error.
AppResult<std::variant<OpenOutcome, StorageNotBack>> reopen_connected_storage(
    const std::filesystem::path& app_data_dir, const std::filesystem::path& path);

// The opening procedure proper for a folder that is expected to exist. Only
// the kind opened changes the configuration; every error, empty and
// otherFiles leave it as it was.
AppResult<OpenOutcome> connect_storage_folder(const std::filesystem::path& app_data_dir,
                                              const std::filesystem::path& path, bool create_if_empty);

}  // namespace vellox::storage
