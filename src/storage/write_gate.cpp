#include "storage/write_gate.h"

#include <condition_variable>
#include <mutex>

namespace vellox::storage {

namespace {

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

StorageWritePass::~StorageWritePass() {
  if (!held_) return;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.writers == 0) g.idle.notify_all();
}

AppResult<StorageWritePass> enter_storage_write() {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (g.closers > 0) return err(storage_write_refused(g.reason));
  ++g.writers;
  return StorageWritePass();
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
