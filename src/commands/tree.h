#pragma once
// The sidebar's commands: the scanned tree of the connected storage with its
// per-storage interface state, and the commands that store that state.
#include <string>
#include <vector>

#include "dispatch/command_table.h"
#include "storage/scan.h"

namespace vellox {

void register_tree_commands(CommandTable& table);

// Appends the JSON text of a tree: the same text as json::dump of
// storage::storage_tree_to_json, without building the value.
void append_tree_json(std::string& out, const storage::StorageTree& tree);
// About the length of that text, to reserve room for it.
std::size_t tree_json_size_hint(const storage::StorageTree& tree);

// The answer of a command whose result is a list of texts: a JSON array of
// strings, or the error's JSON object.
Result<Json, Json> respond_string_list(const AppResult<std::vector<std::string>>& result);

}  // namespace vellox
