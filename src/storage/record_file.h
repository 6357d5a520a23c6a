#pragma once
// The record files of the application data folder (config.json and the
// state.json of each storage): what loading one finds, writing one only when
// its bytes change, and the load-change-write step. Callers hold the lock of
// the application data files (see lock_app_data_files).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::storage {

enum class ConfigStatus { Loaded, CreatedDefault, RecoveredFromBroken };

struct RecordFileRead {
  ConfigStatus status = ConfigStatus::Loaded;
  // Writing the default file failed.
  std::optional<IoError> write_error;
  // The file exists but could not be read (no permission, an I/O error).
  // The defaults then serve in memory only: the file is left as it is.
  std::optional<IoError> read_error;
};

// Loads the record file at path. `take` gets its bytes without one leading
// byte-order mark and answers whether they held a valid record (which it
// keeps). A missing file is created with default_bytes(), one without a
// valid record is replaced by them; a file that exists but cannot be read
// is left alone, since writing the defaults over it would destroy settings
// that may still be fine. A valid file is never rewritten by loading.
RecordFileRead load_record_file(platform::Under under, const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                                const std::function<std::string()>& default_bytes);

// Writes the record's bytes (or fails with why it has none) unless the file
// already holds exactly them; true when written. Refuses, with the read
// error, to write over a file that exists but cannot be read.
IoResult<bool> write_record_file(platform::Under under, const std::filesystem::path& path, Result<std::string, std::string> bytes);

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
RecordFileRead load_record(platform::Under under, const std::filesystem::path& path, const RecordFormat<Record>& format, Record& record) {
  return load_record_file(under,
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
IoResult<bool> write_record(platform::Under under, const std::filesystem::path& path, const RecordFormat<Record>& format,
                            const Record& record) {
  Record copy = record;
  format.normalize(copy);
  return write_record_file(under, path, format.serialize(copy));
}

template <class Record>
struct RecordUpdate {
  Record record;  // as it now stands, in normal form
  bool written = false;
};

// Load, change and write back as one step. `change` answers whether to
// write; when it declines the file is left as loaded. A file that cannot be
// read fails with its read error before `change` runs.
template <class Record>
IoResult<RecordUpdate<Record>> update_record(platform::Under under, const std::filesystem::path& path, const RecordFormat<Record>& format,
                                             const std::function<bool(Record&)>& change) {
  Record loaded;
  RecordFileRead read = load_record(under, path, format, loaded);
  if (read.read_error) return err(*read.read_error);
  RecordUpdate<Record> out{loaded};
  if (!change(out.record)) {
    out.record = std::move(loaded);
    return out;
  }
  format.normalize(out.record);
  auto written = VELLOX_TRY(write_record(under, path, format, out.record));
  out.written = written;
  return out;
}

}  // namespace vellox::storage
