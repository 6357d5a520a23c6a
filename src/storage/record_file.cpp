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

IoError app_data_file_error(const fs::path& file, const IoError& cause, AppDataUse use) {
  if (cause.kind() == IoKind::InUse || cause.told()) return cause;
  const std::string path = sanitize_utf8(file.native());
  const IoKind kind = cause.kind();
  ErrorCode code = ErrorCode::Io;
  std::string message;
  if (kind == IoKind::ReadOnlyFilesystem) {
    message = use == AppDataUse::Lock ? "앱 설정 폴더가 읽기 전용이라 잠금 파일을 만들 수 없습니다: "
                                      : "앱 설정 폴더가 읽기 전용이라 쓸 수 없습니다: ";
  } else if (kind == IoKind::StorageFull || kind == IoKind::QuotaExceeded) {
    code = ErrorCode::DiskFull;
    message = "디스크 공간이 부족해 앱 설정 폴더에 쓸 수 없습니다: ";
  } else if (kind == IoKind::PermissionDenied) {
    switch (use) {
      case AppDataUse::Lock:
        message = "잠금 파일을 열 권한이 없습니다. 이 파일의 소유자나 권한을 고친 뒤 다시 시도하세요: ";
        break;
      case AppDataUse::Write:
        message = "앱 설정 폴더에 쓸 권한이 없습니다. 이 폴더와 파일의 소유자나 권한을 고친 뒤 다시 시도하세요: ";
        break;
      case AppDataUse::Read:
        message = "앱 설정 파일을 읽을 권한이 없습니다. 이 파일의 소유자나 권한을 고친 뒤 다시 시도하세요: ";
        break;
    }
  } else {
    switch (use) {
      case AppDataUse::Lock: message = "잠금 파일을 열 수 없습니다: "; break;
      case AppDataUse::Write: message = "앱 설정 폴더에 쓰지 못했습니다: "; break;
      case AppDataUse::Read: message = "앱 설정 파일을 읽지 못했습니다: "; break;
    }
  }
  return IoError::told(cause, code, message + path);
}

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
    if (auto made = platform::create_dirs(platform::outside, folder); !made)
      return err(app_data_file_error(folder, made.error(), AppDataUse::Write));
    across = platform::FileLock::take_on_file_until(file, /*exclusive=*/true, until);
  }
  // A lock file that cannot be had (one the user may not open, left by a
  // copy run as root; a read-only folder; a link put at its name) tells
  // nothing of whether another copy holds it: refused, naming it.
  if (!across) return err(app_data_file_error(file, across.error(), AppDataUse::Lock));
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
    return err(app_data_file_error(path, existing.error(), AppDataUse::Read));
  }
  if (auto written = atomic_write(platform::outside, path, *bytes); !written)
    return err(app_data_file_error(path, written.error(), AppDataUse::Write));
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
