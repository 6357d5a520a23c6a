#pragma once
// The configuration commands: reading the settings, storing what the
// settings screen and the sidebar own, and switching start at login.
#include "dispatch/command_table.h"

namespace vellox {

void register_config_commands(CommandTable& table);

}  // namespace vellox
