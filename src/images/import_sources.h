#pragma once
// The image files that the user picked for import: only a file picked in the
// open dialog may be imported by its path, so a page cannot name any file of
// the disk.
#include <filesystem>
#include <mutex>
#include <set>

namespace vellox::images {

// Shared state, empty at start.
struct ImportSources {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;  // guarded by mutex
};

}  // namespace vellox::images
