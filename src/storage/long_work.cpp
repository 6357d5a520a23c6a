#include "storage/long_work.h"

#include <string>

#include "storage/config.h"
#include "storage/opening.h"

namespace vellox::storage {

namespace {

// The part of this process: the lock that every run of long work in it
// takes first, whichever storage it works on.
std::timed_mutex g_long_work_here;

std::string waited(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) return "기다리지 않았습니다";
  return std::to_string((wait.count() + 999) / 1000) + "초를 기다렸습니다";
}

std::string refusal_message(LongWork what, bool elsewhere) {
  switch (what) {
    case LongWork::Trash:
      return elsewhere ? "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다" : "이 저장소에서 다른 작업이 진행 중입니다";
    case LongWork::Storage:
      return elsewhere ? "다른 프로그램이 이 저장소에서 작업하고 있습니다" : "이 저장소에서 다른 작업이 진행 중입니다";
    case LongWork::OldFolder:
      // The old folder is no storage of this process any more: what holds
      // the work here is a run on the storage it moved to.
      return elsewhere ? "다른 프로그램이 기존 폴더에서 작업하고 있습니다" : "지금 저장소에서 다른 작업이 진행 중입니다";
  }
  return "이 저장소에서 다른 작업이 진행 중입니다";
}

AppError refused(LongWork what, bool elsewhere, const platform::RootFolder& root, std::chrono::milliseconds wait) {
  return AppError{ErrorCode::FileInUse, refusal_message(what, elsewhere),
                  sanitize_utf8(root.path().native()) + ": " + waited(wait)};
}

constexpr const char* kStorageMoved = "작업을 기다리는 사이 저장소가 옮겨졌습니다";
constexpr const char* kOldFolderMoved = "작업을 기다리는 사이 기존 폴더가 옮겨졌습니다";

// The refusal of work that held what it was handed only once that had
// left its place.
AppError moved_meanwhile(LongWork what, const std::string& detail) {
  return AppError{ErrorCode::FileInUse, what == LongWork::OldFolder ? kOldFolderMoved : kStorageMoved, detail};
}

}  // namespace

// Only the wait: every hold_long_work looks again once it holds.
class LongWorkTaking {
 public:
  static AppResult<LongWorkHold> take(const platform::RootFolder& root, std::chrono::milliseconds wait, LongWork what) {
    // One end for both parts: the whole wait is never longer than `wait`.
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock here(g_long_work_here, std::defer_lock);
    if (!here.try_lock_until(until)) return err(refused(what, false, root, wait));
    auto across = VELLOX_TRY_MAP(platform::lock_folder_until(root, until), app_error_from_io);
    if (!across) return err(refused(what, true, root, wait));
    return LongWorkHold(std::move(here), std::move(*across));
  }
};

AppResult<LongWorkHold> hold_long_work(const ConnectedStorage& storage, std::chrono::milliseconds wait,
                                       LongWork what) {
  if (!storage.folder) return err(moved_meanwhile(what, storage.root.native()));
  auto held = VELLOX_TRY(LongWorkTaking::take(*storage.folder, wait, what));
  // The configuration read anew, not the one the work began with: the
  // other copy that held the storage writes it when it moves the storage
  // or connects another. One that cannot be read tells nothing, and the
  // work does not go on on a guess.
  const auto app_data = VELLOX_TRY(app_data_dir());
  const auto loaded = load_config(app_data);
  if (loaded.read_error) return err(app_error_from_io(*loaded.read_error));
  const auto& config = loaded.config;
  const std::string where = sanitize_utf8(storage.root.native());
  // Where the recent list has the storage's id now, when not at its path.
  std::optional<std::filesystem::path> elsewhere;
  for (const auto& entry : config.recent_storages)
    if (entry.id == storage.id && !is_same_storage_path(entry.path, storage.root)) elsewhere = entry.path;
  const auto& current = config.current_storage;
  const auto current_id = current ? find_recent_storage_id(config.recent_storages, *current) : std::nullopt;
  const bool named = current && *current == storage.root && current_id && *current_id == storage.id;
  if (named && platform::names_root_folder(storage.root, *storage.folder)) return held;
  if (named || elsewhere)
    return err(moved_meanwhile(what, elsewhere ? where + " → " + sanitize_utf8(elsewhere->native()) : where));
  return err(AppError{ErrorCode::FileInUse, "작업을 기다리는 사이 연결된 저장소가 바뀌었습니다", where});
}

AppResult<LongWorkHold> hold_long_work(const platform::RootFolder& folder, const std::filesystem::path& path,
                                       std::chrono::milliseconds wait, LongWork what) {
  auto held = VELLOX_TRY(LongWorkTaking::take(folder, wait, what));
  if (!platform::names_root_folder(path, folder)) return err(moved_meanwhile(what, sanitize_utf8(path.native())));
  return held;
}

bool moved_while_waiting(const AppError& refusal) {
  return refusal.code == ErrorCode::FileInUse && (refusal.message == kStorageMoved || refusal.message == kOldFolderMoved);
}

std::optional<AppError> held_by_another_program(const platform::RootFolder& root, LongWork what) {
  // Held here: this process's own work holds the folder too, and what
  // another copy does cannot be told apart from it.
  std::unique_lock here(g_long_work_here, std::try_to_lock);
  if (!here.owns_lock()) return std::nullopt;
  auto across = platform::lock_folder_until(root, std::chrono::steady_clock::now());
  if (!across || *across) return std::nullopt;
  return refused(what, true, root, std::chrono::milliseconds(0));
}

AppResult<LongWorkHold> hold_long_work(platform::Under under, const std::filesystem::path& root,
                                       std::chrono::milliseconds wait, LongWork what) {
  if (under.root() != nullptr) return hold_long_work(*under.root(), root, wait, what);
  if (under.missing()) return err(app_error_from_io(IoError::from_kind(IoKind::NotFound)));
  auto opened = VELLOX_TRY_MAP(platform::RootFolder::open(root), app_error_from_io);
  return hold_long_work(*opened, root, wait, what);
}

}  // namespace vellox::storage
