#pragma once
// The record files of the application data folder (config.json, the
// state.json and stickies.json of each storage, the records of a storage
// move): what loading one finds, writing one only when its bytes change,
// the load-change-write step, and the lock that every change of them
// holds, in this process and in every other copy of the program that runs
// on the same folder (see lock_app_data_files).
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "platform/file_io.h"
#include "platform/root_folder.h"

namespace vellox::storage {

// ---------------------------------------------------------------------------
// The lock of the application data files
//
// Every change of a record (a load, change and write, a write, a removal
// of a record once it is judged, the defaults put in place of a missing or
// broken file) holds it. It has two parts, taken in this order: a lock of
// this process, recursive, so that a change made under it may load or
// update another of these files; and, taken once by the outermost holder
// of the folder, an advisory lock (flock) on the file "records.lock" in
// the folder, against every other copy of the program (the headless
// runner beside the app, a second start while the first one ends, another
// session of the same user). The other copy's part is waited for at most
// kAppDataFilesWait, asked again every 20 ms; while it is held still, the
// refusal is IoKind::InUse, "다른 프로그램이 앱 설정을 쓰고 있습니다"
// (FILE_IN_USE), having changed nothing. Where the folder keeps no locks,
// the lock of this process is all. A lock file that cannot be opened or
// made (one a copy run as root left, which the user may not open; a
// read-only folder; a link at its name) tells nothing of whether another
// copy holds it: the change is refused, naming the file and the cause
// (app_data_file_error), rather than made beside another copy's.
// Reading a record takes no lock: each is replaced whole in one step.

inline constexpr std::chrono::milliseconds kAppDataFilesWait{3000};

// What failed on a file of the application data folder.
enum class AppDataUse {
  Lock,   // a lock file (records.lock, storage-writes.lock) opened or made
  Write,  // a record (or its temporary file) written or removed
  Read,   // a record that is there read
};

// The error of a file of the application data folder, told in the user's
// words: the file and the cause, and what to do where the user can
// ("잠금 파일을 열 권한이 없습니다. 이 파일의 소유자나 권한을 고친 뒤 다시
// 시도하세요: <path>", "앱 설정 폴더가 읽기 전용이라 쓸 수 없습니다: <path>",
// ...). IO, or DISK_FULL where the disk is full; never the storage
// folder's "이 폴더에는 저장할 수 없습니다", which sends the user to pick
// another storage. A refusal of another copy (InUse) stays as it is.
IoError app_data_file_error(const std::filesystem::path& file, const IoError& cause, AppDataUse use);

class AppDataFilesLock {
 public:
  AppDataFilesLock(AppDataFilesLock&& other) noexcept;
  AppDataFilesLock& operator=(AppDataFilesLock&&) = delete;
  ~AppDataFilesLock();

 private:
  friend IoResult<AppDataFilesLock> lock_app_data_files(const std::filesystem::path& folder);
  explicit AppDataFilesLock(std::unique_lock<std::recursive_mutex> here) : here_(std::move(here)) {}
  std::unique_lock<std::recursive_mutex> here_;
  // The other copies' part, when this holder took it (the outermost of its
  // folder in this process), and the folder it is of.
  std::optional<platform::FileLock> across_;
  std::string folder_;
};

// The lock of the records in folder (the application data folder).
IoResult<AppDataFilesLock> lock_app_data_files(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// The records

enum class ConfigStatus { Loaded, CreatedDefault, RecoveredFromBroken };

struct RecordFileRead {
  ConfigStatus status = ConfigStatus::Loaded;
  // Writing the default file failed.
  std::optional<IoError> write_error;
  // The file exists but could not be read (no permission, an I/O error).
  // The defaults then serve in memory only: the file is left as it is.
  std::optional<IoError> read_error;
};

// Loads the record file at path, in the application data folder `folder`.
// `take` gets its bytes without one leading byte-order mark and answers
// whether they held a valid record (which it keeps). A missing file is
// created with default_bytes(), one without a valid record is replaced by
// them: only under the lock of the folder, and only when the file, read
// again under it, is still missing or without a valid record (another copy
// may have written it meanwhile). When the lock is refused the defaults
// serve in memory (write_error says why) and the file is left as it is. A
// file that exists but cannot be read is left alone, since writing the
// defaults over it would destroy settings that may still be fine. A valid
// file is never rewritten by loading, and its loading takes no lock.
RecordFileRead load_record_file(const std::filesystem::path& folder, const std::filesystem::path& path,
                                const std::function<bool(std::string_view)>& take,
                                const std::function<std::string()>& default_bytes);

// Writes the record's bytes (or fails with why it has none) unless the file
// already holds exactly them; true when written. Refuses, with the read
// error, to write over a file that exists but cannot be read. The caller
// holds the lock.
IoResult<bool> write_record_file(const std::filesystem::path& path, Result<std::string, std::string> bytes);

// Removes the record file at path in `folder` once it is judged, under the
// lock, only while it still is the record that was judged (`judged` says
// so of its bytes): another copy's newer record stays. True when removed;
// a file already gone is no failure.
IoResult<bool> remove_record_file_if(const std::filesystem::path& folder, const std::filesystem::path& path,
                                     const std::function<bool(std::string_view bytes)>& judged);

// How one kind of record is read, put in normal form and written.
template <class Record>
struct RecordFormat {
  // The file's bytes without one leading byte-order mark.
  Result<Record, std::string> (*parse)(std::string_view bytes);
  void (*normalize)(Record& record);
  Result<std::string, std::string> (*serialize)(const Record& record);
};

// Loads the record in normal form into record, which keeps its default when
// the file holds none; see load_record_file.
template <class Record>
RecordFileRead load_record(const std::filesystem::path& folder, const std::filesystem::path& path, const RecordFormat<Record>& format,
                           Record& record) {
  return load_record_file(folder,
      path,
      [&](std::string_view bytes) {
        auto parsed = format.parse(bytes);
        if (!parsed) return false;
        record = std::move(parsed).value();
        format.normalize(record);
        return true;
      },
      [&] { return *format.serialize(Record{}); });
}

// Writes the normal form of a copy of record; see write_record_file.
template <class Record>
IoResult<bool> write_record(const std::filesystem::path& path, const RecordFormat<Record>& format, const Record& record) {
  Record copy = record;
  format.normalize(copy);
  return write_record_file(path, format.serialize(copy));
}

template <class Record>
struct RecordUpdate {
  Record record;  // as it now stands, in normal form
  bool written = false;
};

// Load, change and write back as one step, under the lock of folder.
// `change` answers whether to write; when it declines the file is left as
// loaded. A file that cannot be read fails with its read error before
// `change` runs.
template <class Record>
IoResult<RecordUpdate<Record>> update_record(const std::filesystem::path& folder, const std::filesystem::path& path,
                                             const RecordFormat<Record>& format, const std::function<bool(Record&)>& change) {
  auto lock = VELLOX_TRY(lock_app_data_files(folder));
  Record loaded;
  RecordFileRead read = load_record(folder, path, format, loaded);
  if (read.read_error) return err(app_data_file_error(path, *read.read_error, AppDataUse::Read));
  RecordUpdate<Record> out{loaded};
  if (!change(out.record)) {
    out.record = std::move(loaded);
    return out;
  }
  format.normalize(out.record);
  auto written = VELLOX_TRY(write_record(path, format, out.record));
  out.written = written;
  return out;
}

}  // namespace vellox::storage
