#pragma once
// Before a restore or a storage move changes the storage under it, the
// search index lets go of it: its cache is saved and the loaded index
// dropped, so that nothing serves or saves the old content afterwards.
#include "index/search_index.h"

namespace vellox::backup {

// Saves the cache when the loaded index has unsaved changes, counts a new
// generation, forgets the served storage and wakes every waiter.
void flush_index_before_swap(index::SearchIndex& index);

}  // namespace vellox::backup
