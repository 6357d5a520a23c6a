#pragma once
// The connected storage: the folder that the configuration names as current.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::storage {

struct ConnectedStorage {
  std::filesystem::path root;  // as the configuration stores it
  std::string id;              // as the recent-storage list stores it
  // The root folder, open and found to hold this storage's marker (or
  // none). Every file call below root takes it (platform::Under) and
  // resolves from it; never null in a value a lookup gives.
  std::shared_ptr<const platform::RootFolder> folder;
};

struct AppConfig;

// Reads config.json on every call; fails with STORAGE_MISSING when no storage
// is connected, its folder is gone, or its folder holds another storage's
// marker. The first call for a storage in a run opens its folder, and from
// then on that folder is the storage: when the path leads elsewhere later
// (the folder moved away and another put in its place, a link re-pointed),
// the answer is STORAGE_MISSING, until the storage is connected again. The
// run remembers the folder, not a descriptor of it: each call opens it
// afresh, and the value holds the open root folder, which every file call
// below the storage takes, for as long as the caller keeps it.
AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir);
// The same from a configuration already read, for a command that needs the
// rest of it too: one read serves both.
AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config);
// Opens the folder at path as the storage with this id, for this run (the
// first use of the configured one): the folder there now becomes the one
// that lookups compare with. last_file_system: the file system the storage
// was last connected on at path, as its recent entry keeps it (none: not
// kept). Not a folder without a marker where the marker alone could tell
// it (a weak identity), nor one the start's rule does not take now
// (judge_at_a_start: on another file system than the storage's, or holding
// nothing at all while the storage may lie on another volume):
// STORAGE_MISSING, and the reconnection decides.
AppResult<std::shared_ptr<const platform::RootFolder>> connect_storage_at(
    const std::filesystem::path& path, const std::string& id,
    const std::optional<std::string>& last_file_system = std::nullopt);

// What a start makes of the folder that stands at the storage's path, the
// run having taken no folder there for the storage yet: the one rule of
// the reconnection and of the first use in a run, judged on the open folder
// they go on with.
enum class AtAStart {
  // Its marker names the storage; or, holding anything, it lies on the file
  // system the storage was last connected on, or nothing kept which that
  // was (an older configuration): the storage, which the start rules may
  // give its marker again.
  TheStorage,
  // The same, but it holds nothing at all, the marker included (the mount
  // point a drive left, a folder made anew): the storage only once it lies
  // on no other volume, every volume heard.
  TheStorageIfNowhereElse,
  // No marker of the storage, and not on the file system the storage was
  // last connected on, as far as that can be told: by the file system's own
  // id (platform::file_system_id). A device number tells nothing from one
  // run to the next (another drive in the slot is given it), so where
  // either has no id of its own the folder is not taken either. Nothing is
  // written into it; the storage is looked for on the other volumes, and is
  // missing until it is found or the user picks a folder.
  NotTheStorage,
};
AtAStart judge_at_a_start(const platform::RootFolder& folder, const std::string& id,
                          const std::optional<std::string>& last_file_system);

// What, besides the rule, says which storage a folder connected anew is.
enum class ConnectedBy {
  // The rule alone: a reconnection, the first use.
  Rule,
  // The user picked it: at the path where a storage with its id lay when
  // last connected, it is that storage, whatever the rule says (the user's
  // answer to the storage gone missing).
  UsersPick,
  // Work on the connected storage put it there (a move's target, the
  // storage's own folder restored): it carries that storage on as long as
  // the id stays.
  WorkOnTheStorage,
};

// The folder as the app's own writes leave it, whose identity is the one
// to remember: on an overlay, the first write into a folder of the lower
// layer copies it up, and it gets another birth time then. Written: the
// caller has written into it already (an opening's write probe); else the
// probe is made here, where it matters.
IoResult<std::shared_ptr<const platform::RootFolder>> as_the_app_writes_it(
    std::shared_ptr<const platform::RootFolder> folder, const std::filesystem::path& path, bool written = false);

// Connects an open folder at path as the storage with this id (an opening,
// the target of a storage move, a restored storage) and answers its folder
// number: which of the folders connected under this id in this run it is.
// The first is 0. A folder gets the number of the storage it is by
// match_connected_storage's rule, or else as `by` says; any other
// folder gets the next number. Two folders can claim one id (a copy of a
// storage picked while the storage still lies elsewhere); the page tells
// them apart by the number (its "folderRound"), so that nothing it holds
// for one is written into the other.
int remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                              const platform::RootFolder& folder, ConnectedBy by = ConnectedBy::Rule);

// Whether this run's connection is the storage with this id at this path.
bool connected_at(const std::filesystem::path& path, const std::string& id);

// The one rule that says whether a folder is a storage this run connected
// before, come back (SameFolder or ByMarker):
// - the same folder (platform::RootPlace::judge: what the file system
//   keeps, and where that is weak the folder's marker holding the
//   storage's id too);
// - or a folder whose marker holds its id, only once that storage's own
//   file system is gone (mounted nowhere, by its device, type and source
//   and its own id: platform::file_system_mounted) and the storage is not
//   back at its path nor, as far as every volume was heard, at the same
//   place on another volume: the drive plugged in again under another
//   device number and, on FAT and exFAT, other inode numbers. While the
//   file system that held the storage is mounted, at any place, the
//   storage may still lie on it: a copy elsewhere, or another folder put
//   at its path, is not the storage.
// Where RootPlace::judge cannot tell (a drive and its byte copy mounted at
// once), the folder is not taken for the storage either (CannotTell, with
// the reason).
// The file system found gone stays so until the storage is seen again as
// the same folder: a file system mounted later may be given its numbers.
//
// The connected storage: for the reconnection, which opens nothing else in
// its place. Unknown while the run has connected none.
struct StorageMatch;
StorageMatch match_connected_storage(const platform::RootFolder& folder);
// The connected storage was not found: remembers its file system as gone
// when it is no longer mounted (the lookups and the reconnection call it).
void connected_storage_found_missing();
// How a folder relates to the storages the run connected under this id.
enum class FolderMatch {
  NotTheStorage,
  SameFolder,  // the storage itself
  ByMarker,    // only its marker speaks for it, its file system gone
  // It may be the storage and may be another folder: two mounted file
  // systems show its file-system id, or one that would tell was not heard.
  CannotTell,
  Unknown,  // the run connected none under this id
};
struct StorageMatch {
  FolderMatch match = FolderMatch::Unknown;
  std::string why;          // for CannotTell
  bool two_drives = false;  // for CannotTell: platform::Sameness::two_drives
};
// Where the run connected none under the id (a start), the folder's
// file-system id must still tell which drive it is on: while another
// mounted file system shows it (a byte copy of the drive beside it), the
// answer is CannotTell (platform::judge_unremembered), else Unknown.
StorageMatch match_storage_with_id(const platform::RootFolder& folder, const std::string& id);
// Any storage connected under this id in the run: for a storage looked for
// on other volumes. True when the run has connected none under this id
// (the start-up rules decide then).
bool may_be_storage_with_id(const platform::RootFolder& folder, const std::string& id);
// The same, false when the run has connected none under this id: for a
// folder that holds an id another folder claims too, which keeps it when it
// is the storage this run connected under it.
bool is_storage_connected_under(const platform::RootFolder& folder, const std::string& id);

// A new run: no folder has been connected yet (the start-up rules decide
// what the configured path holds).
void forget_connected_storages();

}  // namespace vellox::storage
