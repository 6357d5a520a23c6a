#pragma once
// The record of a storage move at work, "move-in-progress.json" in the
// application data folder: which storage is moved into which folder, and
// whether the move made that folder. Written before the move changes
// anything at the target, removed once the move has ended either way (the
// configuration names the new folder, or a failed move took away what it
// made). Found at a start, it tells of a move that was killed (a shutdown,
// a power loss) and of the copy it left, which the start takes away:
// without that the copy stays unseen, the folder is refused as not empty
// for the next move, and opened it shows the storage twice under one id.
#include <filesystem>
#include <optional>
#include <string>

#include "error.h"

namespace vellox::backup {

struct MoveInProgress {
  std::filesystem::path storage;  // the moved storage's folder
  std::filesystem::path target;   // the folder the copy goes into
  bool made_target = false;       // the move made that folder
  // The target was found empty with the long work held: until then only
  // the probes of its writability check (storage::check_folder_writable)
  // can be the move's.
  bool checked = true;
  bool operator==(const MoveInProgress&) const = default;
};

// Written whole or not at all (storage::atomic_write).
AppResult<void> write_move_in_progress(const std::filesystem::path& app_data, const MoveInProgress& record);
void remove_move_in_progress(const std::filesystem::path& app_data);

// Takes away the folder a failed move made for itself, with the probes of
// its writability check that a failure to remove them left there; true
// when the folder is gone. One that holds anything else stays.
bool take_back_made_folder(const std::filesystem::path& folder);

enum class KilledMove {
  None,        // no record
  Moved,       // the configuration names the target: the storage is there now
  Cleaned,     // the copy is taken away
  AtWork,      // another copy of the program holds the storage's long work: its move runs
  CannotTell,  // a volume did not answer, the storage or the target could not be looked at,
               // or the record cannot be read: nothing removed, the record kept
};

// At a start: what a killed move left in its target goes, and the record
// with it. Only files that are copies of the storage's own (the same bytes
// as the file at the same place in the storage, or the first of them, for
// a file the copy did not finish) and then the folders they leave empty
// that the storage has too, the target itself when the move made it:
// nothing another program put there, and never through a link. Judged with
// the storage's long work held, so that a move of another copy of the
// program is left alone, and only while the configuration names the target
// nowhere (after the switch the target is the storage). A volume that does
// not answer within the wait of platform/bounded_look.h is not waited for.
KilledMove clean_up_killed_move(const std::filesystem::path& app_data);

}  // namespace vellox::backup
