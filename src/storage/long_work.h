#pragma once
// The one exclusion of the long work on a storage's files: restoring a
// backup (and the recovery of an interrupted restore), emptying the trash,
// restoring a bundle from the trash, taking back bundles returned from the
// system trash, the daily image clean-up, moving the storage, and sending a
// moved storage's old folder to the system trash or making it a storage of
// its own. Each moves or copies files of the storage (most of them many at
// once) and must not see the half-done work of another: in this process,
// nor in another copy of the program on the same storage (one can start
// while another ends: the single-instance name is given up as soon as the
// end begins, and the end lets running work finish).
//
// It has two parts, taken in this order and held together: a lock of this
// process, and an advisory lock (platform::FolderLock) on the storage's
// root folder against every other process. The root folder, because it is
// the one folder a restore never replaces (it exchanges what the root
// holds, ".trash" included): a second restore and an emptying of the same
// storage meet there whatever the first has moved. Nothing is made for it
// (no lock file another program could make or leave behind, no process
// number that could be another's by now), and its descriptor is open only
// while the work runs: an idle app holds nothing on the drive.
//
// Never waited for without limit: a run that cannot have it within its
// wait is refused (FILE_IN_USE, naming the cause) before it changes
// anything. Saves do not take it and go on meanwhile.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "error.h"
#include "platform/root_folder.h"
#include "storage/connected.h"

namespace vellox::storage {

// The short wait of a command for the long work of another: long enough
// for a take-back or a small emptying to end, short enough that the user,
// the start's jobs and the end of the app are answered soon.
inline constexpr std::chrono::milliseconds kLongWorkWait{3000};

// What the refusal says the other work is busy with.
enum class LongWork {
  Trash,      // the emptying, the restore from the trash, the take-back, the image clean-up
  Storage,    // the restore and the recovery of an interrupted one, the move
  OldFolder,  // the clean-up of a moved storage's old folder
};

class LongWorkHold {
 public:
  LongWorkHold(LongWorkHold&&) noexcept = default;
  LongWorkHold& operator=(LongWorkHold&&) noexcept = default;

 private:
  friend class LongWorkTaking;
  LongWorkHold(std::unique_lock<std::timed_mutex> here, platform::FolderLock across)
      : here_(std::move(here)), across_(std::move(across)) {}
  std::unique_lock<std::timed_mutex> here_;
  platform::FolderLock across_;
};

// Every way to hold the long work looks, once it holds, at what the work
// was handed again, whether it waited or not: what it saw before is no
// longer so when the work it waited for was another copy's move of the
// storage, its restore, the clean-up that handed the old folder to the
// system trash, or the user moving the folder away. A work that went on
// would act on a folder that is no longer the storage (its memos handed to
// the system trash while the moved storage keeps them, a second copy of the
// storage under the same id). It is refused instead (FILE_IN_USE: nothing
// done, the page says so as it says the wait's refusal), with the message
// "작업을 기다리는 사이 저장소가 옮겨졌습니다" (or "작업을 기다리는 사이
// 기존 폴더가 옮겨졌습니다" for OldFolder) when the storage now lies
// elsewhere or its path leads to another folder, and "작업을 기다리는 사이
// 연결된 저장소가 바뀌었습니다" when another storage, or none, is connected.
//
// The wait itself: at most `wait` (0: only a look) for whoever holds it.
// While another holds it still: FILE_IN_USE, with the message
// "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다" (Trash),
// "다른 프로그램이 이 저장소에서 작업하고 있습니다" (Storage) or
// "다른 프로그램이 기존 폴더에서 작업하고 있습니다" (OldFolder) when that is
// another process, "이 저장소에서 다른 작업이 진행 중입니다" when it is this
// one (for OldFolder "지금 저장소에서 다른 작업이 진행 중입니다": the work
// of this process is on the storage it moved to); the detail names the
// folder and the wait.

// Work on the connected storage it was handed: once held, the
// configuration (read afresh from the app data folder, where the storage
// was looked up) must still name it as the current storage, by path and
// id, and its path must still lead to the folder it was opened as.
AppResult<LongWorkHold> hold_long_work(const ConnectedStorage& storage, std::chrono::milliseconds wait, LongWork what);
// Work on a folder that is not (or not yet) the connected storage, opened
// as `folder` from `path` (a storage being opened, a moved storage's old
// folder): once held, path must still lead to that folder.
AppResult<LongWorkHold> hold_long_work(const platform::RootFolder& folder, const std::filesystem::path& path,
                                       std::chrono::milliseconds wait, LongWork what);
// The same for work handed its root as where its calls lie (under), with
// the root's path: a storage's open root folder, or outside, when the
// folder at the path is opened for it.
AppResult<LongWorkHold> hold_long_work(platform::Under under, const std::filesystem::path& root,
                                       std::chrono::milliseconds wait, LongWork what);
// Whether a refusal of hold_long_work says that what the work was handed
// left its place while it waited (or before it looked again): not that
// other work holds it.
bool moved_while_waiting(const AppError& refusal);
// Whether another process holds the long work of the storage whose open
// root folder is `root` now, looked at without waiting: its refusal, worded
// as hold_long_work words it for `what`; none when no other process holds
// it (this one may: the look does not wait for it either).
std::optional<AppError> held_by_another_program(const platform::RootFolder& root, LongWork what);

}  // namespace vellox::storage
