#pragma once
// Restoring the connected storage from a backup archive: the archive is
// checked in full first (every name, every entry's data and CRC, the space
// it needs), then the current content is backed up, the archive extracted
// into the staging folder and swapped in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/zip_reader.h"
#include "error.h"
#include "platform/root_folder.h"
#include "storage/connected.h"
#include "storage/marker.h"

namespace vellox::backup {

struct RestoreError {
  enum class Kind { CorruptArchive, NotABackup, PathOutsideStorage, PreBackupFailed, Io } kind = Kind::Io;
  std::string text;                   // CorruptArchive: the reader's text; PathOutsideStorage: the name
  std::optional<BackupError> backup;  // PreBackupFailed
  std::optional<IoError> io;          // Io

  static RestoreError corrupt(std::string text) { return {Kind::CorruptArchive, std::move(text), {}, {}}; }
  static RestoreError not_a_backup() { return {Kind::NotABackup, {}, {}, {}}; }
  static RestoreError outside(std::string name) { return {Kind::PathOutsideStorage, std::move(name), {}, {}}; }
  static RestoreError pre_backup(BackupError e) { return {Kind::PreBackupFailed, {}, std::move(e), {}}; }
  static RestoreError from_io(IoError e) { return {Kind::Io, {}, {}, std::move(e)}; }
  static RestoreError from_zip(ZipError e);
  std::string display() const;
};

template <class T>
using RestoreResult = Result<T, RestoreError>;

AppError restore_error_to_app_error(const RestoreError& e);

// The backup file must be an absolute path to a file (links followed) that
// does not lie in the storage or inside it, nor does the file a link leads
// to. Answers the file's real path (no link on the way), which is the one
// to open.
AppResult<std::filesystem::path> check_backup_file_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// Opens the archive at path, a link in its last name refused: open what
// check_backup_file_path answered, so that a link re-pointed since the check
// fails rather than leads elsewhere.
RestoreResult<ZipReader> open_backup_archive(const std::filesystem::path& path);

// Every entry opens, is no link and has a name that restore_entry_path takes;
// then the marker entry.
RestoreResult<storage::StorageMarker> read_backup_marker(const ZipReader& archive);

// Before anything is written: no two entries stand for the same path (or a
// file for a folder's path), no entries overlap, every entry's data inflates
// to exactly its recorded size with its recorded CRC, and the free space
// beside `root` (beneath its open folder, under) holds what the archive
// expands to.
RestoreResult<void> verify_backup_archive(platform::Under under, const ZipReader& archive,
                                          const std::filesystem::path& root);

// Extracts every entry in archive order into the staging folder (which
// exists) and flushes the file system once at the end. File times come
// from the entries' NTFS records. Everything is written beneath the open
// folder under: the storage's root, in which the staging folder lies, or
// the staging folder itself held open (staging then empty).
RestoreResult<void> extract_backup_archive(platform::Under under, const ZipReader& archive,
                                           const std::filesystem::path& staging);

struct RestoreOutcome {
  std::string storage_id;
  // The round of the folder under that id in this run (see
  // storage::remember_connected_folder): not 0 when the archive gave the
  // storage an id another folder had earlier in the run.
  int folder_round = 0;
  std::uint64_t pre_backup_at = 0;  // ms since the Unix epoch
  // What the automatic backup could not hold; the restore replaced it all
  // the same (the system trash has the replaced content, or, where there is
  // none, the storage's done folder keeps what the backup does not hold).
  std::vector<std::string> pre_backup_left_out;
};

// The blocking work of backup_restore, on the storage the command was handed
// (it must still be the connected one: check_still_connected), all of it
// beneath that storage's open root folder. The content is exchanged inside
// the root; the root folder itself stays, and with it the connection. The
// caller holds the long-operation claim, closes the storage write gate and
// then holds the storage's long work (storage::hold_long_work; in that
// order, as every writer that needs it takes its pass first).
AppResult<RestoreOutcome> restore_from_backup(const std::filesystem::path& app_data,
                                              const storage::ConnectedStorage& storage,
                                              const std::filesystem::path& backup_path);

}  // namespace vellox::backup
