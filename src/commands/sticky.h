#pragma once
// The sticky-note commands: pinning a memo as a note and bringing back the
// notes of the storage just opened (from the main window), and the commands
// a note's own window calls about its note (its content, opening its memo
// in the main window, its colour, staying on top, closing).
#include "dispatch/command_table.h"

namespace vellox {

void register_sticky_commands(CommandTable& table);

}  // namespace vellox
