#pragma once
// A folder held open, handed to the system trash as the folder it is.
//
// The trash takes an entry by its name in an open folder. A folder known by
// its path outside every storage (the old storage folder after a move) can
// be renamed or exchanged by another program between the moment it is
// checked and the rename into the trash, and whatever lay at the path then
// would go. So the entry is first moved into a folder of our own beside it,
// whose name no other program knows, and looked at there: only when it is
// the folder that was checked is it handed over from there; anything else
// goes back to its name untouched, and nothing reaches the trash.
#include "error.h"
#include "platform/root_folder.h"
#include "platform/trash.h"

namespace vellox::platform {

enum class FolderHandOff {
  HandedOver,  // the folder is in the trash, recorded with its path
  NotThere,    // the path leads elsewhere now: nothing was handed over, nothing moved
};

// The folder goes to the trash as one item, the trash recording
// folder.path() (the path it was opened by) as the place to restore it to.
// A failure leaves it where it was: under its name, or, should that name
// have been taken meanwhile, in the folder beside it that the message names.
// `storage` is the storage connected now (outside when none): a home trash
// within it is no trash, as for an item of the storage (send_to_trash_at).
Result<FolderHandOff, TrashError> send_open_folder_to_trash(const RootFolder& folder, Under storage);

}  // namespace vellox::platform
