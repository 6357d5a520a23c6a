#pragma once
// The restore commands: looking at a backup file, and restoring the
// connected storage from it while the watcher and the index stand down.
#include "dispatch/command_table.h"

namespace vellox {

void register_restore_commands(CommandTable& table);

}  // namespace vellox
