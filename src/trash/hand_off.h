#pragma once
// The hand-off note of an emptying (".trash/.handing-over"): the bundles on
// their way to the system trash, each by its name before the emptying
// renames it and after, kept beside the bundles from before their renames
// until the system trash has taken them or they are back. A bundle marked
// emptied that lies in ".trash" is otherwise one the user took back out of
// the system trash; the note tells the ones an emptying stopped on from it.
//
// The note lies in the trash folder the run holds (TrashHold) and is reached
// through that folder alone: the folder held with the storage is the one
// the note is read from, written to and removed from, whatever ".trash"
// names meanwhile. Without a folder held (there was none when the run
// began) there is no note to settle, and none is written: no bundle leaves.
//
// Any program of the user's can write there, so the note is trusted for
// nothing but the names it holds: it is read only as a small regular file
// of its own (never through a link, never waiting on a FIFO), and a name
// of it is acted on only as a real folder directly in the trash folder held,
// opened without following a link and worked on beneath it. What lies under
// the note's name and cannot be read as a note is set aside or removed, and
// the emptying and the take-back go on.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::trash {

// The note's name in the trash folder.
inline constexpr std::string_view kHandOffNoteName = ".handing-over";

// One bundle on its way out.
struct HandOff {
  std::string from;  // its name in ".trash" before the emptying renamed it
  std::string to;    // its new name there, under which it is handed over
  bool operator==(const HandOff&) const = default;
};

// How many bundles one note names at most: one written and synced note for
// that many bundles. A note of that many names of 255 bytes stays far below
// the bound on its size.
inline constexpr std::size_t kHandOffBatch = 64;
// The largest note that is read; anything larger is no note of this program.
inline constexpr std::size_t kMaxHandOffNoteBytes = 64 * 1024;

// Whether a name can stand in a note: a bundle's name directly in ".trash"
// by the rule the trash lists bundles by (is_bundle_name), so that the
// settling never gives a bundle a name the trash cannot list.
bool is_hand_off_name(std::string_view name);

// The note's bytes: the names, each pair's "from" then its "to", with a NUL
// between every two names (no name holds one). A note of one bundle is the
// note earlier versions wrote.
std::string serialize_hand_off_note(const std::vector<HandOff>& hand_offs);
// The bundles of a note; none when the bytes are no note: more than
// kMaxHandOffNoteBytes, an odd number of names or none, a name that
// is_hand_off_name refuses, or a name given twice.
std::optional<std::vector<HandOff>> parse_hand_off_note(std::string_view bytes);

// Writes the note of the bundles (created, synced; the renames that follow
// sync ".trash" and so its name too) into the trash folder held. A note
// already there is settled first and never written over: only it tells
// its bundles from ones the user took back. Fails while it cannot be
// settled.
IoResult<void> note_hand_offs(platform::Under under, const std::filesystem::path& storage_root,
                              const platform::RootFolder* trash, const std::vector<HandOff>& hand_offs);

// Removes the note of these bundles once none of them lies in ".trash"
// marked emptied: only that note. What lies under the note's name is moved
// to a new name beside it first and removed there only when it holds the
// note's bytes; anything else another program put there meanwhile stays
// under that name, said on stderr.
IoResult<void> forget_hand_off(const platform::RootFolder* trash, const std::vector<HandOff>& hand_offs);

// What an emptying left when it was stopped (the program killed) while
// bundles were on their way out: every bundle the note names that is still
// in ".trash" under its new name, as a real folder there, goes back as
// after a refused hand-off (its carried images to ".assets", its record not
// emptied, its old name); then the note goes. Something under the note's
// name that is no note is set aside (a regular file or a folder, whose
// bytes may be the user's: moved to a new name beside it in the trash
// folder) or removed (a link, FIFO, socket or device, which hold no bytes of
// their own), said on stderr. Answers whether no note is left: one stays
// while a bundle's record cannot be set back, or while what lies under its
// name can be neither read nor moved away.
bool settle_stopped_hand_off(platform::Under under, const std::filesystem::path& storage_root,
                             const platform::RootFolder* trash);

}  // namespace vellox::trash
