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
  // The root folder, open and found to hold this storage's marker. Every
  // file call on a path below root resolves from it (platform/root_folder.h).
  std::shared_ptr<const platform::RootFolder> folder;
};

struct AppConfig;

// Reads config.json on every call; fails with STORAGE_MISSING when no storage
// is connected, its folder is gone, its folder holds another storage's
// marker, or the path now leads to a folder without the marker where it
// led to the storage's own folder before (a link re-pointed, a folder put
// in its place). The folder is opened once and kept while the
// path leads to it; it becomes the folder that paths below it resolve from.
AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir);
// The same from a configuration already read, for a command that needs the
// rest of it too: one read serves both.
AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config);
// For a command that connects the folder at path: when the paths below it
// resolve from a folder that is no longer the one there (deleted, or another
// put in its place), the folder there now becomes the one they resolve from,
// so that the connection works on what it checks.
void resolve_folder_afresh(const std::filesystem::path& path);

}  // namespace vellox::storage
