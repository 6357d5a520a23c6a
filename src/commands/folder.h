#pragma once
// The folder commands: create, rename and move a folder, list the folders
// that lie deeper than a storage allows, and bring them up. Each one finds the
// connected storage itself; those that write hold the own-write guard for
// their whole run so that the watcher does not report their changes back.
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_table.h"
#include "error.h"

namespace vellox {

// The new folder's storage-relative path.
AppResult<std::string> create_folder(std::string_view parent, std::string_view name);
// The folder's storage-relative path afterwards.
AppResult<std::string> rename_folder(std::string_view path, std::string_view new_name);
// {"path", "updatedMemos", "failedMemos"}.
AppResult<Json> move_folder(std::string_view path, std::string_view target);
AppResult<std::vector<std::string>> find_deep_folders();
// {"moved": [{"from", "to"}], "updatedMemos", "failedMemos", "failedFolders",
// "versions"}; the work runs on the blocking pool and is waited for.
AppResult<Json> flatten_deep_folders();

void register_folder_commands(CommandTable& table);

}  // namespace vellox
