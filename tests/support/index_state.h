#pragma once
// An index put into a given state directly, for tests of what reads or saves
// it (tree loading, the saves at hide and exit).
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "index/search_index.h"

namespace vellox::testing {

// The index serves root, loaded with entries; dirty: it has changes its
// cache file lacks.
void serve_loaded_index(index::SearchIndex& index, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& cache_path, index::IndexMap entries = {},
                        bool dirty = true);

// Records of one line each ("# " and the path) with these created stamps
// (texts as the tree shows them; none: a memo without a stamp).
index::IndexMap records_with_stamps(const std::map<std::string, std::optional<std::string>>& stamps);

}  // namespace vellox::testing
