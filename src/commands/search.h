#pragma once
// search_memos: the memos of the connected storage that hold the query, from
// the index (loaded first when it serves another storage or none).
#include <vector>

#include "dispatch/command_table.h"
#include "index/search.h"

namespace vellox {

void register_search_commands(CommandTable& table);

// The answer's JSON text: [{"path","title":[{"text","matched"}],"snippet":[…]}].
std::string search_hits_json(const std::vector<index::SearchHit>& hits);

}  // namespace vellox
