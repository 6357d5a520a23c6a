#pragma once
// The storage commands: finding, creating, opening and reconnecting
// storages, the list of recent storages, and the size of the connected one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_table.h"
#include "storage/config.h"

namespace vellox {

void register_storage_commands(CommandTable& table);

namespace storage {

// "Vellox" in the user's documents folder; NOT_FOUND "unknown path" when
// there is none. Nothing is created.
AppResult<std::filesystem::path> default_storage_folder();

// Memo files (".md", any letter case, more than the extension) at any depth
// below the folder, outside dot-named folders; links are neither entered nor
// counted. Only an error listing the folder itself is reported.
IoResult<std::uint64_t> count_memos(platform::Under under, const std::filesystem::path& folder);

// Sizes of all files below the folder, dot-named folders included; links
// neither entered nor counted. Only an error listing the folder itself is
// reported.
IoResult<std::uint64_t> used_bytes(platform::Under under, const std::filesystem::path& folder);

struct RecentStorageEntry {
  std::string path;
  std::string id;
  bool current = false;    // the same folder as the current storage
  // The folder exists; for the current storage, its lookup finds it there
  // (as every command's does).
  bool connected = false;
};

std::vector<RecentStorageEntry> build_recent_storage_list(const AppConfig& config);
Json recent_storage_list_to_json(const std::vector<RecentStorageEntry>& entries);

}  // namespace storage
}  // namespace vellox
