// The batching thread: notifications gathered into batches, and each batch
// followed up in a fixed order (index, sticky notes, the pages, returned
// trash bundles).
#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "autostart/autostart.h"
#include "events/events.h"
#include "index/memo_index.h"
#include "platform/fs.h"
#include "sticky/follow.h"
#include "watcher/changes.h"
#include "watcher/self_writes.h"
#include "watcher/storage_watch.h"

namespace vellox::watcher {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using index::StorageChange;

// A change inside a bundle folder of the trash (".trash" itself is not).
bool is_inside_trash(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash != 6) return false;
  static constexpr std::string_view kTrash = ".trash";
  for (std::size_t i = 0; i < 6; ++i) {
    char c = path[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrash[i]) return false;
  }
  return true;
}

bool adds_path(platform::WatchAction action) {
  return action == platform::WatchAction::Added || action == platform::WatchAction::Modified ||
         action == platform::WatchAction::RenamedNew;
}

struct BatchLists {
  index::ChangeBatch complete;  // every change, the app's own included
  index::ChangeBatch outside;   // what other programs did
  bool trash_touched = false;   // another program changed something inside the trash
};

// Which notifications of a batch other programs caused. The registry's
// window claims the app's own; where the app recorded what its write left,
// the file is looked at now that the batch is complete, and a path that no
// longer holds it was changed afterwards by another program. Of that path's
// notifications in the window, only those of the later change are told: a
// changed file's additions and changes (they merge into one change), or a
// vanished file's last removal (the app's save takes the old file away too).
std::vector<char> outside_flags(const std::vector<RawWatchEvent>& batch, platform::Under under, const fs::path& root) {
  std::vector<char> outside(batch.size(), 0);
  std::unordered_map<std::string_view, std::size_t> last_removal;  // of a path the app wrote that is gone again
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RawWatchEvent& event = batch[i];
    if (event.kind != RawWatchEvent::Kind::Change) continue;
    if (!is_self_write(event.path, event.time)) {
      outside[i] = 1;
      continue;
    }
    std::optional<bool> present;  // the path holds something now
    const fs::path full = root / event.path;
    const bool left_as_written = is_self_write(event.path, event.time, [&]() -> std::optional<platform::FileIdentity> {
      auto identity = platform::file_identity(under, full);
      present = identity.ok() || platform::exists(under, full);
      if (!identity) return std::nullopt;
      return *identity;
    });
    if (left_as_written || !present) continue;
    if (*present) {
      outside[i] = adds_path(event.action);
    } else if (!adds_path(event.action)) {
      last_removal[event.path] = i;
    }
  }
  for (const auto& [path, i] : last_removal) outside[i] = 1;
  return outside;
}

// A move that left an entry at its old name, with nothing later in the batch
// that put one there, is one half of two names swapped in one step whose
// other half falls into another batch (or the old name was filled unseen).
// Which file stands at either name cannot be told from the move: as for a
// swap within one batch, both names are reported modified, once each.
void report_unsure_moves_as_modified(std::vector<StorageChange>& list, platform::Under under, const fs::path& root) {
  using Kind = StorageChange::Kind;
  auto fills = [](const StorageChange& c, const std::string& path) {
    return ((c.kind == Kind::Created || c.kind == Kind::Modified) && c.path == path) ||
           (c.kind == Kind::Renamed && c.to == path);
  };
  std::vector<char> unsure(list.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const StorageChange& c = list[i];
    if (c.kind != Kind::Renamed) continue;
    const auto later = list.begin() + static_cast<std::ptrdiff_t>(i) + 1;
    if (std::any_of(later, list.end(), [&](const StorageChange& l) { return fills(l, c.from); })) continue;
    unsure[i] = index::entry_left_at_source(under, root, c);
    any = any || unsure[i];
  }
  if (!any) return;
  std::vector<StorageChange> out;
  std::unordered_set<std::string> reported, made_modified;
  for (std::size_t i = 0; i < list.size(); ++i) {
    StorageChange& c = list[i];
    if (unsure[i]) {
      for (std::string* path : {&c.from, &c.to}) {
        if (!reported.insert(*path).second) continue;
        made_modified.insert(*path);
        out.push_back(StorageChange::modified(std::move(*path)));
      }
      continue;
    }
    if (c.kind == Kind::Created || c.kind == Kind::Modified) {
      if (made_modified.contains(c.path)) continue;  // told already
      reported.insert(c.path);
    }
    out.push_back(std::move(c));
  }
  list = std::move(out);
}

BatchLists build_lists(const std::vector<RawWatchEvent>& batch, platform::Under under, const fs::path& root) {
  BatchLists lists;
  std::vector<RawChange> all, outside;
  bool rescan = false;
  const std::vector<char> outside_flag = outside_flags(batch, under, root);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RawWatchEvent& event = batch[i];
    if (event.kind != RawWatchEvent::Kind::Change) {
      rescan = true;
      continue;
    }
    const bool own = !outside_flag[i];
    if (!own && !lists.trash_touched && is_inside_trash(event.path)) lists.trash_touched = true;
    all.emplace_back(event.path, event.action);
    if (!own) outside.emplace_back(event.path, event.action);
  }
  // A folder whose attributes or contents changed is no change to report.
  // A folder name that now holds another entry is: it was removed and made
  // again, or another program exchanged it with another name.
  auto changes_of = [&](const std::vector<RawChange>& raw, std::vector<std::string>* vanished) {
    auto list = build_changes(raw, vanished);
    report_unsure_moves_as_modified(list, under, root);
    std::unordered_set<std::string_view> replaced;
    for (const auto& [path, action] : raw)
      if (action != platform::WatchAction::Modified) replaced.insert(path);
    std::erase_if(list, [&](const StorageChange& c) {
      return c.kind == StorageChange::Kind::Modified && !replaced.contains(c.path) &&
             platform::is_directory(under, root / c.path);
    });
    return list;
  };
  // A command may tell the index of what it made before the watch sees it
  // (a restore from the trash does): when that went again within the batch,
  // the index still holds it, so the complete list removes it first.
  std::vector<std::string> vanished;
  auto complete = changes_of(all, &vanished);
  for (auto& path : vanished) lists.complete.changes.push_back(StorageChange::removed(std::move(path)));
  std::move(complete.begin(), complete.end(), std::back_inserter(lists.complete.changes));
  lists.complete.rescan = rescan;
  lists.outside = {changes_of(outside, nullptr), rescan};
  return lists;
}

