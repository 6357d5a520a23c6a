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
// The same for a folder already open (the target of a storage move).
void remember_connected_folder(const std::filesystem::path& path, const std::string& id,
                               std::shared_ptr<const platform::RootFolder> folder);

}  // namespace vellox::storage
