#pragma once
// The commands that write into the storage pass the storage write gate
// (storage/write_gate.h) for their whole run: while a restore replaces the
// storage or a relocation copies it, they are refused with a clear error.
#include <string_view>

#include "dispatch/command_table.h"

namespace vellox {

// Every command of the table that writes into a storage folder. A new such
// command is added here by name (or takes a pass itself in its work).
inline constexpr std::string_view kStorageWritingCommands[] = {
    // storages: opening writes the marker and repairs an interrupted restore
    "create_default_storage", "open_storage", "open_storage_in_subfolder", "reconnect_last_storage",
    // folders
    "create_folder", "rename_folder", "move_folder", "flatten_deep_folders",
    // memos
    "save_memo_content", "create_memo", "rename_memo_by_title", "rename_memo", "move_memo", "align_memo_names",
    "rename_memo_for_outside_edit", "sync_title_to_file_name", "resolve_interrupted_save", "save_conflict_copy",
    "recreate_memo", "set_memo_created",
    // trash
    "move_to_trash", "restore_from_trash", "process_returned_bundles", "empty_trash", "empty_expired_trash",
    // images
    "import_image", "import_image_data", "daily_image_cleanup", "restore_missing_images",
};

// Puts the gate around each of those commands that the table holds.
void guard_storage_writes(CommandTable& table);

}  // namespace vellox
