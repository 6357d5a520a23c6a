#include "index/memo_index.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "memo/format.h"
#include "platform/fs.h"
#include "storage/scan.h"
#include "text/unicode.h"

namespace vellox::index {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReadThreads = 8;
constexpr const char* kLoadThreadName = "vellox-idx-load";

std::optional<std::uint64_t> time_ms(std::optional<platform::FileTimeMs> t) {
  if (!t || *t < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*t);
}

// A record may stand for the file without reading it only when both its
// time and its size are known and equal to the file's. The time alone is not
// enough: two writes within one millisecond, a file system with coarse
// times, or a tool that puts the old time back (touch -r, cp -p, rsync)
// leave it unchanged over new text.
bool same_file_state(const IndexRecord& record, std::optional<std::uint64_t> file_ms,
                     std::optional<std::uint64_t> file_size) {
  return record.modified_ms() && file_ms && *record.modified_ms() == *file_ms && record.file_size() && file_size &&
         *record.file_size() == *file_size;
}

bool is_memo_path(std::string_view path) {
  if (path.size() <= 3) return false;
  const auto tail = path.substr(path.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

// Runs fn(i) for i in [0, n) on a few threads (memo files are read side by
// side; the order of reading does not change what is installed).
template <class F>
void parallel_for(std::size_t n, F&& fn) {
  const std::size_t threads = std::min({n / 16 + 1, kMaxReadThreads,
                                        static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the calling thread still does all that is left
    }
  }
  work();
  for (auto& h : helpers) h.join();
}

// The keys strictly below path: those that begin with path + "/". In byte
// order they are one run; siblings such as "a/b c" or "a/b-" sort between
// "a/b" and "a/b/" and are never part of it. Exact bytes: on Linux "Notes"
// and "notes" are two folders.
std::pair<IndexMap::iterator, IndexMap::iterator> keys_below(IndexMap& map, const std::string& path) {
  const std::string below = path + "/";
  const auto first = map.lower_bound(below);
  auto last = first;
  while (last != map.end() && last->first.starts_with(below)) ++last;
  return {first, last};
}

// The keys at or below path, taken out of map.
IndexMap take_subtree(IndexMap& map, const std::string& path) {
  IndexMap taken;
  if (path.empty()) return taken;
  if (auto node = map.extract(path)) taken.insert(std::move(node));
  auto [it, last] = keys_below(map, path);
  while (it != last) taken.insert(taken.end(), map.extract(it++));
  return taken;
}

// The same, dropped.
void erase_subtree(IndexMap& map, const std::string& path) {
  if (path.empty()) return;
  map.erase(path);
  auto [first, last] = keys_below(map, path);
  map.erase(first, last);
}

// Indexes the folder at prefix (the root when empty) into map, taking over
// the records of cache whose time and size are unchanged.
IoResult<storage::StorageTree> scan_folder(platform::Under under, const fs::path& root, const std::string& prefix) {
  return storage::scan_storage(under, prefix.empty() ? root : root / prefix, "", 1);
}

// The same with the folder's scan made already.
IoResult<void> index_scanned_folder(platform::Under under, IndexMap& map, const fs::path& root, const std::string& prefix,
                                    const IoResult<storage::StorageTree>& tree, IndexMap& cache,
                                    std::size_t* reused = nullptr, const std::atomic<bool>* stop = nullptr) {
  if (!tree) return err(tree.error());
  const auto memos = storage::collect_tree_memos(*tree);

  std::vector<std::string> to_read;
  for (const auto* node : memos) {
    std::string key = prefix.empty() ? node->path : prefix + "/" + node->path;
    auto cached = cache.extract(key);
    if (!cached.empty() && same_file_state(cached.mapped(), time_ms(node->modified), node->size)) {
      map.insert_or_assign(std::move(key), std::move(cached.mapped()));
      if (reused) ++*reused;
    } else {
      to_read.push_back(std::move(key));
    }
  }

  std::vector<std::optional<IndexRecord>> read(to_read.size());
  parallel_for(to_read.size(), [&](std::size_t i) {
    if (stop && stop->load(std::memory_order_relaxed)) return;
    read[i] = read_index_entry(under, root, to_read[i]);
  });
  for (std::size_t i = 0; i < to_read.size(); ++i)
    if (read[i]) map.insert_or_assign(std::move(to_read[i]), std::move(*read[i]));
  return {};
}

IoResult<void> index_folder(platform::Under under, IndexMap& map, const fs::path& root, const std::string& prefix, IndexMap& cache,
                            std::size_t* reused = nullptr) {
  return index_scanned_folder(under, map, root, prefix, scan_folder(under, root, prefix), cache, reused);
}

// The storage's scan and the cache file's parse, side by side: neither
// needs the other, and on a large storage each takes a good part of a load.
IoResult<storage::StorageTree> scan_while_reading_cache(platform::Under under, const fs::path& root, const std::optional<fs::path>& cache_path,
                                                        ParsedCache& cache) {
  if (!cache_path) return scan_folder(under, root, "");
  std::optional<IoResult<storage::StorageTree>> tree;
  std::thread scanner;
  try {
    scanner = std::thread([&] { tree.emplace(scan_folder(under, root, "")); });
  } catch (const std::system_error&) {
    tree.emplace(scan_folder(under, root, ""));
  }
  cache = read_cache(*cache_path);
  if (scanner.joinable()) scanner.join();
  return std::move(*tree);
}

// Whatever now stands at path: a memo read (always, or when its time or
// size changed), a folder indexed, or nothing.
void refresh_path(platform::Under under, IndexMap& map, const fs::path& root, const std::string& path, bool always) {
  if (path.empty() || is_ignored_path(path)) return;
  auto st = platform::stat_path(under, root / path, /*follow_links=*/false);
  if (!st || st->type == platform::EntryType::Symlink) {
    erase_subtree(map, path);
    return;
  }
  if (st->type == platform::EntryType::Directory) {
    // A folder that was moved keeps the records it brought along as cache.
    // One that was created or replaced (another program swapped two names)
    // may hold other files of the same names, times and sizes: read anew.
    IndexMap old = take_subtree(map, path);
    if (always) old.clear();
    (void)index_folder(under, map, root, path, old);
    return;
  }
  // Names that are not UTF-8 are left out, as the scan leaves them out.
  if (st->type != platform::EntryType::File || !is_memo_path(path) || !text::is_valid_utf8(path)) {
    erase_subtree(map, path);
    return;
  }
  if (!always) {
    auto it = map.find(path);
    if (it != map.end() && same_file_state(it->second, time_ms(st->modified), st->size)) return;
  }
  if (auto record = read_index_entry(under, root, path)) {
    map.insert_or_assign(path, std::move(*record));
  } else {
    map.erase(path);
  }
}

void apply_rename(platform::Under under, IndexMap& map, const fs::path& root, const StorageChange& change) {
  IndexMap moved = take_subtree(map, change.from);
  if (change.paired_by_name) {
    // Two unrelated events of one file name: what is at `to` is read anew,
    // never taken to be what was at `from`.
    refresh_path(under, map, root, change.to, true);
    return;
  }
  // A move over a name that had records, or one that left an entry behind,
  // may be one half of two names swapped in one step whose other half comes
  // in another batch: neither name then holds what the records say. Both
  // are read from disk; an ordinary move keeps its records unread.
  IndexMap replaced = take_subtree(map, change.to);
  if (!replaced.empty() || entry_left_at_source(under, root, change)) {
    refresh_path(under, map, root, change.from, true);
    refresh_path(under, map, root, change.to, true);
    return;
  }
  for (auto& [old_key, record] : moved) {
    std::string key = change.to + old_key.substr(change.from.size());
    map.insert_or_assign(std::move(key), std::move(record));
  }
  refresh_path(under, map, root, change.to, false);
}

void run_load_thread(const std::shared_ptr<SearchIndex>& index, const fs::path& root,
                     const std::optional<fs::path>& cache_path, std::uint64_t generation,
                     const std::function<void()>& on_loaded) {
  pthread_setname_np(pthread_self(), kLoadThreadName);
  bool installed = false;
  try {
    installed = load_index(*index, root, cache_path, generation);
  } catch (const std::exception& e) {
    // Out of memory, most likely: the load counts as failed, so that nobody
    // waits for it and the next search or watch tries again.
    std::fprintf(stderr, "[색인] 메모를 읽지 못했습니다: %s\n", e.what());
    {
      std::lock_guard lock(index->mutex);
      if (index->generation == generation && index->current && index->current->loading()) {
        index->current->state = Loaded{};
        index->current->load_failed = true;
        index->current->dirty = false;
        ++index->ready_count;
      }
    }
    index->ready.notify_all();
  }
  if (installed && on_loaded) on_loaded();
}

}  // namespace

std::optional<IndexRecord> read_index_entry(platform::Under under, const fs::path& root, const std::string& path) {
  auto file = memo::read_memo_file(under, root / path);
  if (!file) return std::nullopt;
  std::optional<memo::CreatedStamp> created = file->text.created;
  if (!created && file->file_created) created = memo::make_local_stamp(*file->file_created);
  return IndexRecord(file->text.lines, created, time_ms(file->file_modified), file->file_size);
}

bool entry_left_at_source(platform::Under under, const fs::path& root, const StorageChange& change) {
  const auto from = platform::stat_path(under, root / change.from, /*follow_links=*/false);
  if (!from) return false;
  const auto to = platform::stat_path(under, root / change.to, /*follow_links=*/false);
  return !to || from->device != to->device || from->inode != to->inode;
}

IoResult<IndexMap> build_index(platform::Under under, const fs::path& root, IndexMap& cache, std::size_t* reused) {
  IndexMap map;
  VELLOX_TRY(index_folder(under, map, root, "", cache, reused));
  return map;
}

IoResult<void> apply_changes(platform::Under under, IndexMap& map, const fs::path& root, const ChangeBatch& batch) {
  if (batch.rescan) {
    // The map serves as the cache of the new scan; it is only given up once
    // the scan succeeded.
    auto fresh = VELLOX_TRY(build_index(under, root, map));
    map = std::move(fresh);
    return {};
  }
  for (const auto& change : batch.changes) {
    switch (change.kind) {
      case StorageChange::Kind::Created:
      case StorageChange::Kind::Modified: refresh_path(under, map, root, change.path, true); break;
      case StorageChange::Kind::Removed: erase_subtree(map, change.path); break;
      case StorageChange::Kind::Renamed: apply_rename(under, map, root, change); break;
    }
  }
  return {};
}

void update_index_with_changes(SearchIndex& index, platform::Under under, const fs::path& root,
                               const ChangeBatch& batch) {
  // Read beneath the folder the caller opened, which must be the one the
  // index serves.
  if (under.root() == nullptr) return;
  std::lock_guard lock(index.mutex);
  if (!index.serves(root, under.root())) return;
  ServedIndex& served = *index.current;
  if (served.load_failed) return;
  if (auto* loading = std::get_if<Loading>(&served.state)) {
    loading->pending.push_back(batch);
    return;
  }
  // A rescan that could not list the storage keeps the index it had.
  if (apply_changes(under, *served.entries(), served.root, batch)) served.dirty = true;
}

bool load_index(SearchIndex& index, const fs::path& root, const std::optional<fs::path>& cache_path,
                std::uint64_t generation) {
  // The folder this generation serves, opened again for the load: the
  // load reads beneath it, whatever its path leads to meanwhile, and a path
  // that leads to another folder by now fails the load.
  std::optional<platform::RootPlace> place;
  {
    std::lock_guard lock(index.mutex);
    if (index.generation != generation || !index.current || !index.current->loading()) return false;
    place = index.current->place;
  }
  std::shared_ptr<const platform::RootFolder> folder;
  if (place)
    if (auto opened = place->open()) folder = std::move(opened).value();
  const platform::Under under(folder);
  ParsedCache cache;
  std::size_t cached = 0, reused = 0;
  IoResult<IndexMap> built = IndexMap{};
  {
    const auto tree = scan_while_reading_cache(under, root, cache_path, cache);
    cached = cache.entries.size();
    if (auto done = index_scanned_folder(under, *built, root, "", tree, cache.entries, &reused, &index.stopping); !done)
      built = err(done.error());
  }
  // Every record of the cache found again unchanged, and nothing else: the
  // cache file already holds what the index holds, and is not written again.
  const bool same_as_cache = built && cache.dropped == 0 && reused == cached && built->size() == cached;
  cache = {};

  bool installed = false;
  {
    std::lock_guard lock(index.mutex);
    if (index.stopping || index.generation != generation || !index.current || !index.current->loading()) return false;
    ServedIndex& served = *index.current;
    std::vector<ChangeBatch> pending = std::move(std::get<Loading>(served.state).pending);
    if (built) {
      IndexMap map = std::move(built).value();
      for (const auto& batch : pending) (void)apply_changes(under, map, served.root, batch);
      served.state = Loaded{std::move(map)};
      served.load_failed = false;
      served.dirty = !(same_as_cache && pending.empty());
      save_cache(served);
      installed = true;
    } else {
      served.state = Loaded{};
      served.load_failed = true;
      served.dirty = false;
    }
    ++index.ready_count;
  }
  index.ready.notify_all();
  return installed;
}

IoResult<void> start_index_load(std::shared_ptr<SearchIndex> index, fs::path root, std::optional<fs::path> cache_path,
                                std::uint64_t generation, std::function<void()> on_loaded) {
  SearchIndex& owner = *index;
  std::lock_guard lock(owner.loaders_mutex);
  if (owner.stopping) return err(IoError::from_kind(IoKind::Other, "the application is ending"));
  try {
    // Threads of earlier loads that have ended are joined here, so that the
    // list stays short.
    std::erase_if(owner.loaders, [](SearchIndex::Loader& loader) {
      if (!loader.done->load()) return false;
      loader.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([index = std::move(index), root = std::move(root), cache_path = std::move(cache_path),
                        generation, on_loaded = std::move(on_loaded), done] {
      run_load_thread(index, root, cache_path, generation, on_loaded);
      *done = true;
    });
    owner.loaders.push_back(SearchIndex::Loader{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return err(IoError::from_errno(e.code().value() ? e.code().value() : EAGAIN));
  }
  return {};
}

}  // namespace vellox::index
