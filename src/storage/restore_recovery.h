#pragma once
// The safety net of a restore from a backup: the names that an interrupted
// restore leaves in the storage root, and the recovery that finds them and
// either rolls the storage back to its old content or, when the exchange of
// content had finished, removes the leftovers.
//
// A restore extracts the archive into the staging folder, moves the root's
// entries into the old folder (phase 1), writes the phase file, moves the
// staged entries into the root (phase 2) and finally renames the old folder
// to the done folder.
//
// Another program may write into the root meanwhile, or exchange one of
// these names with something of its own. So the exchange holds the old and
// the staging folder open and moves entries between the folders it holds,
// never again through their names; the phase file (storage/restore_record.h)
// records every file and folder about to come from the archive (by path
// and inode, a file with its state and the archive's CRC-32) and which
// folder holds the old content. A roll-back takes out of the root only the
// archive's files that are still as they came (by one rule, which no
// program can fake by setting a file's times: the same file, judged in the
// roll-back's bin, holds the archive's bytes) and the archive's folders
// that this empties; whatever else the root holds stays, and what
// is left in a brought folder that an old folder of the same name needs
// joins that folder. What the roll-back's bin holds that did not come from
// the archive goes back into the storage before the bin is deleted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::storage {

inline constexpr std::string_view kRestoreStagingName = ".vellox-restore.tmp";
inline constexpr std::string_view kRestoreOldName = ".vellox-restore-old.tmp";
inline constexpr std::string_view kRestorePhaseFileName = ".vellox-restore-phase2";  // inside the old folder
inline constexpr std::string_view kRestoreDoneName = ".vellox-restore-done.tmp";

enum class RestoreRecovery {
  Nothing = 0,     // no leftovers found
  RolledBack = 1,  // an interrupted exchange was undone
  CleanedUp = 2,   // only leftovers of a finished or never-started exchange were removed
};

// One of the reserved names above, byte for byte.
inline bool is_restore_temp_name(std::string_view name) {
  return name == kRestoreStagingName || name == kRestoreOldName || name == kRestorePhaseFileName ||
         name == kRestoreDoneName;
}

// The names of the folder's entries in listing order, leaving out the
// reserved names.
IoResult<std::vector<std::string>> list_entries_except_restore_temps(platform::Under under, const std::filesystem::path& folder);

// Moves the entry `name` of the open folder `from` into the folder `place`
// beneath `to` under the first free name of "name (2)", "name (3)", ...
// (a memo's "name (2).md"), never replacing anything there.
IoResult<void> move_to_free_name(const platform::RootFolder& from, const std::string& name, bool folder,
                                 platform::Under to, const std::filesystem::path& place);

// Removes a folder with everything in it, without following links. A
// missing path is success. Only for the restore's own temporary folders.
IoResult<void> delete_restore_folder(platform::Under under, const std::filesystem::path& folder);

// The same for a temporary folder the restore holds open: what it holds is
// removed through the folder itself, and the folder's name (path, beneath
// under) only while it still leads to that folder. A name that leads
// elsewhere by now is another program's and stays, with the emptied folder
// wherever it is.
IoResult<void> delete_held_restore_folder(platform::Under under, const std::filesystem::path& path,
                                          const platform::RootFolder& held);

// The done folder in the root (the storage's content as it was before a
// finished restore) goes to the system trash, never deleted outright, as
// the folder `held` when the restore holds it, otherwise as the folder
// opened under that name (a link there never followed). It is handed over
// from the root's descriptor only while the name still leads to that
// folder: whatever lies there by then stays. When the trash refuses it, it
// stays where it is (named on standard error), and the next recovery tries
// again.
void discard_replaced_content(platform::Under under, const std::filesystem::path& root,
                              const platform::RootFolder* held);

// Whether a file of the content a restore replaced is held elsewhere byte
// for byte (in the automatic backup made before the restore): the file
// `name` of the open folder `folder`, which lay at `rel` in the storage.
using KeptElsewhere = std::function<bool(const platform::RootFolder& folder, const std::string& name,
                                         const std::string& rel)>;

// The CRC-32 the archive gives each of its files, by storage-relative path
// ("/" between names).
using ArchiveChecksums = std::map<std::string, std::uint32_t, std::less<>>;

// Puts the staged tree (the staging folder, held open, at its reserved
// name in the root) in place of the root's content in two phases that
// survive a crash: the root's entries move into the old folder, the phase
// file is written and flushed (every staged entry with its state and the
// CRC-32 that `checksums` gives it), the staged entries move into the
// root, the old folder becomes the done folder (or, where an earlier
// restore left one, goes into it), and that goes to the system trash.
// Where the trash refuses it, the files that `kept` finds held elsewhere
// are deleted, and the rest stays in the done folder (named on standard
// error). A staged tree whose record would be longer than the recovery
// reads (kMostPhaseRecordBytes) is refused before the second phase. Any
// failure rolls back at once through the held folders and answers the
// failure; a roll-back that stops itself leaves the rest to
// the recovery below. The staging folder is deleted at the end, save after
// a roll-back that stopped: the recovery needs the record to tell what in
// it came from the archive.
IoResult<void> swap_in_restored_tree(platform::Under under, const std::filesystem::path& root,
                                     const platform::RootFolder& staging, const KeptElsewhere& kept,
                                     const ArchiveChecksums& checksums);

// Safe to run at any time and again after any interruption, its own
// included: whichever of its steps a crash stops, running it again ends with
// the root holding either the whole old content or the whole restored
// content, and none of the reserved names. The old folder is the one the
// phase file names (where the file system keeps no inode numbers, as FAT,
// exFAT, FUSE and an overlay do not, the one it lies in); a
// phase file that names another (a storage copied or synced in the middle
// of a restore) or none (an empty one, or one longer than any record the
// app writes, which is not read) cannot tell the archive's entries from
// others, and then everything the root holds goes to the system trash
// with the done folder before the old content comes back: nothing is
// deleted on its word alone.
IoResult<RestoreRecovery> recover_interrupted_restore(platform::Under under, const std::filesystem::path& root);

}  // namespace vellox::storage
