#include "storage/record_file.h"

#include <set>

#include "json/read.h"
#include "platform/command_work.h"
#include "platform/fs.h"
#include "storage/atomic.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = "records.lock";

struct Here {
  std::recursive_mutex mutex;
  // The folders whose other copies' part the holder of the mutex has
  // taken; read and changed only by that holder.
  std::set<std::string> held;
};

Here& here() {
  // Never destroyed: a job that ends with the process may still hold it.
  static Here* const h = new Here();
  return *h;
}

IoError refused() { return IoError::from_kind(IoKind::InUse, "다른 프로그램이 앱 설정을 쓰고 있습니다"); }

}  // namespace

AppDataFilesLock::AppDataFilesLock(AppDataFilesLock&& other) noexcept
    : here_(std::move(other.here_)), across_(std::move(other.across_)), folder_(std::move(other.folder_)) {
  other.across_.reset();
  other.folder_.clear();
}

AppDataFilesLock::~AppDataFilesLock() {
  // The other copies' part goes first, while this process's is still held.
  if (!folder_.empty()) here().held.erase(folder_);
  across_.reset();
}

IoResult<AppDataFilesLock> lock_app_data_files(const fs::path& folder) {
  // Every change of the app's records comes here: its folder is one the
  // command works in (platform/command_work.h).
  platform::note_work_root(folder);
  AppDataFilesLock lock(std::unique_lock<std::recursive_mutex>(here().mutex));
  // One key per spelling of the folder: a second lock of the same file
  // taken through another descriptor of this process would wait for the
  // first.
  std::string key = folder.lexically_normal().native();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (here().held.contains(key)) return lock;
  const fs::path file = folder / kLockFile;
  const auto until = std::chrono::steady_clock::now() + kAppDataFilesWait;
  auto across = platform::FileLock::take_on_file_until(file, /*exclusive=*/true, until);
  if (!across && across.error().is_not_found()) {
    // The folder is made for the records anyway: a folder that cannot be
    // made fails the change, as its write would.
    VELLOX_TRY(platform::create_dirs(platform::outside, folder));
    across = platform::FileLock::take_on_file_until(file, /*exclusive=*/true, until);
  }
  // A lock file that cannot be had in a folder that is there (one the user
  // cannot write, where no record can be written either; a link put at its
  // name): the lock of this process is all, as where the file system keeps
  // no locks.
  if (!across) return lock;
  if (!*across) return err(refused());
  lock.across_ = std::move(**across);
  lock.folder_ = key;
  here().held.insert(key);
  return lock;
}

RecordFileRead load_record_file(const fs::path& folder, const fs::path& path, const std::function<bool(std::string_view)>& take,
                                const std::function<std::string()>& default_bytes) {
  RecordFileRead out;
  // Looked at as it is read: missing, unreadable, or whether it holds a
  // valid record.
  auto look = [&]() -> bool {
    auto bytes = platform::read_file(platform::outside, path);
    if (!bytes) {
      if (!bytes.error().is_not_found()) {
        out.status = ConfigStatus::RecoveredFromBroken;
        out.read_error = bytes.error();
        return true;
      }
      out.status = ConfigStatus::CreatedDefault;
      return false;
    }
    if (take(json::strip_one_bom(*bytes))) {
      out.status = ConfigStatus::Loaded;
      return true;
    }
    out.status = ConfigStatus::RecoveredFromBroken;
    return false;
  };
  if (look()) return out;
  // The defaults take the file's place only under the lock, and only when
  // the file is still as it was found: another copy may have written it
  // (or been half way through replacing it) meanwhile.
  auto lock = lock_app_data_files(folder);
  if (!lock) {
    out.write_error = lock.error();
    return out;
  }
  if (look()) return out;
  auto written = atomic_write(platform::outside, path, default_bytes());
  if (!written) out.write_error = written.error();
  return out;
}

IoResult<bool> write_record_file(const fs::path& path, Result<std::string, std::string> bytes) {
  if (!bytes) return err(IoError::from_kind(IoKind::Other, std::move(bytes).error()));
  auto existing = platform::read_file(platform::outside, path);
  if (existing) {
    if (*existing == *bytes) return false;
  } else if (!existing.error().is_not_found()) {
    return err(existing.error());
  }
  VELLOX_TRY(atomic_write(platform::outside, path, *bytes));
  return true;
}

IoResult<bool> remove_record_file_if(const fs::path& folder, const fs::path& path,
                                     const std::function<bool(std::string_view bytes)>& judged) {
  auto lock = VELLOX_TRY(lock_app_data_files(folder));
  auto bytes = platform::read_file(platform::outside, path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return false;
    return err(std::move(bytes).error());
  }
  if (!judged(*bytes)) return false;
  auto removed = platform::remove_file(platform::outside, path);
  if (!removed && !removed.error().is_not_found()) return err(std::move(removed).error());
  return static_cast<bool>(removed);
}

}  // namespace vellox::storage
