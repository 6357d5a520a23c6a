#pragma once
// Restoring from the trash: the memo or folder of a bundle goes back into the
// folder it was deleted from, or into the storage's top folder when that
// folder is gone or the record names no place inside the storage, always
// under a name that is free there. Restored memos get their image links
// rebased to their new place.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "trash/bundle.h"

namespace vellox::trash {

struct TrashRestoreResult {
  BundleKind type = BundleKind::Memo;
  std::string path;         // the item's new storage-relative path
  bool moved_to_top = false;  // its folder was gone, so it went to the top folder
  bool operator==(const TrashRestoreResult&) const = default;
};

// {"type","path","movedToTop"}, in this order.
Json trash_restore_result_to_json(const TrashRestoreResult& result);

// Where a restored item goes.
struct RestoreTarget {
  std::filesystem::path folder;  // full path
  std::string parent;            // its storage-relative path; "" for the top folder
  bool moved_to_top = false;
};

// The original folder of a record's originalPath when it still exists and
// lies visibly inside the storage (judged by where it really leads), else the
// top folder. A parent that leads outside the storage is a Path error.
Result<RestoreTarget, TrashError> find_restore_target(platform::Under under, const std::filesystem::path& storage_root,
                                                      const OriginalPlace& place);

// Restores the bundle that `entry` names into the connected storage, with
// the trash held as an emptying holds it (TrashHold, waiting the short wait;
// its refusal when another run holds it still), so that no emptying hands
// the bundle over while its item is on its way out.
AppResult<TrashRestoreResult> restore_from_trash(const storage::ConnectedStorage& storage, std::string_view entry,
                                                 index::SearchIndex& search_index, platform::FileTimeMs now);

// Moves the memo file `item_name` out of the bundle held open (taken from
// beneath it, never through a link in the bundle's place) into
// target.folder under a free stem and rebases its image links from
// original_path; the new relative path.
Result<std::string, TrashError> restore_memo_bundle(platform::Under under, const std::filesystem::path& storage_root,
                                                    std::string_view original_path, const platform::RootFolder& bundle,
                                                    const std::string& item_name, const RestoreTarget& target,
                                                    platform::FileTimeMs now);
// The same for a folder, rebasing the links of every memo inside.
Result<std::string, TrashError> restore_folder_bundle(platform::Under under, const std::filesystem::path& storage_root,
                                                      std::string_view original_path,
                                                      const platform::RootFolder& bundle, const std::string& item_name,
                                                      const RestoreTarget& target, platform::FileTimeMs now);

// The names of a folder's entries, files and folders alike; unreadable
// entries and names that are not UTF-8 are passed over.
IoResult<std::vector<std::string>> list_child_names(platform::Under under, const std::filesystem::path& folder);

}  // namespace vellox::trash
