#pragma once
// The one lock of the operations that move many files of a storage at once:
// restoring a backup, taking back bundles returned from the system trash,
// the daily image clean-up and emptying the trash. Each holds it for its
// whole run, so that none of them sees the half-done work of another.
#include <mutex>

namespace vellox::storage {

// A holder that throws releases it on the way out (std::lock_guard), so it
// is never left taken by a failed run.
inline std::mutex STORAGE_FILE_LOCK;

}  // namespace vellox::storage
