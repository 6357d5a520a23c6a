#pragma once
// Image links in memos: rewriting relative links when a memo (or its folder)
// moves, the link from a memo to an image in ".assets", and the collection of
// the image names that the memos of a folder tree link to.
//
// Segment comparisons here decide which folder on disk is meant, so they are
// exact: on Linux "A" and "a" are two folders.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root_folder.h"
#include "storage/storage_path.h"

namespace vellox::storage {

using Segments = std::vector<std::string>;

// The old and new storage-relative segments of a folder that moved with a memo.
struct FolderRemap {
  Segments from;
  Segments to;
};

struct LinkedImages {
  std::set<std::string> names;   // lower-case file names
  std::uint64_t unreadable = 0;  // folders, entries and memos that could not be read
};


// "https:", "data:", "C:" ... but not "./a:b.png" or "1x:y".
bool has_url_scheme(std::string_view target);
// The non-empty parts between "/" separators.
Segments split_path_segments(std::string_view text);
// Folder segments of a memo path; none when the path breaks the path rules.
std::optional<Segments> memo_folder_segments(std::string_view memo_path);

// Rewrites the relative image links of a memo moving from old_path to new_path
// so that they reach the same files. Lines it cannot or need not change stay
// as they are; it never fails.
std::vector<std::string> rebase_image_links(std::string_view old_path, std::string_view new_path,
                                            const std::optional<FolderRemap>& remap,
                                            const std::vector<std::string>& lines);
// The same where the folders that moved with the memo are more than one:
// `moved` takes the storage-relative segments a link reached from old_path
// and turns them into where that file lies now.
using LinkTargetMap = std::function<void(Segments& target)>;
std::vector<std::string> rebase_image_links(std::string_view old_path, std::string_view new_path,
                                            const LinkTargetMap& moved, const std::vector<std::string>& lines);

// "../" per folder level, then ".assets/<name>"; none for names that are not
// a plain file name or memo paths that break the rules.
std::optional<std::string> asset_link_for_memo(std::string_view memo_path, std::string_view name);

// Walks the folder (depth first, links skipped, ".assets" and the excluded
// folder not entered) and adds the image names that its memos link to.
void collect_linked_image_names(platform::Under under, const std::filesystem::path& folder,
                                const std::optional<std::filesystem::path>& excluded, LinkedImages& result);

// Walks one memo's lines and yields each linked image name once, lower-cased.
class LinkedImageNameCursor {
 public:
  explicit LinkedImageNameCursor(const std::vector<std::string>& lines) : lines_(&lines) {}

 private:
  friend std::optional<std::string> next_linked_image_name(LinkedImageNameCursor& cursor);
  const std::vector<std::string>* lines_;
  std::size_t next_ = 0;
  std::set<std::string> seen_;
};

std::optional<std::string> next_linked_image_name(LinkedImageNameCursor& cursor);

// All names of one memo's lines, in order of first appearance.
std::vector<std::string> linked_image_names(const std::vector<std::string>& lines);

}  // namespace vellox::storage
