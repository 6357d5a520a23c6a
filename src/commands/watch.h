#pragma once
// The storage watch commands: watch_storage points the index and the watch
// at the connected storage; process_returned_bundles brings back the trash
// bundles returned from the system trash on the page's demand.
#include "dispatch/command_table.h"

namespace vellox {

void register_watch_commands(CommandTable& table);

}  // namespace vellox
