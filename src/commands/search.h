#pragma once
// search_memos: the memos of the connected storage that hold the query, from
// the index (loaded first when it serves another storage or none).
#include <vector>

#include "dispatch/command_table.h"
#include "index/search.h"

namespace vellox {

void register_search_commands(CommandTable& table);

}  // namespace vellox
