#pragma once
// Text matching shared by the memo search and the trash search: both sides
// are case-folded character by character and the folded query (the needle)
// is looked for as a plain substring. The walkers test memo files and folder
// trees on disk that the index does not hold (trashed memos and folders).
// Nothing here reports an error: what cannot be read does not match.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/root_folder.h"

namespace vellox::index {

// Each character replaced by its lower-case mapping when that mapping is a
// single character (U+0130 has a longer one and stays as it is). The result
// has as many characters as the input, position for position; bytes that
// are not UTF-8 become U+FFFD first.
std::string fold_case_chars(std::string_view text);
// The same into out (its contents replaced, its memory reused).
void fold_case_chars_into(std::string_view text, std::string& out);
// The same written to out, which must have room for kFoldGrowth bytes per
// byte of text; answers the length written. For callers that fold a great
// deal of text (the memo search folds every memo) into a buffer of their own.
inline constexpr std::size_t kFoldGrowth = 3;  // a broken byte becomes U+FFFD
// What a fold did besides lowering ASCII letters.
struct FoldReport {
  bool other_changed = false;   // a character outside ASCII changed (or a broken byte was replaced)
  bool length_changed = false;  // a character's UTF-8 length changed: byte offsets no longer match
  bool broken = false;          // bytes that are not UTF-8 were replaced
};
std::size_t fold_case_chars_to(std::string_view text, char* out, FoldReport* report = nullptr);

// The needle of a query: Unicode white space trimmed from both ends, then
// folded. An empty needle matches nothing; callers answer an empty list.
std::string make_needle(std::string_view query);

// Whether the needle occurs in the folded text (a byte search, which on
// valid UTF-8 only matches whole characters).
bool folded_contains(std::string_view folded_text, std::string_view needle);

// Whether a line of the memo that is not an image line contains the needle
// once folded. False when the file cannot be read or decoded, and when it is
// a symbolic link or anything but a plain file.
bool memo_file_contains(platform::Under under, const std::filesystem::path& memo, std::string_view needle);

// Whether below the folder, at any depth, a folder name, a memo's name
// without ".md" or a line of a memo (as memo_file_contains) contains the
// needle. Names beginning with '.' are passed over with everything under
// them; symbolic links are never followed (a link's own name still counts
// when it is named like a memo); files that are not memos are not read.
bool folder_tree_contains(platform::Under under, const std::filesystem::path& folder, std::string_view needle);

}  // namespace vellox::index
