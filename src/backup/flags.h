#pragma once
// The process-wide flags that keep the long file operations apart, and the
// default folder of the backup archives.
#include <atomic>
#include <filesystem>
#include <optional>

#include "error.h"
#include "storage/config.h"
#include "storage/connected.h"

namespace vellox::backup {

// True while a backup, a restore, a storage move or an old-storage clean-up
// runs. Each claims it with a compare-and-exchange from false to true and
// clears it when it ends, cancelled or not. The quit request and the end of
// the session read it.
extern std::atomic<bool> BACKUP_RUNNING;
// A request to stop the archive that a running backup writes; the writer
// checks it between entries and chunks. Set by the cancel command and by the
// end of the session while a backup runs.
extern std::atomic<bool> BACKUP_CANCEL;

// Holds BACKUP_RUNNING from a successful claim until it is dropped, on every
// way out.
class LongOperationClaim {
 public:
  LongOperationClaim(LongOperationClaim&& other) noexcept : held_(other.held_) { other.held_ = false; }
  LongOperationClaim& operator=(LongOperationClaim&&) = delete;
  ~LongOperationClaim();

 private:
  friend AppResult<LongOperationClaim> claim_long_operation();
  LongOperationClaim() = default;
  bool held_ = true;
};

// Claims BACKUP_RUNNING, or fails at once with IO "이미 백업 중" when a
// backup, restore, storage move or old-storage clean-up runs.
AppResult<LongOperationClaim> claim_long_operation();

// For a long operation, once claimed: the storage its command was handed
// when the call came in is still the one the configuration names, by path
// and id, at the folder opened for it. A move or restore that ended just
// before the claim may have changed that, and the work must not then run
// on a storage the user has left. STORAGE_MISSING otherwise.
AppResult<void> check_still_connected(const storage::AppConfig& config, const storage::ConnectedStorage& storage);

// The user's documents folder joined with "Vellox 백업"; none when the
// documents folder is unknown. Not checked for existence.
std::optional<std::filesystem::path> default_backup_dir();

}  // namespace vellox::backup
