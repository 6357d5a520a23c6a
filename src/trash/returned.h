#pragma once
// Bundles the user takes back out of the system trash: they reappear in
// ".trash" with "emptied" true in their record, and everything they hold
// goes back where it belongs. Images go into ".assets"; a memo or folder (its
// carried images first) into the folder it was deleted from, made again when
// it is gone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "trash/bundle.h"

namespace vellox::trash {

struct ReturnedItem {
  BundleKind type = BundleKind::Memo;
  std::string path;  // the item's new storage-relative path
  bool operator==(const ReturnedItem&) const = default;
};

struct ReturnedBundles {
  std::vector<ReturnedItem> items;  // in the order the bundles were taken back
  std::uint64_t images = 0;         // images that came back in images bundles
  bool operator==(const ReturnedBundles&) const = default;
};

// {"items":[{"type","path"}...],"images":n}
Json serialize_returned_bundles(const ReturnedBundles& result);

// The run after another program changed something inside the trash (the
// user took a bundle out of the system trash): takes back what returned and
// answers the payload of "vellox://trash-returned", or none when nothing
// came back (also while the storage write gate is closed). Run by the watch,
// which hands over the root folder it watches (under) with its path.
std::optional<Json> returned_bundles_notice(platform::Under under, const std::filesystem::path& storage_root,
                                            index::SearchIndex& search_index);

// Takes back every returned bundle of the storage's trash, in ascending name
// order, with the trash held (TrashHold, without waiting: while other long
// work runs on the storage nothing is taken back); the search index learns
// the restored memos. Never fails: a bundle that cannot be taken back stays and is tried
// again the next time.
ReturnedBundles restore_returned_bundles(platform::Under under, const std::filesystem::path& storage_root,
                                         index::SearchIndex& search_index);
ReturnedBundles restore_returned_bundles(platform::Under under, const std::filesystem::path& storage_root,
                                         index::SearchIndex& search_index, platform::FileTimeMs now);

// The names of the real folders in ".trash" (not links) whose names are a
// bundle's (is_bundle_name), sorted by bytes; none when it cannot be listed.
std::vector<std::string> list_bundle_dirs(platform::Under under, const std::filesystem::path& trash_dir);

// Deletes the record and the empty "assets" folder of the bundle held open,
// then removes the bundle folder, `name` in the trash folder held, when it
// is empty.
IoResult<void> remove_returned_bundle(const platform::RootFolder& trash, const std::string& name,
                                      const platform::RootFolder& bundle);

}  // namespace vellox::trash
