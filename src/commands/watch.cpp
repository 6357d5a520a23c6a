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
// it with a loader that tells the pages when it is done.
AppResult<void> point_index(const AppHandle& app, const std::shared_ptr<index::SearchIndex>& index,
                            const storage::ConnectedStorage& storage) {
  const auto cache = index::index_cache_path(storage.id);
  const auto generation = index::reset_index(*index, storage.folder, storage.root, cache);
  if (!generation) return {};
  auto loaded = index::start_index_load(index, storage.root, cache, *generation, [host = app.host_ptr()] {
    (void)events::emit_storage_changed(*host, index::ChangeBatch{{}, true});
  });
  if (!loaded) return err(app_error_from_io(loaded.error()));
  return {};
}

// The watch part: a live watch of this storage stays; any other (another
// storage's, or one whose threads ended) is stopped in the background and a
// new one started.
AppResult<void> point_watch(const AppHandle& app, watcher::StorageWatch& watch,
                            const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage) {
  std::lock_guard lock(watch.mutex);
  // The same path is not enough: another folder put at it since (by the
  // rule of the watched place, which asks the marker too where device and
  // inode are made up at each mount) is another storage, whose watch starts
  // anew.
  if (watch.active && index::same_root(watch.active->root(), storage.root) &&
      watch.active->watched().place.holds(*storage.folder) && watch.active->alive())
    return {};
  watcher::stop_in_background(watch, std::move(watch.active));
  watcher::WatchFollowUp follow_up{app.host_ptr(), index, app.try_state<sticky::StickyStore>(),
                                   [](const storage::ConnectedStorage& watched, index::SearchIndex& search_index) {
                                     return trash::returned_bundles_notice(watched.folder, watched.root, search_index);
                                   }};
  auto started = VELLOX_TRY_MAP(watcher::ActiveWatch::start(storage, std::move(follow_up)), app_error_from_io);
  watch.active = std::move(started);
  return {};
}

AppResult<void> watch_storage(const AppHandle& app, const std::shared_ptr<watcher::StorageWatch>& watch,
                              const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage) {
  if (auto pointed = point_index(app, index, storage); !pointed) return pointed;
  return point_watch(app, *watch, index, storage);
}

}  // namespace

void register_watch_commands(CommandTable& table) {
  table.sync("watch_storage", &watch_storage, arg::app(), arg::state<watcher::StorageWatch>("watch"),
             arg::state<index::SearchIndex>("index"), arg::storage());
}

}  // namespace vellox
