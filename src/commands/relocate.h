#pragma once
// The storage move commands: checking a target, moving, and dealing with
// the old folder afterwards.
#include "dispatch/command_table.h"

namespace vellox {

void register_relocate_commands(CommandTable& table);

}  // namespace vellox
