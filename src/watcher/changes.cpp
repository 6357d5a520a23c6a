/*
 * Boils one batch of raw file notifications down to an ordered list of storage changes.
 * build_changes walks the records in order and feeds them to a ChangeList, whose slots fold
 * repeated news about a path into one net change. Only once the last record is in are leftover
 * removals and additions matched up as moves. Paths that is_ignored_path names leave no change of
 * their own.
 */
#include "watcher/changes.h"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "index/search_index.h"
#include "storage/storage_path.h"

namespace vellox::watcher {

namespace {

using index::StorageChange;
using Kind = StorageChange::Kind;

class ChangeList {
 public:
  // Removed then Added ends as one Modified in the removal's slot, since the path existed before
  // the batch and exists after it. A slot that is Created or Modified already stays as it is.
  void added(const std::string& path) {
    if (index::is_ignored_path(path)) return;
    const auto slot = path_slot(path);
    if (!slot) {
      append(StorageChange::created(path));
    } else if (slots_[*slot]->kind == Kind::Removed) {
      slots_[*slot] = StorageChange::modified(path);
    }
  }

  void removed(const std::string& path) {
    if (index::is_ignored_path(path)) return;
    const auto slot = path_slot(path);
    if (!slot) {
      append(StorageChange::removed(path));
    } else if (slots_[*slot]->kind == Kind::Created) {
      // Created and gone again nets to no change, but the path is kept aside for a caller whose
      // index may have heard of it.
      vanished_.push_back(path);
      empty(*slot);
    } else {
      slots_[*slot] = StorageChange::removed(path);
    }
  }

  void modified(const std::string& path) {
    if (index::is_ignored_path(path)) return;
    // An earlier slot wins: a file created and then written to is still Created.
    if (!path_slot(path)) append(StorageChange::modified(path));
  }

  void renamed(const std::string& from, const std::string& to) {
    const bool from_ignored = index::is_ignored_path(from);
    const bool to_ignored = index::is_ignored_path(to);
    if (from_ignored && to_ignored) return;
    // A move across the ignored boundary counts from its visible side: out of an ignored path it
    // is an addition, into one a removal.
    if (from_ignored) return added(to);
    if (to_ignored) return removed(from);
    const auto slot = path_slot(from);
    // A file made in this batch counts as created at its new name, not as moved. Removed n.md,
    // Added t.md, then t.md renamed to n.md ends as Modified n.md, with t.md vanished.
    if (slot && slots_[*slot]->kind == Kind::Created) {
      vanished_.push_back(from);
      empty(*slot);
      return added(to);
    }
    // The move is not entered in by_path_, so later news of either name cannot overwrite it.
    slots_.push_back(StorageChange::renamed(from, to));
  }

  // Two files swapped their names (the app's own save does so): each name
  // now holds another file.
  void exchanged(const std::string& a, const std::string& b) {
    for (const std::string* path : {&a, &b}) {
      removed(*path);
      added(*path);
    }
  }

  // A removal and an addition of one file name, each the only one of that
  // name in the batch, are one move.
  void pair_moves() {
    // Removed x/n.md and Created y/N.md become one move in the removal's place. With a second
    // removal z/n.md, twins is 2 and all three stay as they are, because the source cannot be
    // told.
    std::unordered_map<std::string, std::vector<std::size_t>> removed_by_name, created_by_name;
    std::vector<std::size_t> removals;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      if (slots_[i]->kind == Kind::Removed) {
        removed_by_name[name_key(slots_[i]->path)].push_back(i);
        removals.push_back(i);
      } else if (slots_[i]->kind == Kind::Created) {
        created_by_name[name_key(slots_[i]->path)].push_back(i);
      }
    }
    for (std::size_t r : removals) {
      if (!holds(r, Kind::Removed)) continue;
      const std::string key = name_key(slots_[r]->path);
      std::optional<std::size_t> candidate;
      std::size_t candidates = 0, twins = 0;
      for (std::size_t c : created_by_name[key])
        if (holds(c, Kind::Created)) {
          ++candidates;
          candidate = c;
        }
      for (std::size_t t : removed_by_name[key]) twins += holds(t, Kind::Removed);
      if (candidates != 1 || twins != 1) continue;
      StorageChange move = StorageChange::renamed(slots_[r]->path, slots_[*candidate]->path);
      move.paired_by_name = true;
      // by_path_ still leads from the old path to this slot, which now holds a move, so no record
      // may be added after pairing.
      slots_[r] = std::move(move);
      empty(*candidate);
    }
  }

  // The paths that appeared and went again within the batch.
  std::vector<std::string> take_vanished() { return std::move(vanished_); }

  std::vector<StorageChange> take() {
    std::vector<StorageChange> out;
    for (auto& slot : slots_)
      if (slot) out.push_back(std::move(*slot));
    return out;
  }

 private:
  // The one live slot of Created, Removed or Modified for a path, if any.
  std::optional<std::size_t> path_slot(const std::string& path) const {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
  }
  void append(StorageChange change) {
    by_path_[change.path] = slots_.size();
    slots_.push_back(std::move(change));
  }
  void empty(std::size_t slot) {
    // The key is read from the slot, so it must go before the slot is reset.
    by_path_.erase(slots_[slot]->path);
    slots_[slot].reset();
  }
  bool holds(std::size_t slot, Kind kind) const { return slots_[slot] && slots_[slot]->kind == kind; }

  // The last segment with the ASCII letters lower-cased; other characters
  // must match exactly.
  static std::string name_key(std::string_view path) {
    std::string key(storage::path_name(path));
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }

  // Emptied slots stay as holes, so the indexes held in by_path_ and pair_moves remain valid.
  std::vector<std::optional<StorageChange>> slots_;
  std::unordered_map<std::string, std::size_t> by_path_;
  std::vector<std::string> vanished_;
};

// An exchange of two names arrives as two moves straight after each other,
// the second one back: a -> b, then b -> a.
bool is_exchange(const std::vector<RawChange>& records, std::size_t i) {
  if (i + 3 >= records.size()) return false;
  const auto& [a, first] = records[i];
  const auto& [b, second] = records[i + 1];
  return first == WatchAction::RenamedOld && second == WatchAction::RenamedNew && a != b &&
         records[i + 2] == RawChange{b, WatchAction::RenamedOld} &&
         records[i + 3] == RawChange{a, WatchAction::RenamedNew};
}

}  // namespace

std::vector<index::StorageChange> build_changes(const std::vector<RawChange>& records,
                                                std::vector<std::string>* vanished) {
  ChangeList list;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [path, action] = records[i];
    switch (action) {
      case WatchAction::Added: list.added(path); break;
      case WatchAction::Removed: list.removed(path); break;
      case WatchAction::Modified: list.modified(path); break;
      case WatchAction::RenamedOld:
        if (is_exchange(records, i)) {
          list.exchanged(path, records[i + 1].first);
          // Together with the loop's own step this passes all four records of the exchange.
          i += 3;
        } else if (i + 1 < records.size() && records[i + 1].second == WatchAction::RenamedNew) {
          list.renamed(path, records[i + 1].first);
          ++i;
        } else {
          // An old name with no new name straight after it counts as a removal; pair_moves may
          // still join it to an addition.
          list.removed(path);
        }
        break;
      case WatchAction::RenamedNew: list.added(path); break;
    }
  }
  list.pair_moves();
  if (vanished) *vanished = list.take_vanished();
  return list.take();
}

}  // namespace vellox::watcher
