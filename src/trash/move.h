#pragma once
// Deleting a memo or a folder: the item moves by one rename into a new bundle
// of the storage's trash, beside the restore record written just before it,
// and the search index forgets it.
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "trash/bundle.h"

namespace vellox::trash {

struct TrashMoveResult {
  BundleKind type = BundleKind::Memo;
  std::string original_path;  // normalised, as the restore record holds it
  std::string entry;         // ".trash/<bundle name>"
  bool operator==(const TrashMoveResult&) const = default;
};

// {"type","originalPath","entry"}, in this order.
Json trash_move_result_to_json(const TrashMoveResult& result);

// Moves the memo file or folder at the storage-relative `path` of the
// connected storage into a new bundle dated `now`. Dot-named segments, files
// that are not memos, the storage root and symbolic links are refused. When
// the record or the move fails, only what this call created goes again (the
// record, the then empty bundle folder): nothing of the user's is ever
// deleted, and the item stays where it was.
AppResult<TrashMoveResult> move_to_trash(const storage::ConnectedStorage& storage, std::string_view path,
                                         index::SearchIndex& search_index, platform::FileTimeMs now);

// One rename of the item into the bundle held open, under its own name;
// never replaces anything and never copies.
IoResult<void> move_item_into_bundle(platform::Under under, const std::filesystem::path& item,
                                     const platform::RootFolder& bundle, std::string_view item_name);

}  // namespace vellox::trash
