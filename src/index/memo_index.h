#pragma once
// Filling the index and keeping it current: the load after every switch
// (cache file, scan, only changed memos read), the change batches that the
// watcher, the trash and some commands hand in, and the loading thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "index/cache_file.h"
#include "index/search_index.h"

namespace vellox::index {

// One memo read from disk; none when it cannot be read or decoded. Its
// created stamp is the file's own, else the file's birth time; its time the
// file's last write.
std::optional<IndexRecord> read_index_entry(platform::Under under, const std::filesystem::path& root, const std::string& path);

// Whether the old name of a move (Renamed) holds an entry now other than the
// one at the new name: the move left something behind, or another program
// swapped the two names. A file system that ignores letter case shows the
// moved entry under its old spelling too; that is the same entry.
bool entry_left_at_source(platform::Under under, const std::filesystem::path& root, const StorageChange& move);

// Every memo of the storage: records of the cache whose file time and size are
// unchanged are taken over (moved out of cache), the others read; reused,
// when given, counts the records taken over. Fails, with cache untouched,
// only when the root cannot be listed.
IoResult<IndexMap> build_index(platform::Under under, const std::filesystem::path& root, IndexMap& cache, std::size_t* reused = nullptr);

// Applies one batch to a loaded map. A rescan rebuilds the map from the
// storage with the map itself as cache; when the storage cannot be listed
// the map stays as it was and the error is answered.
IoResult<void> apply_changes(platform::Under under, IndexMap& map, const std::filesystem::path& root, const ChangeBatch& batch);

// The body of a loading thread: reads the cache and the storage without the
// lock, then installs the result if the index still serves this generation
// (replaying the batches queued meanwhile) and saves the cache. True when a
// scanned map was installed. Waiters on `ready` are woken whenever the
// generation was still current, also when the storage could not be read.
bool load_index(SearchIndex& index, const std::filesystem::path& root,
                const std::optional<std::filesystem::path>& cache_path, std::uint64_t generation);

// Starts the loading thread of a generation that reset_index answered;
// after a successful installation it calls on_loaded (from that thread).
IoResult<void> start_index_load(std::shared_ptr<SearchIndex> index, std::filesystem::path root,
                                std::optional<std::filesystem::path> cache_path, std::uint64_t generation,
                                std::function<void()> on_loaded = {});

}  // namespace vellox::index
