#pragma once
// A path below the storage root, as commands name memos and folders:
// "/"-separated names relative to the root ("폴더/메모.md"), the root itself
// being the empty path. A StoragePath has passed the text rules once, so
// whatever holds one may split, join and hand it down without looking again;
// whether it stays inside the root once links are followed is the guard's
// question (path_guard.h), asked where the path meets the disk.
//
// The free functions below split texts that are normal already (the paths of
// a scan, of the index, of a StoragePath) without copying them.
#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

namespace vellox::storage {

// The last "/"-segment: the whole text when it has no "/".
std::string_view path_name(std::string_view relative);
// What lies before the last "/": empty for a top-level name (the root).
std::string_view path_parent(std::string_view relative);
// Some "/"-segment begins with '.': a place the tree never shows (".trash",
// ".assets", the marker and every other dot name).
bool has_hidden_segment(std::string_view relative);
// a is b or lies below it (exact, on "/"-separated relative paths; the
// empty text is no folder here).
bool is_same_or_inside(std::string_view a, std::string_view b);
// Only dots and Unicode white space: no usable file name, and no segment
// of a storage path.
bool is_blank_or_dots(std::string_view name);
// "folder/name", or the name alone for the storage root (empty folder).
std::string join_storage_relative(std::string_view folder, std::string_view name);

class StoragePath {
 public:
  // Whether a segment beginning with '.' is accepted. The reads of a memo
  // accept one (".assets/x.png" is where images live); whatever creates,
  // moves or deletes in the tree refuses it.
  enum class Hidden { Allowed, Refused };

  // The root.
  StoragePath() = default;

  // Trailing "/" dropped; "/" is the only separator, and "\" and ":" are
  // characters of a name like any other ("a\b.md" is one memo at the top).
  // Refused, as PathError::invalid with the text as given: the empty text,
  // a leading "/", a NUL, an empty segment ("a//b"), a segment of only dots,
  // spaces and white space (".", "..", " . "), and a hidden segment where
  // hidden is Refused.
  static Result<StoragePath, PathError> parse(std::string_view text, Hidden hidden = Hidden::Allowed);
  // A folder as commands take one: the outer "/" ignored and the empty text
  // (or only separators) the root; otherwise as parse. The error names the
  // text without its outer "/".
  static Result<StoragePath, PathError> parse_folder(std::string_view text, Hidden hidden = Hidden::Allowed);
  // parse answered as a command answers it: INVALID_INPUT with the detail
  // "경로 형식이 잘못되었습니다: {text}".
  static AppResult<StoragePath> from_arg(std::string_view text, Hidden hidden = Hidden::Allowed);
  // parse_folder answered the same way.
  static AppResult<StoragePath> folder_arg(std::string_view text, Hidden hidden = Hidden::Allowed);

  bool is_root() const { return text_.empty(); }
  // The normal text: "" for the root.
  const std::string& str() const { return text_; }
  // root with every segment appended.
  std::filesystem::path native(const std::filesystem::path& root) const;

  // The folder holding it: the root for a top-level name and for the root.
  StoragePath parent() const { return StoragePath(std::string(path_parent(text_))); }
  // The last segment; empty for the root.
  std::string_view name() const { return path_name(text_); }
  // One more segment below. A name with a "/", or one the rules refuse, is
  // PathError::invalid naming the joined text.
  Result<StoragePath, PathError> join(std::string_view name, Hidden hidden = Hidden::Allowed) const;

  bool has_hidden_segment() const { return storage::has_hidden_segment(text_); }
  // This path is folder or lies below it (exact, by whole segments).
  bool is_same_or_inside(const StoragePath& folder) const;

  friend bool operator==(const StoragePath&, const StoragePath&) = default;
  friend std::strong_ordering operator<=>(const StoragePath&, const StoragePath&) = default;

 private:
  explicit StoragePath(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace vellox::storage
