#pragma once
// The active watch of the connected storage folder, as shared state.
#include <memory>
#include <mutex>

namespace vellox::watcher {

// One running watch: its threads and the folder it serves. Defined with the
// watch threads.
struct ActiveWatch;

// Shared state; no watch at start. Starting, replacing and stopping the watch
// happen under the lock.
struct StorageWatch {
  std::mutex mutex;
  std::shared_ptr<ActiveWatch> active;  // guarded by mutex; null: no watch
};

}  // namespace vellox::watcher