// A file replaced by a rename (how many editors save) is reported by the
// system as an addition only. A memo that the index holds already was there
// before: for everyone downstream it was modified.
void mark_replaced_memos(BatchLists& lists, index::SearchIndex& index, const platform::RootFolder& folder,
                         const fs::path& root) {
  std::vector<std::string> created;
  for (auto* list : {&lists.complete.changes, &lists.outside.changes})
    for (const auto& c : *list)
      if (c.kind == StorageChange::Kind::Created) created.push_back(c.path);
  if (created.empty()) return;
  const std::vector<bool> held = index::holds_memos(index, folder, root, created);
  std::size_t i = 0;
  for (auto* list : {&lists.complete.changes, &lists.outside.changes})
    for (auto& c : *list)
      if (c.kind == StorageChange::Kind::Created && held[i++]) c.kind = StorageChange::Kind::Modified;
}

void follow_stickies(const WatchFollowUp& follow_up, const std::shared_ptr<Host>& host_ptr, platform::Under under,
                     const fs::path& root, const index::ChangeBatch& batch) {
  if (!follow_up.stickies) return;
  const sticky::StickyFollowUp result = sticky::follow_storage_changes(*follow_up.stickies, under, root, batch);
  if (!host_ptr) return;
  Host& host = *host_ptr;
  // Window requests go to the main thread without waiting for it: whoever
  // stops this watch may be waiting there for this batch to end.
  for (const auto& closed : result.closed) {
    const std::string label = std::string(sticky::kStickyLabelPrefix) + closed.id;
    host.post_main([weak = follow_up.host, label] {
      // As close_sticky closes a note's window: the note is gone already.
      if (auto alive = weak.lock()) (void)alive->window_destroy(label);
    });
  }
  for (const auto& id : result.reload)
    (void)events::emit_sticky_reload(host, std::string(sticky::kStickyLabelPrefix) + id);
  if (result.closed.empty()) return;
  autostart::sync_autostart_for_stickies(follow_up.stickies->has_stickies());
  std::vector<std::string> memos;
  for (const auto& closed : result.closed) memos.push_back(closed.memo);
  (void)events::emit_stickies_closed(host, memos);
}

void process_batch(const std::vector<RawWatchEvent>& batch, const WatchedStorage& watched,
                   const WatchFollowUp& follow_up) {
  const fs::path& root = watched.root;
  const std::shared_ptr<Host> host = follow_up.host.lock();
  // Opened for this batch alone: between batches the watch holds nothing
  // on the storage's drive.
  auto opened = watched.place.open();
  if (!opened) {
    // The storage has gone (its drive taken away, another folder at its
    // path): nothing is read there; the pages look again and find it so.
    // Whether its drive went is noted now, before one plugged in again can
    // take the same numbers.
    storage::connected_storage_found_missing();
    if (host) (void)events::emit_storage_changed(*host, index::ChangeBatch{{}, true});
    return;
  }
  const storage::ConnectedStorage storage{root, watched.id, std::move(opened).value()};
  const platform::RootFolder& folder = *storage.folder;
  BatchLists lists = build_lists(batch, folder, root);
  mark_replaced_memos(lists, *follow_up.index, folder, root);
  if (!lists.complete.changes.empty() || lists.complete.rescan) {
    index::update_index_with_changes(*follow_up.index, folder, root, lists.complete);
    follow_stickies(follow_up, host, folder, root, lists.complete);
  }
  if (host && (!lists.outside.changes.empty() || lists.outside.rescan))
    (void)events::emit_storage_changed(*host, lists.outside);
  if (lists.trash_touched) take_back_returned(storage, follow_up);
}

}  // namespace

void take_back_returned(const storage::ConnectedStorage& storage, const WatchFollowUp& follow_up) {
  if (!follow_up.restore_returned) return;
  auto payload = follow_up.restore_returned(storage, *follow_up.index);
  if (!payload) return;
  if (const auto host = follow_up.host.lock())
    (void)events::emit_event(*host, events::kTrashReturned, events::EventTarget::all(), *payload);
}

void watch_loop(RawEventChannel& channel, const WatchedStorage& storage, const WatchFollowUp& follow_up) {
  for (;;) {
    RawWatchEvent event;
    if (channel.receive(event, std::nullopt) != RawEventChannel::Received::Event) return;
    const Clock::time_point start = Clock::now();
    std::vector<RawWatchEvent> batch;
    batch.push_back(std::move(event));
    bool last = false;
    for (;;) {
      const auto elapsed = Clock::now() - start;
      if (elapsed >= kBatchLongest) break;
      const auto wait = std::min<Clock::duration>(kBatchQuiet, kBatchLongest - elapsed);
      const auto received = channel.receive(event, Clock::now() + wait);
      if (received == RawEventChannel::Received::Event) {
        batch.push_back(std::move(event));
      } else {
        last = received == RawEventChannel::Received::Closed;
        break;
      }
    }
    process_batch(batch, storage, follow_up);
    if (last) return;
  }
}

}  // namespace vellox::watcher
