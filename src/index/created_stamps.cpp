/*
 * Walks a scanned tree in place, looking up each memo in the index.
 */
#include "index/created_stamps.h"

namespace vellox::index {

void attach_created_stamps(storage::StorageTree& tree, const IndexMap& entries) {
  if (entries.empty()) return;
  storage::for_each_tree_memo(tree, [&](storage::MemoNode& memo) {
    // Index keys are storage-relative, so memo.path must be too.
    auto it = entries.find(memo.path);
    if (it != entries.end()) memo.created = it->second.created_text();
  });
}

}  // namespace vellox::index
