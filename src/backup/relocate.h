#pragma once
// Moving the whole connected storage into another folder: a backup first,
// then a copy of every file and folder, a check that the copy holds the
// same files with the same sizes, the switch of the configuration and a
// record of the old folder for later. The old folder is only read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backup/archive.h"
#include "error.h"
#include "platform/file_io.h"
#include "platform/root_folder.h"
#include "storage/connected.h"

namespace vellox::backup {

enum class MoveStage { Backup, Copy, Verify, Switch };

struct MoveProgress {
  MoveStage stage = MoveStage::Backup;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> backup_name;
};
using MoveEmitter = std::function<void(const MoveProgress&)>;

struct MoveResult {
  std::string path;
  std::string id;
  std::string old_path;
  std::uint64_t files = 0;
};

struct RelocateError {
  // OtherWriter: the storage kept changing while it was copied (another
  // program writes into it), look after look.
  // ForeignFiles: a file the copy did not make appeared in the target (another
  // program put it there).
  enum class Kind { Overlap, NotEmpty, Backup, CountMismatch, ForeignFiles, OtherWriter, Io } kind = Kind::Io;
  std::optional<BackupError> backup;
  std::optional<IoError> io;
  static RelocateError of(Kind kind) { return {kind, {}, {}}; }
  static RelocateError from_io(IoError e) { return {Kind::Io, {}, std::move(e)}; }
};

AppError relocate_error_to_app_error(const RelocateError& e);

struct CopyEntry {
  bool folder = false;
  std::uint64_t size = 0;
  std::string relative_path;  // "/" between names
  // A file's state as the walk read it (statx, links not followed); none
  // for a folder, nor for a file that went between its listing and its
  // look.
  bool stated = false;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // Which file it is, read with the state above.
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<platform::FileTimeMs> born{};
};

// A file the copy wrote into the target, as its file system keeps it: which
// file it is (device and inode number, and its birth where the file system
// keeps one, which tells it from a file given the same number once it is
// gone) and what it held once written (its size, and the last-write time
// the copy gave it, the storage file's).
struct WrittenMark {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<platform::FileTimeMs> born{};
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  static WrittenMark of(const platform::FileTimes& times);
  static WrittenMark of(const CopyEntry& entry);
  // Whether `now`, read later, is still the file as it was written (the
  // births compared where both are known).
  bool still(const WrittenMark& now) const;
};

// A file of the storage as it was when it was copied, and its copy.
struct CopiedFile {
  bool stated = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::int64_t looked_at_ns = 0;  // the wall clock before the walk that read the state above
  WrittenMark written;

  CopiedFile(const CopyEntry& e, std::int64_t looked_at, WrittenMark mark)
      : stated(e.stated),
        size(e.size),
        modified_ns(e.modified_ns),
        changed_ns(e.changed_ns),
        looked_at_ns(looked_at),
        written(mark) {}

