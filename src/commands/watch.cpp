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

// What every watch of the app does after a batch: the index, the sticky
// notes, the pages, and the bundles given back from the system trash.
watcher::WatchFollowUp follow_up_of(const AppHandle& app, const std::shared_ptr<index::SearchIndex>& index) {
  return {app.host_ptr(), index, app.try_state<sticky::StickyStore>(),
          [](const storage::ConnectedStorage& watched, index::SearchIndex& search_index) {
            return trash::returned_bundles_notice(watched.folder, watched.root, search_index);
          }};
}

// Puts the watch started on the storage in place of the running one (call
// with watch.mutex held). The one it replaces (another storage's, one whose
// threads ended with its drive, one left on the folder the storage was
// moved from) is stopped in the background, and the index is loaded again
// after the new one started: what changed while no watch saw the storage is
// read from the disk, and whatever changes from then on reaches the index
// through the watch.
AppResult<void> put_in_place(const AppHandle& app, watcher::StorageWatch& watch,
                             const std::shared_ptr<index::SearchIndex>& index,
                             const storage::ConnectedStorage& storage,
                             IoResult<std::unique_ptr<watcher::ActiveWatch>> started) {
  const bool moved = watch.active && watch.active->watched().id == storage.id &&
                     !index::same_root(watch.active->root(), storage.root);
  watcher::stop_in_background(watch, std::move(watch.active));
  if (!started) {
    watch.asked.reset();
    return err(app_error_from_io(started.error()));
  }
  watch.active = std::move(started).value();
  return point_index(app, index, storage, true, moved);
}

// Points the watch and the index at the storage; call with watch.mutex held.
// A live watch of this storage stays, and so does an index that serves it;
// a watch of it being armed again beside the command that found it back
// comes with its index. Otherwise a watch is started here.
AppResult<void> point_at(const AppHandle& app, watcher::StorageWatch& watch,
                         const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage) {
  watch.asked = storage.id;
  if (watch.active && watch.active->follows(storage)) return point_index(app, index, storage, false, false);
  if (watcher::rearming(watch, storage.id)) return {};
  watcher::call_off_rearm(watch);
  return put_in_place(app, watch, index, storage, watcher::ActiveWatch::start(storage, follow_up_of(app, index)));
}

// The re-arm's own thread: the walk that watches every folder runs without
// the lock, so that commands go on meanwhile (they pass the watch by, as
// while anyone points it); then, unless it was called off meanwhile, the
// watch is put in place and the index loaded again. Bundles given back from
// the system trash while no watch saw the storage are taken back as the
// watch takes back those that come while it runs: the re-arm's start is
// such a change it did not see.
void rearm(const AppHandle& app, const std::shared_ptr<watcher::StorageWatch>& watch,
           const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage,
           std::atomic<bool>& settled) {
  const watcher::WatchFollowUp follow_up = follow_up_of(app, index);
  platform::WatchOptions options;
  options.give_up = &settled;
  auto started = watcher::ActiveWatch::start(storage, follow_up, std::move(options));
  const bool armed = started.ok();
  {
    // A watch not kept is stopped once the lock is let go of (it was
    // declared before the lock).
    std::lock_guard lock(watch->mutex);
    if (settled) return;
    settled = true;
    (void)put_in_place(app, *watch, index, storage, std::move(started));
  }
  if (armed) watcher::take_back_returned(storage, follow_up);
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
  const auto index = app.try_state<index::SearchIndex>();
  if (!index) return;
  // One re-arm at a time: while one runs, commands pass by.
  (void)watcher::start_rearm(*watch, storage.id, [app, watch, index, storage](std::atomic<bool>& settled) {
    rearm(app, watch, index, storage, settled);
  });
}

void register_watch_commands(CommandTable& table) {
  table.sync("watch_storage", &watch_storage, arg::app(), arg::state<watcher::StorageWatch>("watch"),
             arg::state<index::SearchIndex>("index"), arg::storage_as_found());
}

}  // namespace vellox
