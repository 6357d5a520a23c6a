#pragma once
// The backup commands: writing an archive with progress and cancelling, the
// backup information and location, and the reminder.
#include "dispatch/command_table.h"

namespace vellox {

void register_backup_commands(CommandTable& table);

}  // namespace vellox
