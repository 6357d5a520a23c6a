#pragma once
// The gate that every command writing into the storage passes: while a
// restore replaces the storage's content or a relocation copies it, the
// gate is closed and such commands are refused at once with a clear error,
// so that nothing is written into a tree that is about to be swapped out or
// left behind. Closing waits for the writes already inside to finish.
//
// Every command the manifest marks "writes" holds a pass for its whole run:
// the dispatcher's writing scope (commands/writing_scope.h) takes it. Other
// work that writes into the storage takes one itself:
//
//   auto pass = storage::enter_storage_write();
//   if (!pass) return err(std::move(pass).error());
//   ... write ...
//
// Across processes the gate is an advisory lock (flock) on one file of the
// app data folder, "storage-writes.lock": every pass holds it shared for
// its run, taken without waiting, and a move or restore holds it exclusive
// from before its copy to its switch. Another copy of the program on the
// same storage is so refused (FILE_IN_USE) rather than saving into the
// folder that is being left; since the file is the app's, not the
// storage's, a copy working on another storage is refused meanwhile too.
// A backup holds it shared as well, for its whole run: no other copy
// exchanges or moves the storage between the backup's walk and its last
// read, and a backup started while one does is refused. Where no such
// file can be there (no app data folder yet) a pass goes through: no copy
// can hold the gate closed then. A file that is there but cannot be opened
// tells nothing: the restore, the move and the backup refuse, naming the
// file; a save goes through, as the move's look after its copy still
// finds what it wrote.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "platform/file_io.h"

namespace vellox::storage {

class StorageWritePass {
 public:
  StorageWritePass(StorageWritePass&& other) noexcept = default;
  StorageWritePass& operator=(StorageWritePass&&) = delete;
  ~StorageWritePass();

  // What a pass holds of the gate, here and across copies. Shared with the
  // command's work (platform/command_work.h): a command given up, whose
  // writes can land no more, lets go of it then, so that a restore or a
  // move does not wait for a command stuck on a volume that does not
  // answer.
  struct Hold;

 private:
  friend AppResult<StorageWritePass> enter_storage_write();
  StorageWritePass();
  std::shared_ptr<Hold> hold_;
};

// A pass, or IO "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다"
// with the running work as detail while the gate is closed in this process,
// or FILE_IN_USE while another copy holds the gate closed. A lock file that
// cannot be opened lets the pass through (see enter_storage_write).
AppResult<StorageWritePass> enter_storage_write();

// The other copies' gate held open (app_data's "storage-writes.lock" taken
// shared, without waiting) until the value is dropped: no other copy of the
// program restores or moves the storage meanwhile. None where no app data
// folder is there to hold it in. FILE_IN_USE "다른 프로그램이 이 저장소에서
// 작업하고 있습니다" while another copy holds the gate closed; IO naming
// the lock file ("잠금 파일을 열 권한이 없습니다. …: <path>", or "잠금 파일을
// 열 수 없습니다: <path>") when it is there but cannot be opened. This
// process's own gate is not looked at: its restore and move never run
// beside its backup.
AppResult<std::optional<platform::FileLock>> keep_storage_writes_open_across();

// The gate of the other copies of the program held closed (the exclusive
// lock on app_data's "storage-writes.lock") until the value is dropped.
// Taken after this process's own gate is closed (StorageWriteLock), it
// waits at most `wait` for the passes and backups of other copies to end;
// while one still holds it then: FILE_IN_USE, having done nothing. A lock
// file that cannot be opened: IO naming it, as above.
AppResult<platform::FileLock> close_storage_writes_across(const std::filesystem::path& app_data,
                                                          std::chrono::milliseconds wait);

// Holds the gate closed from construction (after the writes inside have
// left) until it is dropped. reason: the detail of the refusals, for
// instance "백업에서 복원하는 중".
class StorageWriteLock {
 public:
  explicit StorageWriteLock(std::string reason);
  ~StorageWriteLock();
  StorageWriteLock(const StorageWriteLock&) = delete;
  StorageWriteLock& operator=(const StorageWriteLock&) = delete;
};

// The error a refused writer answers.
AppError storage_write_refused(const std::string& reason);

}  // namespace vellox::storage
