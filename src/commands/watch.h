#pragma once
// The storage watch commands: watch_storage points the index and the watch
// at the connected storage; process_returned_bundles brings back the trash
// bundles returned from the system trash on the page's demand.
#include "dispatch/app_handle.h"
#include "dispatch/command_table.h"
#include "storage/connected.h"

namespace vellox {

void register_watch_commands(CommandTable& table);

// Every storage a command receives passes here: where the pages asked to
// have that storage watched and its watch no longer follows it (the watch
// ended with the storage's drive, which is back now; another copy of the
// program moved the storage, and the watch stayed on the old folder), the
// watch is armed on it again and the index loaded again, as watch_storage
// does, on a thread of their own: the command goes on at once. The bundles
// given back from the system trash meanwhile are taken back with it. A
// watch that follows it costs a look in memory.
void keep_watch_on(const AppHandle& app, const storage::ConnectedStorage& storage);

}  // namespace vellox
