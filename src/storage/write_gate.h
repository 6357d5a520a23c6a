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
#include <string>

#include "error.h"

namespace vellox::storage {

class StorageWritePass {
 public:
  StorageWritePass(StorageWritePass&& other) noexcept : held_(other.held_) { other.held_ = false; }
  StorageWritePass& operator=(StorageWritePass&&) = delete;
  ~StorageWritePass();

 private:
  friend AppResult<StorageWritePass> enter_storage_write();
  StorageWritePass() = default;
  bool held_ = true;
};

// A pass, or IO "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다"
// with the running work as detail while the gate is closed.
AppResult<StorageWritePass> enter_storage_write();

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
