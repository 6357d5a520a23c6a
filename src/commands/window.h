#pragma once
// The window and shell commands.
#include "dispatch/command_table.h"

namespace vellox {

void register_window_commands(CommandTable& table);

}  // namespace vellox
