#pragma once
// The record of a storage move at work, "move-in-progress-<token>.json" in
// the application data folder, one per move: which storage is moved into
// which folder, whether the move made that folder, and the folder as its
// file system tells it (platform::FolderIdentity, platform::FileSystemOf).
// The move writes it once it holds the storage's long work, before
// anything is written at the target, and removes it once it has ended
// either way (the configuration names the new folder, or a failed move took
// away what it made). Found at a start, it tells of a move that was killed
// (a shutdown, a power loss) and of the copy it left, which the start takes
// away: without that the copy stays unseen, the folder is refused as not
// empty for the next move, and opened it shows the storage twice under one
// id.
//
// The first thing the move writes into the target is a file of its own,
// ".vellox-move-<token>.tmp" holding the token: it proves the folder
// writable, and it is what the folder must hold to be the move's folder
// where its file system keeps nothing that tells its folders apart (FAT,
// exFAT, FUSE: another stick of the same make at the same place shows the
// same numbers). It goes last, once the copy is the storage or gone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::backup {

struct MoveInProgress {
  // The move's own token; empty for a record of the earlier single-file
  // form ("move-in-progress.json"), which names no folder by what lasts.
  std::string token;
  std::filesystem::path storage;  // the moved storage's folder
  std::filesystem::path target;   // the folder the copy goes into
  bool made_target = false;       // the move made that folder (in the folder the user chose)
  // The target as the move opened or made it, and its file system. None
  // until the move has written its own file there, and again once a failed
  // move has taken its copy away: the folder at the target's path then
  // holds nothing of the move's but that file.
  std::optional<platform::FolderIdentity> folder;
  // For a target the move makes: the folder it is made in, as opened.
  std::optional<platform::FolderIdentity> parent;
  platform::FileSystemOf file_system;
  bool operator==(const MoveInProgress&) const = default;
};

// The name of the move's own file in its target.
std::string move_token_file_name(const std::string& token);

// Written whole or not at all (storage::atomic_write), under the token's
// own name: another move's record is never touched.
AppResult<void> write_move_in_progress(const std::filesystem::path& app_data, const MoveInProgress& record);
void remove_move_in_progress(const std::filesystem::path& app_data, const std::string& token);

// The move's own file written into the target (created exclusively,
// flushed with the folder): the first write there, which proves the folder
// writable.
IoResult<void> put_move_token(const platform::RootFolder& target, const std::string& token);
// Takes the move's own file out of the folder: only a plain file of that
// name that holds the token, judged as the file held. Answers whether none
// is left.
bool take_move_token(const platform::RootFolder& folder, const std::string& token);

struct TargetCopy;

// What taking back a failed move's copy did.
struct TakenBack {
  bool whole = true;  // every file judged and dealt with
  // The files at the copy's names that were not the ones it wrote: left
  // where they were (or beside, under a free name, where their place was
  // taken meanwhile), or, holding only the start of the storage's file
  // where the marks cannot tell, in the system trash.
  std::vector<std::string> kept;
  std::optional<IoError> failure{};  // the first cause of not whole, where there was one
};

// Takes the files `rels` of a move's copy (backup/relocate.h) out of its
// target as the start takes a killed move's: each moved first into the
// move's own folder in its folder, and judged there as held. The file the
// copy wrote (its mark) goes; another program's goes back; where the marks
// cannot tell (TargetCopy::marks_tell), the start's rule by the storage's
// file. Each folder is opened beneath the target, never through a link.
TakenBack take_back_files(const platform::RootFolder& storage, const platform::RootFolder& target,
                          const TargetCopy& copy, const std::vector<std::string>& rels);
// Every file of the copy, then each folder it made once it is empty,
// deepest first.
TakenBack take_back_copy(const platform::RootFolder& storage, const platform::RootFolder& target,
                         const TargetCopy& copy);

// The end of a move that failed or was refused once its record was
// written: its copy is taken back (take_back_copy), and where that is
// whole the move's own file goes, the folder the move made (in `parent`)
// once it is empty, and then the record, which is first written again
// without the folder's identity, so that a kill in between leaves nothing
// the next start does not take. Whatever else the target holds is another
// program's and stays. A copy not wholly taken back keeps the record as
// it was, naming the folder, and the move's own file: the next start
// takes what is left. Answers whether the record went.
bool end_failed_move(const std::filesystem::path& app_data, MoveInProgress record,
                     const platform::RootFolder& storage, const platform::RootFolder& target,
                     const platform::RootFolder* parent, const TargetCopy& copy);

// Whether the configuration names `target` as a storage: the current one,
// or one in the recent list (the switch of a move while another storage
// was connected names it there). None: it cannot be read.
std::optional<bool> configuration_names(const std::filesystem::path& app_data, const std::filesystem::path& target);

enum class KilledMove {
  Moved,            // the configuration names the target: the storage is there now; the record goes
  Cleaned,          // what the move left in its folder is taken away; the record goes
  Gone,             // the move's folder left its place while its file system is mounted: nothing to
                    // take; the record goes
  OpenedAsItsOwn,   // the move's folder was opened as a storage of its own since (its marker names
                    // another storage than the moved one): it is the user's; nothing is taken but
                    // the move's own file, and the record goes
  Away,             // the target's file system is not mounted (or another one's folder is at its
                    // place): nothing removed, the record kept until it is back
  AtWork,           // another copy of the program holds the storage's long work: its move runs
  MovedMeanwhile,   // the storage left its place while the start took its long work: the record kept
  CannotTell,       // a volume did not answer, the storage or the target could not be looked at,
                    // the record cannot be read, or a file could not be judged or taken: the
                    // record kept
  JudgedElsewhere,  // the record went while the start held the storage: another start judged it
};

// At a start: each record found is judged, and what its killed move left in
// its target goes, and the record with it, only once the copy was judged.
// The target is the folder the record names by its identity (RootPlace's
// rule, the file system seen gone for all a new run knows): nothing is taken
// from another folder at its place, on another drive or not, and a target
// whose file system is mounted nowhere keeps the record. Judged with the
// storage's long work held (a move of another copy of the program is left
// alone) and only while the configuration names the target nowhere (after
// the switch the target is the storage), nor the folder's marker another
// storage (the user opened it as a storage of its own, and the app gave it
// an id of its own beside the moved one's). In the move's folder, beneath it
// and never across a mount point, and only while it lies apart from the
// storage (platform::folders_apart): each file is moved into a folder of
// the clean-up's own beside it, held, and compared there with the
// storage's file at the same place in pieces of a fixed size; one that is
// the storage's whole file is removed, one that holds only the first of its
// bytes (a copy cut short, an empty file) goes to the system trash, any
// other goes back to its place. The folders this empties go when the
// storage has them, the target too when the move made it. A record of the
// earlier form names no folder: only the app's own files in the folder at
// its path go (its write probes), and the folder if the move made it and it
// is empty. A volume that does not answer within the wait of
// platform/bounded_look.h is not waited for. One outcome per record found.
std::vector<KilledMove> clean_up_killed_moves(const std::filesystem::path& app_data);

}  // namespace vellox::backup
