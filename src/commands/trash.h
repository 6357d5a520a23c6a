#pragma once
// The trash commands: for now the listing of the connected storage's trash.
#include "dispatch/command_table.h"

namespace vellox {

void register_trash_commands(CommandTable& table);

}  // namespace vellox
