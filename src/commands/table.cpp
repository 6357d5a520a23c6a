#include "commands/table.h"

#include "commands/window.h"

namespace vellox {

CommandTable build_command_table() {
  CommandTable table;
  // One line per command area.
  register_window_commands(table);
  return table;
}

}  // namespace vellox
