#pragma once
// A storage move killed part way, as a shutdown or a power loss ends it,
// and the records that moves keep in the application data folder.
#include <filesystem>
#include <set>
#include <string>

#include "support/fault_sweep.h"

namespace vellox::testing {

// The records of moves at work in the application data folder (not the
// temporary file of a record a kill cut short, which is none).
std::set<std::string> move_records(const std::filesystem::path& app_data);

// A move of the connected storage into `target` (with into_folder, into
// "Vellox" made inside it), in a process of its own that dies as it comes
// to its n-th file to copy.
ChildRun kill_move(const std::filesystem::path& app_data, const std::filesystem::path& target, bool into_folder,
                   int at_copy);

}  // namespace vellox::testing
