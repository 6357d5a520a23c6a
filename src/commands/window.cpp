#include "commands/window.h"

namespace vellox {

void register_window_commands(CommandTable& table) {
  table.sync("app_version", []() -> std::string { return VELLOX_VERSION; });
}

}  // namespace vellox
