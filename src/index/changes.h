#pragma once
// A change in the storage folder as the index, the sticky notes and the
// pages learn of it, and the batch that carries several.
#include <string>
#include <vector>

namespace vellox::index {

struct StorageChange {
  enum class Kind { Created, Removed, Modified, Renamed } kind = Kind::Modified;
  std::string path;  // Created, Removed, Modified: storage-relative, '/' separators
  std::string from;  // Renamed
  std::string to;    // Renamed
  // Renamed only: made of a removal and an addition of the same file name
  // rather than reported as one rename, so the file now at `to` need not be
  // the one that was at `from`. Not part of what the pages receive.
  bool paired_by_name = false;

  static StorageChange created(std::string path) { return {Kind::Created, std::move(path), {}, {}, false}; }
  static StorageChange removed(std::string path) { return {Kind::Removed, std::move(path), {}, {}, false}; }
  static StorageChange modified(std::string path) { return {Kind::Modified, std::move(path), {}, {}, false}; }
  static StorageChange renamed(std::string from, std::string to) {
    return {Kind::Renamed, {}, std::move(from), std::move(to), false};
  }
  bool operator==(const StorageChange&) const = default;
};

// rescan: notifications were lost or the watch failed; the whole storage
// must be looked at again, whatever the list holds.
struct ChangeBatch {
  std::vector<StorageChange> changes;
  bool rescan = false;
  bool operator==(const ChangeBatch&) const = default;
};

}  // namespace vellox::index
