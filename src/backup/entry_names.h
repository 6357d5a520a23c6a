#pragma once
// The rules for names inside a backup archive, shared by the writer and the
// readers. An entry's stored name always keeps to the portable rules of
// safe_entry_path; a storage name that Linux allows but those rules refuse
// (":", "\", a control character, a trailing space or ".") is stored in its
// escaped form, and its own bytes ride along in the entry's Unicode path
// field, from which a restore on this platform takes them back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox::backup {

struct ZipEntryInfo;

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

// The stored form of one segment of a storage path: each ":", "\" and
// control character, and a last character that is a space or ".", becomes
// "%" and two upper-case hex digits. A segment that needs none of that comes
// back unchanged; "%" itself is never escaped, so the stored form alone
// does not always give the name back: the Unicode path field does.
std::string portable_entry_segment(std::string_view segment);

// The header id of the Unicode path field: a version byte (1), the CRC-32
// of the stored name, then the name in UTF-8.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

// The whole extra-field block that carries raw as the name of an entry
// stored under stored_name.
std::string unicode_path_extra_field(std::string_view stored_name, std::string_view raw);

// The storage-relative path (no trailing "/") an archive entry is restored
// to, or none when it is refused. The stored name must pass
// safe_entry_path, whatever else the entry holds. A Unicode path field whose
// CRC matches the stored name then gives the path, but only when it is
// UTF-8 without NUL, has "/" as its only separator, no empty, "." or ".."
// segment, and escapes segment by segment to exactly the stored name; a
// field whose CRC does not match is ignored (another program renamed the
// entry).
std::optional<std::string> restore_entry_path(const ZipEntryInfo& entry);

}  // namespace vellox::backup
