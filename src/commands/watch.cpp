#include "commands/watch.h"

#include "commands/storage_arg.h"
#include "index/memo_index.h"
#include "events/events.h"
#include "sticky/store.h"
#include "trash/returned.h"
#include "watcher/storage_watch.h"

namespace vellox {

namespace {

namespace fs = std::filesystem;

// The index part: the index serves the connected storage, or starts loading
// it with a loader that tells the pages when it is done. Loaded again
// (again) where no watch saw its disk for a while; moved: the pages are told
// the storage's new folder with it.
AppResult<void> point_index(const AppHandle& app, const std::shared_ptr<index::SearchIndex>& index,
                            const storage::ConnectedStorage& storage, bool again, bool moved) {
  const auto cache = index::index_cache_path(storage.id);
  const auto generation = index::reset_index(*index, storage.folder, storage.root, cache, again);
  if (!generation) return {};
  std::function<void()> tell = [host = app.host_ptr()] {
    (void)events::emit_storage_changed(*host, index::ChangeBatch{{}, true});
  };
  if (moved)
    tell = [host = app.host_ptr(), root = storage.root, id = storage.id] {
      (void)events::emit_storage_moved(*host, root, id);
    };
  auto loaded = index::start_index_load(index, storage.root, cache, *generation, std::move(tell));
  if (!loaded) return err(app_error_from_io(loaded.error()));
  return {};
}

// Points the watch and the index at the storage; call with watch.mutex held.
// A live watch of this storage stays, and so does an index that serves it.
// Any other watch (another storage's, one whose threads ended with its
// drive, one left on the folder the storage was moved from) is stopped in
// the background and a new one started, and the index loaded again after
// it: what changed while no watch saw the storage is read from the disk,
// and whatever changes from then on reaches the index through the watch.
AppResult<void> point_at(const AppHandle& app, watcher::StorageWatch& watch,
                         const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage) {
  watch.asked = storage.id;
  if (watch.active && watch.active->follows(storage)) return point_index(app, index, storage, false, false);
  const bool moved = watch.active && watch.active->watched().id == storage.id &&
                     !index::same_root(watch.active->root(), storage.root);
  watcher::stop_in_background(watch, std::move(watch.active));
  watcher::WatchFollowUp follow_up{app.host_ptr(), index, app.try_state<sticky::StickyStore>(),
                                   [](const storage::ConnectedStorage& watched, index::SearchIndex& search_index) {
                                     return trash::returned_bundles_notice(watched.folder, watched.root, search_index);
                                   }};
  auto started = watcher::ActiveWatch::start(storage, std::move(follow_up));
  if (!started) {
    watch.asked.reset();
    return err(app_error_from_io(started.error()));
  }
  watch.active = std::move(started).value();
  return point_index(app, index, storage, true, moved);
}

AppResult<void> watch_storage(const AppHandle& app, const std::shared_ptr<watcher::StorageWatch>& watch,
                              const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage) {
  std::lock_guard lock(watch->mutex);
  return point_at(app, *watch, index, storage);
}

}  // namespace

void keep_watch_on(const AppHandle& app, const storage::ConnectedStorage& storage) {
  const auto watch = app.try_state<watcher::StorageWatch>();
  if (!watch) return;
  // Whoever holds the lock is pointing the watch already (or stopping it).
  std::unique_lock lock(watch->mutex, std::try_to_lock);
  if (!lock.owns_lock() || watch->asked != storage.id || (watch->active && watch->active->follows(storage))) return;
  if (const auto index = app.try_state<index::SearchIndex>()) (void)point_at(app, *watch, index, storage);
}

void register_watch_commands(CommandTable& table) {
  table.sync("watch_storage", &watch_storage, arg::app(), arg::state<watcher::StorageWatch>("watch"),
             arg::state<index::SearchIndex>("index"), arg::storage());
}

}  // namespace vellox
