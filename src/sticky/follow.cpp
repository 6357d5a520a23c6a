/*
 * Brings the loaded note list into line with a batch of storage changes and tells the caller which
 * windows to reload and which notes were closed. The changes are taken in batch order, each
 * against the list as the earlier ones left it, and a rescan comes last. The disk has a say too: a
 * note closes only when its memo is no longer a file there, and moves only when a file stands at
 * the new path.
 */
#include "sticky/follow.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/fs.h"
#include "storage/path_guard.h"

namespace vellox::sticky {

namespace fs = std::filesystem;

namespace {

// The memo at path or below the folder at path.
bool matches(const std::string& memo, const std::string& path) {
  // The size check also keeps the index on the next line in range. For the path "work", the memo
  // "work/a.md" matches and "work2/a.md" does not, as its next character is no slash.
  if (path.empty() || memo.size() < path.size() || memo.compare(0, path.size(), path) != 0) return false;
  return memo.size() == path.size() || memo[path.size()] == '/';
}

// A file (links followed); a folder or anything unreadable is no memo.
bool memo_exists(platform::Under under, const fs::path& root, const std::string& memo) {
  auto st = platform::stat_path(under, root / memo, /*follow_links=*/true);
  return st && st->type == platform::EntryType::File;
}

void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

StickyFollowUp follow_storage_changes(StickyStore& store, platform::Under under, const fs::path& root,
                                      const index::ChangeBatch& batch) {
  StickyFollowUp out;
  std::lock_guard lock(store.mutex);
  if (!store.loaded) return out;
  LoadedStickies& loaded = *store.loaded;
  // Each root starting with the other means that they are the same folder; one inside the other is
  // turned away.
  if (!storage::starts_with_path(loaded.root, root) || !storage::starts_with_path(root, loaded.root)) return out;
  auto& list = loaded.stickies;
  bool changed = false;

  auto close_where = [&](auto&& should_close) {
    for (auto it = list.begin(); it != list.end();) {
      if (should_close(*it)) {
        out.closed.push_back({it->id, it->memo});
        it = list.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  };

  using Kind = index::StorageChange::Kind;
  for (const auto& change : batch.changes) {
    switch (change.kind) {
      case Kind::Created:
      case Kind::Modified:
        for (const auto& s : list)
          if (matches(s.memo, change.path)) add_once(out.reload, s.id);
        break;
      case Kind::Removed:
        // A memo that is back on disk by now, deleted and then written again, keeps its note.
        close_where([&](const Sticky& s) { return matches(s.memo, change.path) && !memo_exists(under, root, s.memo); });
        break;
      case Kind::Renamed:
        // Whatever stood at the new name is gone: a file moved over a
        // pinned memo (another memo, or an editor's temporary file on its
        // way in) replaced the text that note shows.
        for (const auto& s : list)
          if (matches(s.memo, change.to)) add_once(out.reload, s.id);
        for (auto& s : list) {
          if (!matches(s.memo, change.from)) continue;
          // With "old" renamed to "new", the memo "old/a.md" keeps its tail "/a.md" and becomes
          // "new/a.md". For the file itself the tail is empty.
          std::string moved = change.to + s.memo.substr(change.from.size());
          if (!memo_exists(under, root, moved)) continue;
          s.memo = std::move(moved);
          changed = true;
          add_once(out.reload, s.id);
        }
        break;
    }
  }
  if (batch.rescan) {
    close_where([&](const Sticky& s) { return !memo_exists(under, root, s.memo); });
    for (const auto& s : list) add_once(out.reload, s.id);
  }
  // A note can be marked for reload by one change and closed by a later one; closing wins.
  std::erase_if(out.reload, [&](const std::string& id) {
    return std::any_of(out.closed.begin(), out.closed.end(), [&](const ClosedSticky& c) { return c.id == id; });
  });
  if (changed) {
    // Written directly because the lock is held here and save_stickies would take it again.
    auto written = write_stickies_file(loaded.base, loaded.storage_id, list);
    if (!written) std::fprintf(stderr, "[스티커] 목록을 저장하지 못했습니다: %s\n", written.error().display().c_str());
  }
  return out;
}

}  // namespace vellox::sticky
