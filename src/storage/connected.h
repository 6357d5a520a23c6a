#pragma once
// The connected storage: the folder that the configuration names as current.
#include <filesystem>
#include <string>

#include "error.h"

namespace vellox::storage {

struct ConnectedStorage {
  std::filesystem::path root;  // as the configuration stores it
  std::string id;              // as the recent-storage list stores it
};

struct AppConfig;

// Reads config.json on every call; fails with STORAGE_MISSING when no storage
// is connected or its folder is gone.
AppResult<ConnectedStorage> connected_storage_root(const std::filesystem::path& app_data_dir);
// The same from a configuration already read, for a command that needs the
// rest of it too: one read serves both.
AppResult<ConnectedStorage> connected_storage_in(const AppConfig& config);

}  // namespace vellox::storage
