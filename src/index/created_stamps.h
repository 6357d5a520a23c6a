#pragma once
// The created stamps that the index knows, put onto a scanned tree: the index
// reads each memo's text, the scan only its file.
#include "index/search_index.h"
#include "storage/scan.h"

namespace vellox::index {

// Replaces the scanned created stamps by the index's where the index holds
// the memo (exact path match); a memo held without a stamp loses the scanned
// one. An empty map changes nothing.
void attach_created_stamps(storage::StorageTree& tree, const IndexMap& entries);

}  // namespace vellox::index
