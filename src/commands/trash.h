#pragma once
// The trash commands: the listing of the connected storage's trash and its
// emptying to the system trash.
#include "dispatch/command_table.h"

namespace vellox {

void register_trash_commands(CommandTable& table);

}  // namespace vellox
