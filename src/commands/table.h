#pragma once
// Every command the pages can call, gathered from the areas that own them.
#include "dispatch/command_table.h"

namespace vellox {

CommandTable build_command_table();

}  // namespace vellox
