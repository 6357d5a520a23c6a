/*
 * Empties the search index under its mutex, saving unsaved changes first; waiters are woken after
 * the lock is released.
 */
#include "backup/index_detach.h"

namespace vellox::backup {

void flush_index_before_swap(index::SearchIndex& index) {
  {
    std::lock_guard lock(index.mutex);
    if (index.live.entries) index::save_cache(index.live);
    index.generation.fetch_add(1);
    index.live = index::IndexLive{};
  }
  index.ready_count.fetch_add(1);
  index.ready.notify_all();
}

}  // namespace vellox::backup
