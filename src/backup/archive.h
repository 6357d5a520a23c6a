#pragma once
// Backup archives: where they live, how one is written (entries, order,
// compression, times, progress, cancelling, the temporary name and the
// final rename, pruning) and how the archives of one storage are listed.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "storage/config.h"

namespace vellox::backup {

struct BackupError {
  enum class Kind {
    Cancelled,
    MarkerMissing,
    InsideStorage,
    Io,
    // The marker went while another copy of the program held the storage's
    // long work (its restore exchanges what the root holds, the marker
    // with it): its refusal.
    Busy,
  } kind = Kind::Io;
  std::optional<IoError> io;  // Io
  // Io: what failed. The backup location is named as the cause only when
  // it is one: a missing file of the storage, or an archive another program
  // took away while it was written, is no missing location.
  enum class Side {
    Location,  // the backup location and its folders
    Archive,   // the archive being written in the backup folder
    Storage,   // the storage being read
  } side = Side::Location;
  std::filesystem::path path;  // Archive, Storage: the file or folder
  std::optional<AppError> refusal;  // Busy

  static BackupError of(Kind kind) { return {kind, std::nullopt, Side::Location, {}, std::nullopt}; }
  static BackupError from_io(IoError e) { return {Kind::Io, std::move(e), Side::Location, {}, std::nullopt}; }
  static BackupError in_archive(IoError e, std::filesystem::path path) {
    return {Kind::Io, std::move(e), Side::Archive, std::move(path), std::nullopt};
  }
  static BackupError in_storage(IoError e, std::filesystem::path path) {
    return {Kind::Io, std::move(e), Side::Storage, std::move(path), std::nullopt};
  }
  static BackupError busy(AppError refusal) {
    return {Kind::Busy, std::nullopt, Side::Location, {}, std::move(refusal)};
  }
  // "Cancelled", "MarkerMissing", "InsideStorage", "Busy", or "Io(<the error>)".
  std::string debug_text() const;
};

template <class T>
using BackupResult = Result<T, BackupError>;

// The command answer of a failed backup. "백업 위치 없음" and "백업 위치에 쓸
// 수 없음" name the location only where it is the cause; a failure on a file
// of the storage or on the archive being written names that file.
AppError backup_error_to_app_error(const BackupError& e);
// INVALID_INPUT with the message and detail given: a backup location or a
// backup file inside the storage.
AppError backup_inside_storage_error(std::string detail, std::string message);

// The percentage 0 to 100 of an archive being written.
using BackupProgress = std::function<void(std::uint32_t percent)>;

// Backup archives, the folders that hold them and the files a user picks to
// restore from lie outside every storage (a location inside one is
// refused): the functions here reach them as such (platform::outside). The
// storage itself is reached beneath its open root folder, which the
// functions that read it take as their first parameter.

// A path argument with "." or ".." among its names, resolved on its text
// as the relation checks (storage::compare_path_nesting) resolve it, so that
// the folder the checks judged is the folder used and stored:
// "<storage>/../bk" is the storage's neighbour "bk", and stays so once the
// storage folder has moved away. Any other path comes back as it is.
std::filesystem::path resolve_dot_names(const std::filesystem::path& path);

// The configured location, else the default one; NOT_FOUND "문서 폴더를 찾을 수
// 없습니다" when there is neither.
AppResult<std::filesystem::path> resolve_backup_location(const storage::AppConfig& config);
// The path names the default location's folder.
bool is_default_backup_dir(const std::filesystem::path& path);

// "<last name of the root>_<first 8 characters of the id>" inside the
// location ("Vellox" for a root without a usable last name). The id must be
// a valid storage id: it becomes part of a folder name. Creates nothing.
IoResult<std::filesystem::path> build_storage_backup_folder(const std::filesystem::path& location,
                                                            const std::filesystem::path& root,
                                                            const std::string& storage_id);

struct BackupEntry {
  bool folder = false;
  std::uint64_t size = 0;  // as the walk saw it; 0 for folders
  std::string name;        // entry name as stored; folders end with "/"
  std::filesystem::path source;
  std::string real_name;  // the path it stands for when name is escaped, else empty
};

struct BackupWalk {
  std::vector<BackupEntry> entries;
  // Storage-relative paths of what the archive cannot hold (a folder stands
  // for all it holds), as UTF-8 with replacement characters.
  std::vector<std::string> left_out;
};

// The storage as a list of entries in archive order: each folder's items by
// name bytes, a folder before its content, depth first. The storage is
// taken as it is found: a folder that is gone (or is no folder any more)
// when the walk comes to list it is left out with its entry, as other work
// on the storage (an emptying of the trash, another program) may remove or
// rename anything meanwhile; only a real failure (permission, I/O) ends the
// walk, naming the folder (BackupError::Side::Storage). Links are skipped,
// files ending in ".tmp" too, and so are the names an interrupted restore
// reserves in the root and special files; each of those is named on
// standard error. A name that is not UTF-8 cannot be stored in any form:
// it is left out and listed. Every other name is stored as it is, but for
// one with a control character, which gets an escaped name of its own in
// its folder (entry_names.h). Everything is read beneath the root's open
// folder (under).
BackupResult<BackupWalk> walk_backup_entries(platform::Under under, const std::filesystem::path& root);

// Writes the entries into a new archive at path (a stale file there is
// replaced), checking cancel before every entry and every read, reporting
// 0, then rising values up to 99. Flushed to disk at the end. The entries'
// sources are read beneath `sources` (the storage's root); the archive lies
// outside every storage, beneath `target` (the backup folder as opened).
BackupResult<void> write_backup_zip_entries(platform::Under sources, platform::Under target,
                                            const std::filesystem::path& path,
                                            const std::vector<BackupEntry>& entries, const std::atomic<bool>& cancel,
                                            const BackupProgress& progress);

struct BackupOptions {
  std::uint32_t keep_count = 4;
  // An archive that pruning must leave alone (the one a restore reads).
  std::optional<std::filesystem::path> keep_archive;
};

// Writes a dated archive of the storage into its backup folder under the
// location, renames it into place without replacing anything, reports 100
// and prunes the storage's archives to the kept count, never the one just
// written. Two backups of one storage, in this process or in two, never
// share a name or a temporary file: the temporary file is made exclusively
// and held (platform::FileLock) while it is written, and the sweep of the
// temporary files that interrupted backups left removes only those that no
// writer holds; the name's choice and the sweep are made while the backup
// folder is locked (a short, bounded wait). Answers the path and
// what was left out of the archive. The storage is read beneath its open
// root folder (under), which the caller holds for the whole backup: work
// that runs on keeps the folder it was handed, whatever is connected
// meanwhile. The backup folder (or, while it does not exist, the nearest
// folder above it that does) is opened once and judged by what was opened:
// one that is the storage's root folder or lies in it is refused before
// anything in it is looked at; everything else (the sweep, the folders
// made, the archive written and renamed, the pruning) is done beneath that
// open folder, whatever its path leads to meanwhile.
struct WrittenBackup {
  std::filesystem::path path;
  std::vector<std::string> left_out;
  // The backup folder as opened and judged, beneath which path lies: what
  // reads the archive back reads it there, whatever the path leads to by
  // then.
  std::shared_ptr<const platform::RootFolder> folder;
};
BackupResult<WrittenBackup> write_backup_archive(platform::Under under, const std::filesystem::path& root,
                                                 const std::filesystem::path& location, const std::string& storage_id,
                                                 const BackupOptions& options, const std::atomic<bool>& cancel,
                                                 const BackupProgress& progress);

struct BackupFile {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;  // last-write time, nanoseconds since the Unix epoch
};

// The archives in folder whose marker entry names the storage, oldest first
// (equal times by path). A missing folder gives an empty list; unreadable
// and foreign archives are left out.
IoResult<std::vector<BackupFile>> list_storage_backups(const std::filesystem::path& folder,
                                                       const std::string& storage_id);
// The same, the folder and its archives read beneath `under` (the backup
// folder as opened).
IoResult<std::vector<BackupFile>> list_storage_backups(platform::Under under, const std::filesystem::path& folder,
                                                       const std::string& storage_id);

// A folder of the backups (a location, a storage's backup folder) opened
// once, links followed, to be read or probed beneath it, and judged by what
// was opened: Io (NotFound) when it does not exist, InsideStorage when it is
// the storage's root folder or lies in it. The storage is the one whose root
// folder `storage` holds.
BackupResult<std::shared_ptr<const platform::RootFolder>> open_backup_folder(
    platform::Under storage, const std::filesystem::path& root, const std::filesystem::path& folder);

// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_ms_not_before_epoch(std::int64_t unix_ns);

}  // namespace vellox::backup
