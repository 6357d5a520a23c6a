#pragma once
// The created stamps that the index knows, put onto a scanned tree: the index
// reads each memo's text, the scan only its file.
#include <map>
#include <string>

#include "index/search_index.h"
#include "storage/scan.h"

namespace vellox::index {

// Replaces the scanned created stamps by the index's where the index knows
// the memo (exact path match); an index entry without a stamp clears it. An
// empty map changes nothing.
void attach_created_stamps(storage::StorageTree& tree, const std::map<std::string, IndexEntry>& entries);

}  // namespace vellox::index
