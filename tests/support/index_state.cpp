/*
 * Fills a SearchIndex's current state by hand under its mutex, and builds record maps to put in
 * it, so a test chooses the entries, stamps and dirty flag itself.
 */
#include "support/index_state.h"

#include <mutex>

namespace vellox::testing {

void serve_loaded_index(index::SearchIndex& index, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& cache_path, index::IndexMap entries, bool dirty) {
  std::lock_guard lock(index.mutex);
  // Replaces whatever state was there, so no field of an earlier one survives.
  index.current.emplace();
  index.current->root = root;
  index.current->cache_path = cache_path;
  index.current->state = index::Loaded{std::move(entries)};
  index.current->dirty = dirty;
}

index::IndexMap records_with_stamps(const std::map<std::string, std::optional<std::string>>& stamps) {
  index::IndexMap map;
  for (const auto& [path, stamp] : stamps) {
    std::optional<memo::CreatedStamp> created;
    if (stamp) created = memo::parse_created_stamp(*stamp);
    map.emplace(path, index::IndexRecord({"# " + path}, created, std::nullopt));
  }
  return map;
}

}  // namespace vellox::testing
