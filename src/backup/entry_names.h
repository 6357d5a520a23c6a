#pragma once
// The rules for names inside a backup archive, shared by the writer and the
// readers.
//
// An entry is named by the storage-relative path itself, in UTF-8 with "/"
// between names, so that the app's own restore, unzip and Python's zipfile
// give back each file under its own name, with ":", "\", "?", a trailing "."
// and the like. Tools built on libarchive (bsdtar) do not: they read "\" in
// a name without "/" as a separator ("a\b.md" becomes a/b.md) and strip a
// leading drive-like "X:" ("C:memo.md" becomes memo.md, "f:x/m.md" x/m.md).
// Escaping those would cost every other tool the real name, so they stay as
// they are (docs/departures.md). The one exception is a name holding a
// control character: unzip drops those characters when it extracts, which
// could land the file on another one's name. Such a name is stored escaped,
// made unique among the names of its folder, and its real name rides in a
// field of the app's own, which other tools leave alone.
//
// Archives of earlier versions escaped more (":", "\", a trailing space or
// ".") and put the real name in a Unicode path field; they are read as they
// always were.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox::backup {

struct ZipEntryInfo;

// Whether "\" separates folders in the names of an archive made on the host
// of a "version made by" field: on MS-DOS and OS/2 FAT, HPFS, NTFS and VFAT a
// name cannot hold it. Elsewhere (Unix above all) it is part of a name.
bool backslash_separates(std::uint16_t version_made_by);

// The storage-relative path ("/" between names, no trailing "/") that an
// entry name stands for, or none when it is refused: empty, "/" alone, a
// leading "/", an empty name between two separators, "." or "..", a NUL, or
// a first name that is one of the reserved names of an interrupted restore.
// One trailing "/" (a folder entry) is allowed. With backslash_separates,
// "\" is a separator like "/" (so a leading or trailing "\" is refused too).
std::optional<std::string> safe_entry_path(std::string_view name, bool backslash_separates);

// A file name without any folder part: not empty, not "." or "..", no "/",
// "\" or ":", not ending with a space or ".". The missing-images recovery
// takes only such names.
bool is_plain_entry_name(std::string_view name);

// Whether one name of a storage path is stored escaped: it holds a control
// character (U+0001 to U+001F, U+007F).
bool needs_escaped_entry_name(std::string_view name);

// The escaped form of such a name: each control character becomes "%" and
// two upper-case hex digits; from n = 2 on, " (n)" goes before the
// extension (the text from the last "." that does not begin the name), so
// that the writer can take the first form no other name of the folder has.
std::string escaped_entry_name(std::string_view name, unsigned n = 1);

// The app's own field that names an escaped entry: a version byte (1), the
// CRC-32 of the stored name, then the real name (the whole path) in UTF-8.
inline constexpr std::uint16_t kRealNameExtraId = 0x7856;
std::string real_name_extra_field(std::string_view stored_name, std::string_view real);

// The Info-ZIP Unicode path field, of the same form, that earlier versions
// wrote beside an escaped name.
inline constexpr std::uint16_t kUnicodePathExtraId = 0x7075;

// The storage-relative path an archive entry is restored to, or none when
// it is refused.
// - With a real-name field whose CRC matches the stored name: the stored
//   name and the real name must each pass safe_entry_path, name for name the
//   stored one must be the real one or, where the real one needs it, one of
//   its escaped forms; the real name is the path.
// - With a Unicode path field whose CRC matches and whose name differs from
//   the stored one (an escaped entry of an earlier version): the stored name
//   must keep to the portable rules of that time, and the field's name must
//   escape, by those rules, to exactly the stored name.
// - Otherwise (a field whose CRC does not match was left by a program that
//   renamed the entry, and is ignored): the stored name, read as UTF-8.
std::optional<std::string> restore_entry_path(const ZipEntryInfo& entry);

}  // namespace vellox::backup
