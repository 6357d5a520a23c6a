#pragma once
// The trash commands: deleting into the connected storage's trash, listing,
// previewing, searching and restoring, bundles back from the system trash,
// and emptying to the system trash.
#include "dispatch/command_table.h"

namespace vellox {

void register_trash_commands(CommandTable& table);

}  // namespace vellox
