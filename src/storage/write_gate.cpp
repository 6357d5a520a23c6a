#include "storage/write_gate.h"

#include <condition_variable>
#include <mutex>

#include "platform/command_work.h"
#include "storage/config.h"

namespace vellox::storage {

namespace {

constexpr const char* kWriteGateFile = "storage-writes.lock";

AppError closed_by_another_program(const std::string& detail) {
  return AppError{ErrorCode::FileInUse, "다른 프로그램이 이 저장소에서 작업하고 있습니다", detail};
}

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  int writers = 0;
  int closers = 0;
  std::string reason;
};

Gate& gate() {
  // Never destroyed: a writing job holds it to its end.
  static Gate* const g = new Gate();
  return *g;
}

}  // namespace

AppError storage_write_refused(const std::string& reason) {
  return AppError{ErrorCode::Io, "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다", reason};
}

struct StorageWritePass::Hold {
  std::mutex mutex;
  bool held = true;
  std::optional<platform::FileLock> across;

  // Once, by the pass's end or by its command given up.
  void let_go() {
    {
      std::lock_guard own(mutex);
      if (!held) return;
      held = false;
      // The other copies' closing may go on before this one's.
      across.reset();
    }
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (--g.writers == 0) g.idle.notify_all();
  }
};

StorageWritePass::StorageWritePass() : hold_(std::make_shared<Hold>()) {}

StorageWritePass::~StorageWritePass() {
  if (hold_) hold_->let_go();
}

namespace {

// The lock file that cannot be opened, named: an answer not got says
// nothing of whether another copy holds the gate closed.
AppError gate_file_unusable(const std::filesystem::path& file, const IoError& why) {
  return app_error_from_io(app_data_file_error(file, why, AppDataUse::Lock));
}

}  // namespace

AppResult<std::optional<platform::FileLock>> keep_storage_writes_open_across() {
  auto app_data = app_data_dir();
  if (!app_data) return std::optional<platform::FileLock>();
  const std::filesystem::path file = *app_data / kWriteGateFile;
  // Taken without waiting: a copy that moves the storage holds it for the
  // whole copy, and neither a save nor a backup waits that long for it.
  auto across = platform::FileLock::take_on_file_now(file, /*exclusive=*/false);
  if (!across) {
    // No such file can be there (no app data folder yet, or none can be
    // made on a read-only one): no copy holds the gate closed.
    const IoKind kind = across.error().kind();
    if (kind == IoKind::NotFound || kind == IoKind::ReadOnlyFilesystem) return std::optional<platform::FileLock>();
    return err(gate_file_unusable(file, across.error()));
  }
  if (!*across) return err(closed_by_another_program("다른 프로그램이 저장소를 옮기거나 복원하는 중"));
  return std::move(*across);
}

AppResult<StorageWritePass> enter_storage_write() {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  if (g.closers > 0) return err(storage_write_refused(g.reason));
  ++g.writers;
  StorageWritePass pass;
  lock.unlock();
  // Refused, the pass is dropped (and counted out) with nothing written.
  if (const auto& work = platform::current_command_work())
    work->when_given_up([hold = std::weak_ptr<StorageWritePass::Hold>(pass.hold_)] {
      if (auto held = hold.lock()) held->let_go();
    });
  auto across = keep_storage_writes_open_across();
  if (across) {
    std::lock_guard own(pass.hold_->mutex);
    pass.hold_->across = std::move(*across);
    return pass;
  }
  // A lock file this user may not open (left by a copy run as another
  // user) would refuse every save until the user mends it, though a copy
  // of this user can close the gate no more than this one can, and a
  // move's look after its copy still finds what a save wrote: the save
  // goes through. The restore, the move and the backup, which need the
  // gate, refuse naming the file.
  if (across.error().code == ErrorCode::FileInUse) return err(std::move(across).error());
  return pass;
}

AppResult<platform::FileLock> close_storage_writes_across(const std::filesystem::path& app_data,
                                                          std::chrono::milliseconds wait) {
  const std::filesystem::path file = app_data / kWriteGateFile;
  auto lock = platform::FileLock::take_on_file_until(file, /*exclusive=*/true, std::chrono::steady_clock::now() + wait);
  if (!lock) return err(gate_file_unusable(file, lock.error()));
  if (*lock) return std::move(**lock);
  return err(closed_by_another_program("다른 프로그램이 저장소에 쓰거나 저장소를 백업하는 중 (" +
                                       std::to_string(wait.count()) + "ms 기다림)"));
}

StorageWriteLock::StorageWriteLock(std::string reason) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.closers;
  g.reason = std::move(reason);
  g.idle.wait(lock, [&] { return g.writers == 0; });
}

StorageWriteLock::~StorageWriteLock() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  --g.closers;
}

}  // namespace vellox::storage
