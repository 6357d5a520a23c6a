#include "index/search_index.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "error.h"
#include "json/write.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/path_guard.h"
#include "storage/scan.h"

// The cache file is compact JSON (UTF-8, no byte-order mark, no white space):
//
//   {"version":1,
//    "root":"<storage root as served>",
//    "entries":[{"path":"a/b.md","title":"...","created":"YYYY-MM-DD HH:MM"|null,
//                "modifiedMs":<integer>,"lines":["...", ...]}, ...]}
//
// Entries stand in the order of their paths. A reader treats any other
// version, a root other than the one it serves or a malformed file as no
// cache and rebuilds from the storage.

namespace vellox::index {

namespace fs = std::filesystem;

namespace {

constexpr int kCacheVersion = 1;

bool same_root(const fs::path& a, const fs::path& b) {
  return storage::starts_with_path(a, b) && storage::starts_with_path(b, a);
}

// A path the index may hold: relative, '/' separators, no hidden segment
// (the trash, the image store, leftovers), a memo file name.
bool is_indexable_memo_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const auto end = rel.find('/', start);
    const auto seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg.front() == '.') return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto slash = rel.rfind('/');
  return storage::is_memo_file_name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

bool is_hidden_path(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    if (start < rel.size() && rel[start] == '.') return true;
    const auto end = rel.find('/', start);
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_at_or_below(std::string_view path, std::string_view base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

void remove_subtree(std::map<std::string, IndexEntry>& entries, const std::string& rel) {
  if (rel.empty()) return;
  entries.erase(rel);
  // The paths below rel are contiguous from rel + '/' on ("a b.md" sorts
  // between "a" and "a/x.md", so the search cannot start at rel itself).
  const std::string prefix = rel + "/";
  auto it = entries.lower_bound(prefix);
  while (it != entries.end() && is_at_or_below(it->first, rel)) it = entries.erase(it);
}

void report(const std::string& what) {
  const std::string line = "변경 반영 실패: " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Reads one memo file into its entry; the entry goes when the file is gone
// or is no memo any more. Answers whether the map changed.
bool refresh_memo(std::map<std::string, IndexEntry>& entries, const fs::path& root, const std::string& rel) {
  const fs::path full = root / rel;
  auto st = platform::stat_path(full, /*follow_links=*/false);
  if (!st || st->type != platform::EntryType::File) {
    if (!st && !st.error().is_not_found()) report(rel + ": " + st.error().display());
    return entries.erase(rel) > 0;
  }
  auto file = memo::read_memo_file(full);
  if (!file) {
    if (file.error().io && !file.error().io->is_not_found()) report(rel + ": " + file.error().io->display());
    return entries.erase(rel) > 0;
  }
  IndexEntry entry;
  entry.path = rel;
  entry.title = std::move(file->text.title);
  if (file->text.created) entry.created = file->text.created->text();
  entry.modified_ms = file->file_modified.value_or(0);
  entry.lines = std::move(file->text.lines);
  entries[rel] = std::move(entry);
  return true;
}

// A folder that appeared (created or renamed into place): every memo below it.
bool add_folder(std::map<std::string, IndexEntry>& entries, const fs::path& root, const std::string& rel) {
  auto tree = storage::scan_storage(root / rel, rel, 1);
  if (!tree) {
    if (!tree.error().is_not_found()) report(rel + ": " + tree.error().display());
    return false;
  }
  bool changed = false;
  for (const auto* memo : storage::collect_tree_memos(*tree)) changed |= refresh_memo(entries, root, memo->path);
  return changed;
}

// Whatever now stands at rel: a memo, a folder of memos, or nothing.
bool refresh_path(std::map<std::string, IndexEntry>& entries, const fs::path& root, const std::string& rel) {
  if (rel.empty() || is_hidden_path(rel)) return false;
  auto st = platform::stat_path(root / rel, /*follow_links=*/false);
  if (st && st->type == platform::EntryType::Directory) return add_folder(entries, root, rel);
  if (is_indexable_memo_path(rel)) return refresh_memo(entries, root, rel);
  return false;
}

bool rescan_all(std::map<std::string, IndexEntry>& entries, const fs::path& root) {
  auto tree = storage::scan_storage(root, "", 1);
  if (!tree) {
    report(tree.error().display());
    return false;
  }
  std::map<std::string, IndexEntry> fresh;
  for (const auto* memo : storage::collect_tree_memos(*tree)) {
    auto old = entries.find(memo->path);
    // An unchanged last-write time means the text is the one already held.
    if (old != entries.end() && memo->modified && old->second.modified_ms == *memo->modified) {
      fresh.emplace(memo->path, std::move(old->second));
    } else {
      refresh_memo(fresh, root, memo->path);
    }
  }
  entries = std::move(fresh);
  return true;
}

bool apply_batch(std::map<std::string, IndexEntry>& entries, const fs::path& root, const ChangeBatch& batch) {
  if (batch.rescan) return rescan_all(entries, root);
  bool changed = false;
  for (const auto& change : batch.changes) {
    switch (change.kind) {
      case StorageChange::Kind::Created:
      case StorageChange::Kind::Modified:
        changed |= refresh_path(entries, root, change.path);
        break;
      case StorageChange::Kind::Removed: {
        const auto before = entries.size();
        remove_subtree(entries, change.path);
        changed |= entries.size() != before;
        break;
      }
      case StorageChange::Kind::Renamed: {
        const auto before = entries.size();
        remove_subtree(entries, change.from);
        changed |= entries.size() != before;
        changed |= refresh_path(entries, root, change.to);
        break;
      }
    }
  }
  return changed;
}

Json entry_to_json(const IndexEntry& e) {
  Json item = Json::object();
  item["path"] = e.path;
  item["title"] = e.title;
  item["created"] = e.created ? Json(*e.created) : Json(nullptr);
  item["modifiedMs"] = e.modified_ms;
  item["lines"] = e.lines;
  return item;
}

}  // namespace

void save_cache(IndexLive& live) {
  if (!live.entries || !live.cache_path || !live.dirty) return;
  Json doc = Json::object();
  doc["version"] = kCacheVersion;
  doc["root"] = live.root ? sanitize_utf8(live.root->native()) : std::string();
  Json list = Json::array();
  for (const auto& [path, entry] : *live.entries) list.push_back(entry_to_json(entry));
  doc["entries"] = std::move(list);

  std::string bytes;
  try {
    bytes = json::dump(doc);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "캐시 저장 실패: %s\n", e.what());
    return;
  }
  auto written = storage::atomic_write(*live.cache_path, bytes);
  if (!written) {
    const std::string line = "캐시 저장 실패: " + written.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  live.dirty = false;
}

void update_index_with_changes(SearchIndex& index, const fs::path& root, const ChangeBatch& batch) {
  std::lock_guard lock(index.mutex);
  IndexLive& live = index.live;
  if (!live.root || !same_root(*live.root, root)) return;
  if (!live.entries) {
    live.queued.push_back(batch);
    return;
  }
  if (apply_batch(*live.entries, *live.root, batch)) live.dirty = true;
}

}  // namespace vellox::index