  // Whether the storage's file, in the state read now, is still as it was
  // copied; one whose state was not read then counts as changed.
  bool unchanged(std::uint64_t now_size, std::int64_t now_modified_ns, std::int64_t now_changed_ns) const {
    return stated && now_size == size && now_modified_ns == modified_ns && now_changed_ns == changed_ns;
  }
};

// What a move wrote into its target, kept from its first write to its end:
// each file by what its file system keeps of it (WrittenMark), and each
// folder it made. copy_storage_tree fills it as it writes. A failed move
// takes back the files that are still the ones it wrote
// (backup/move_record.h, take_back_copy), never another program's file at
// their names.
struct TargetCopy {
  // The move's own token: each folder of the target where a file is judged
  // before it goes holds a folder of the move's named after it.
  std::string token;
  // Whether the target's file system keeps what a mark holds (ext2/3/4,
  // xfs, btrfs, f2fs, tmpfs): there a file whose mark differs is not the
  // one written. FAT, exFAT and FUSE make their numbers up anew once the
  // kernel forgets a file, and network shares and overlays tell what their
  // server or layers say: there a mark that differs cannot tell, and the
  // file's bytes do (the same bytes as the storage's file lose nothing).
  bool marks_tell = true;
  std::unordered_map<std::string, CopiedFile> files;  // by relative path
  std::vector<std::string> folders;                   // made by the copy, parents first
};

// The tree under root level by level, a folder before its content. Links
// are neither listed nor followed; files ending in ".tmp" are left out, and
// so are the app's own folders at the top that are no content of the
// storage (a volume's system trash, what a killed restore left).
// Read beneath root's open folder (under).
IoResult<std::vector<CopyEntry>> walk_storage_tree(platform::Under under, const std::filesystem::path& root);

// The folder at path (beneath under), opened once, links on the way
// followed as the user's path leads; a file there is "폴더가 아닙니다"
// (InvalidInput).
IoResult<std::shared_ptr<const platform::RootFolder>> open_target_folder(platform::Under under,
                                                                       const std::filesystem::path& path);
// The one rule of a move's target and the storage, judged as both folders
// are held (platform::folders_apart): Overlap unless they are apart.
Result<void, RelocateError> check_apart(const platform::RootFolder& folder, const storage::ConnectedStorage& storage);
// The target, held, must be apart from the storage, empty, and writable
// (a probe written and removed beneath it).
Result<void, RelocateError> check_empty_writable_folder(const platform::RootFolder& target,
                                                        const storage::ConnectedStorage& storage);

// How the bytes of a file stand to another's, each read from where it
// stands: the same, only the first of them (fewer: a copy cut short, an
// empty file), or neither. Read side by side in pieces of a fixed size, so
// that memory does not grow with the files.
enum class BytesBeside { Same, Start, Other };
IoResult<BytesBeside> compare_bytes(platform::InputFile& file, platform::InputFile& other);

// The question about a moved storage's old folder, "pending-move.json" in
// the application data folder: written once the move has switched, asked
// at a later start while the old folder is there, and removed only once it
// is judged (the old folder not there, or no longer the moved storage's),
// or dealt with at the user's answer. A look that cannot tell keeps it.
struct PendingMove {
  std::string old_path;
  std::string new_path;
  std::string id;
  bool operator==(const PendingMove&) const = default;
};

// Under the lock of the application data files.
AppResult<void> write_pending_move(const std::filesystem::path& app_data, const PendingMove& record);
// What "pending-move.json" holds, read and left: a record, or one that
// parses (an object whose fields are text or null, none twice) but names no
// move (a field null or missing), which asks nothing and goes once it is
// judged. Neither when the file is missing or does not parse: it stays.
struct PendingMoveFile {
  std::optional<PendingMove> record;
  bool names_nothing = false;
};
PendingMoveFile read_pending_move_file(const std::filesystem::path& app_data);
// The record alone; none when missing, not parsable or incomplete.
std::optional<PendingMove> read_pending_move(const std::filesystem::path& app_data);
// Removes the record once it is judged, under the lock of the application
// data files, only while it is still the record that was judged (another
// move's record stays); with none, only while it still names no move:
// whether it was removed.
bool drop_pending_move(const std::filesystem::path& app_data, const std::optional<PendingMove>& judged);

// Copies the storage tree into the empty target (files with their times),
// keeping in `copy` each file as it was written and each folder it made,
// and flushes it to disk. Then, since other programs may write into the
// storage meanwhile (saves of this program are held off by the write
// gate), it looks over the storage again, each folder listed and each
// entry's state read once, and copies again what changed since its copy:
// a file whose size, last-write or change time differs, or whose bytes do
// where the times cannot tell (a file system without change times of its
// own, a file changed within two seconds of its copy); new and gone files
// and folders too. Each look walks the target beside the storage and
// checks that it holds the files the copy wrote, as written (a copy of
// another size than the storage's unchanged file: CountMismatch), and no
// other file: a file at a name the copy took (renamed over its copy, or
// there before the copy came to it) that is not the one it wrote, or at
// any other name, is another program's (ForeignFiles). A copy that goes
// again (the storage's file changed or gone) is first taken out as the
// undo takes it (take_back_copy): one that is no longer the one written
// stays and fails the move as another program's. A look that finds nothing
// ends it; after kStorageLooks looks that each found a change it fails
// (OtherWriter): another program keeps writing. Answers the number of
// files. A failure leaves what the copy made, in `copy`, for the caller to
// take back. Progress: "copy" after each file, then "verify" before the
// first look and before each further one. The storage is read beneath its
// open root folder (from), and everything is written, checked and removed
// beneath the target's open folder (to): a folder of the target swapped
// for a link meanwhile makes the copy fail, it never leads a write out of
// the target.
inline constexpr int kStorageLooks = 5;
Result<std::uint64_t, RelocateError> copy_storage_tree(const platform::RootFolder& from,
                                                       const std::filesystem::path& root,
                                                       const platform::RootFolder& to,
                                                       const std::filesystem::path& target, TargetCopy& copy,
                                                       const std::optional<std::string>& backup_name,
                                                       const MoveEmitter& emit);

// The whole move of the storage the command was handed (it must still be
// the connected one: check_still_connected); the caller holds
// BACKUP_RUNNING. The move closes the storage write gate, then holds the
// storage's long work (storage::hold_long_work) from before its backup to
// the end: while other long work runs on the storage, in this process or
// another, it waits the short wait and is refused (FILE_IN_USE) having
// made nothing. The write gate of the other copies of the program
// (storage::close_storage_writes_across) is closed from before the copy to
// the switch, likewise refused within the short wait. The target folder, which exists, is opened once and
// everything below it is done beneath that folder: the judgement (apart
// from the storage, empty), the move's record of it (backup/move_record.h,
// written once the long work is held and before anything is written
// there), its writability (the move's own file there), the copy and its
// check. When the configuration
// still names the moved storage as the current one at the switch, it names
// the target from then on and the opened target folder becomes the
// connected storage's folder; when another storage was connected
// meanwhile, that one stays current and the moved storage's entry in the
// recent list names its new place. A move that fails, at its switch too
// (the configuration refused or not written), takes back what its copy
// wrote (take_back_copy: only the files that are still the ones it wrote),
// its own file and record; only a switch that may have reached the disk
// (the configuration, read again, names the target or cannot be read)
// leaves the copy and the record for the next start.
AppResult<MoveResult> relocate_storage(const std::filesystem::path& app_data, const storage::ConnectedStorage& storage,
                                       const std::filesystem::path& target, const MoveEmitter& emit);

// The move into a folder of its own beside whatever the chosen folder
// holds: the chosen folder (`folder`'s parent) is opened once and must lie
// apart from the storage; `folder` is made in it when it is missing (once
// the move's record names the chosen folder, and taken away again when the
// move fails), else it must be empty as for relocate_storage.
AppResult<MoveResult> relocate_storage_into_folder(const std::filesystem::path& app_data,
                                                   const storage::ConnectedStorage& storage,
                                                   const std::filesystem::path& folder, const MoveEmitter& emit);

}  // namespace vellox::backup
