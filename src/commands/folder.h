#pragma once
// The folder commands: create, rename and move a folder, list the folders
// that lie deeper than a storage allows, and bring them up. Each works in the
// storage the dispatcher hands it.
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_table.h"
#include "commands/storage_arg.h"
#include "error.h"

namespace vellox {

// The new folder's storage-relative path.
AppResult<std::string> create_folder(const storage::ConnectedStorage& storage, std::string_view parent,
                                     std::string_view name);
// The folder's storage-relative path afterwards.
AppResult<std::string> rename_folder(const storage::ConnectedStorage& storage, std::string_view path,
                                     std::string_view new_name);
// {"path", "updatedMemos", "failedMemos"}.
AppResult<Json> move_folder(const storage::ConnectedStorage& storage, std::string_view path, std::string_view target);
AppResult<std::vector<std::string>> find_deep_folders(const storage::ConnectedStorage& storage);
// {"moved": [{"from", "to"}], "updatedMemos", "failedMemos", "failedFolders",
// "versions"}; the work runs on the blocking pool and is waited for.
AppResult<Json> flatten_deep_folders(const storage::ConnectedStorage& storage);

void register_folder_commands(CommandTable& table);

}  // namespace vellox
