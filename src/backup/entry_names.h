#pragma once
// The rules for names inside a backup archive, shared by the writer (which
// leaves out what a restore would refuse) and the readers.
#include <optional>
#include <string>
#include <string_view>

namespace vellox::backup {

// The storage-relative path ("/" between segments) that an archive entry
// name stands for, or none when the name is refused: empty, "/" alone, a
// leading "/" or "\", an empty segment (two separators in a row, a trailing
// "\"), a segment "." or "..", a ":" anywhere, a control character (NUL
// included), a segment ending with a space or ".", or a first segment that
// is one of the reserved names of an interrupted restore. One trailing "/"
// (a folder entry) is allowed; "\" separates segments like "/".
std::optional<std::string> safe_entry_path(std::string_view name);

// One segment as the rules above take it (not the first-segment rule).
bool is_safe_entry_segment(std::string_view segment);

// A file name without any folder part: not empty, not "." or "..", no "/",
// "\" or ":", not ending with a space or ".".
bool is_plain_entry_name(std::string_view name);

}  // namespace vellox::backup
