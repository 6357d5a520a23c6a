#pragma once
// The connected storage: the folder that the configuration names as current.
#include <filesystem>
#include <memory>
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
// the answer is STORAGE_MISSING, until the storage is connected again
// (connect_storage_at). The value holds the open root folder, which every
// file call below the storage takes.
AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir);
// The same from a configuration already read, for a command that needs the
// rest of it too: one read serves both.
AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config);
// Opens the folder at path as the storage with this id, for this run (a
// command that connects a storage, or the first use of the configured one):
// the folder there now becomes the one that lookups compare with.
AppResult<std::shared_ptr<const platform::RootFolder>> connect_storage_at(const std::filesystem::path& path,
                                                                          const std::string& id);
// The same for a folder already open (an opening, the target of a storage
// move, a restored storage). continues: the folder carries on the storage
// connected so far (a move's target, the same folder restored, the storage
// come back), as long as the id stays. Answers the folder's round: which of
// the folders connected under this id in this run it is. The first is 0; a
// folder that is none of those connected before under the id (by device
// and inode) and does not carry on the connected storage gets the next
// number. Two folders can claim one id (one put at a lost storage's path
// gets the id again from the recent list, or holds a copy of its marker);
// the page tells them apart by the round, so that nothing it holds for one
// is written into the other.
int remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                              std::shared_ptr<const platform::RootFolder> folder, bool continues = false);

// Whether this run's connection is the storage with this id at this path:
// the folder it opened there is the storage for the rest of the run.
bool connected_at(const std::filesystem::path& path, const std::string& id);
// Whether the open folder is the storage this run has connected, or that
// storage come back: the same folder (device and inode), or a folder on
// another device whose marker holds its id (its drive taken away and plugged
// in again, where the folder comes back with another device number, and on
// some file systems another inode). Another folder on the same device is
// not, even with a copy of the marker: it was made or copied there, and the
// storage's own folder, held open by the run, cannot have been.
// False while the run has connected none.
bool is_connected_storage_or_its_return(const platform::RootFolder& folder);

// A new run: no folder has been connected yet (the start-up rules decide
// what the configured path holds).
void forget_connected_storages();

}  // namespace vellox::storage
