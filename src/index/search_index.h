#pragma once
// The search index of the connected storage, as shared state. The index
// serves at most one storage root at a time; it loads in the background and
// follows the changes that reach it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellox::index {

struct IndexEntry {
  std::string path;                    // storage-relative, "/" separators, ".md"
  std::string title;
  std::optional<std::string> created;  // created stamp in its text form
  std::int64_t modified_ms = 0;
  std::vector<std::string> lines;
};

struct StorageChange {
  enum class Kind { Created, Removed, Modified, Renamed } kind = Kind::Modified;
  std::string path;  // Created, Removed, Modified
  std::string from;  // Renamed
  std::string to;    // Renamed
};

struct ChangeBatch {
  std::vector<StorageChange> changes;
  bool rescan = false;
};

// What the index lock guards.
struct IndexLive {
  std::optional<std::filesystem::path> root;        // the storage root served, if any
  std::optional<std::filesystem::path> cache_path;  // its cache file
  // Absent while loading; then the batches that arrived meanwhile wait in
  // `queued` and are applied when the load ends.
  std::optional<std::map<std::string, IndexEntry>> entries;
  std::vector<ChangeBatch> queued;
  bool dirty = false;  // entries differ from the cache file
};

class SearchIndex {
 public:
  std::mutex mutex;
  IndexLive live;                          // guarded by mutex
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> ready_count{0};
  std::condition_variable ready;
};

// Writes the cache when the index is loaded, has a cache path and unsaved
// changes; failures are reported on standard error only. Call under the lock.
void save_cache(IndexLive& live);
// Applies a batch when the index serves exactly this root (queues it while
// loading); nothing happens for another root or none.
void update_index_with_changes(SearchIndex& index, const std::filesystem::path& root, const ChangeBatch& batch);

}  // namespace vellox::index
