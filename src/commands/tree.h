#pragma once
// The sidebar's commands: the scanned tree of the connected storage with its
// per-storage interface state, and the three commands that store that state.
#include <string>
#include <vector>

#include "dispatch/command_table.h"

namespace vellox {

void register_tree_commands(CommandTable& table);

// The answer of a command whose result is a list of texts: a JSON array of
// strings, or the error's JSON object.
Result<Json, Json> respond_string_list(const AppResult<std::vector<std::string>>& result);

}  // namespace vellox
