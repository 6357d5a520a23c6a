#pragma once
// The one hand-off to the system trash: whatever the application deletes for
// good (emptied trash bundles, images no memo links, the old folder after a
// relocation) goes there, from where the user can still take it back.
#include <filesystem>
#include <string>

#include "error.h"
#include "platform/trash.h"

namespace vellox::trash {

// Moves the file or folder (as one item) into the system trash. Below a
// storage's root the item is found beneath it and handed over from its open
// parent folder: exactly the entry that lies there, never what a link on the
// way leads to outside the storage (that fails with OutsideRoot); outside (a
// storage's old folder after a move) it is found by its path. A system
// trash that lies within the storage takes nothing from it (it answers as a
// drive without one). A missing path fails with NotFound at once; every
// other failure is kind Other with a Korean text and leaves the item where
// it was.
IoResult<void> send_to_recycle_bin(platform::Under under, const std::filesystem::path& path);

// The entry `name` of the folder `parent` held open into the system trash,
// only while it is `item`, the folder held open (a trash bundle): whatever
// another program exchanged in under the name by then stays (the hand-off
// puts it back) and the hand-off fails. The trash records item.path().
// Other failures as above; the item stays.
IoResult<void> send_held_to_recycle_bin(platform::Under storage, const platform::RootFolder& parent,
                                        const std::string& name, const platform::RootFolder& item);

// The folder held open (a storage's old folder after a move) into the system
// trash as one item, as the folder it is: when its path leads elsewhere by
// now, nothing is handed over and the answer says the folder was moved
// meanwhile (kind Other). Other failures as above; the folder stays.
// `storage` is the storage connected now (outside when none), which the
// system trash may not lie within.
IoResult<void> send_folder_to_recycle_bin(const platform::RootFolder& folder, platform::Under storage);

// The IoError that a refusal of the platform's trash becomes.
IoError recycle_bin_error(const platform::TrashError& failure);

}  // namespace vellox::trash
