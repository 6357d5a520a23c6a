#include "storage/record_file.h"

#include "json/read.h"
#include "platform/fs.h"
#include "storage/atomic.h"

namespace vellox::storage {

RecordFileRead load_record_file(platform::Under under, const std::filesystem::path& path, const std::function<bool(std::string_view)>& take,
                                const std::function<std::string()>& default_bytes) {
  RecordFileRead out;
  auto bytes = platform::read_file(under, path);
  if (!bytes) {
    if (!bytes.error().is_not_found()) {
      out.status = ConfigStatus::RecoveredFromBroken;
      out.read_error = bytes.error();
      return out;
    }
    out.status = ConfigStatus::CreatedDefault;
  } else {
    if (take(json::strip_one_bom(*bytes))) {
      out.status = ConfigStatus::Loaded;
      return out;
    }
    out.status = ConfigStatus::RecoveredFromBroken;
  }
  auto written = atomic_write(under, path, default_bytes());
  if (!written) out.write_error = written.error();
  return out;
}

IoResult<bool> write_record_file(platform::Under under, const std::filesystem::path& path, Result<std::string, std::string> bytes) {
  if (!bytes) return err(IoError::from_kind(IoKind::Other, std::move(bytes).error()));
  auto existing = platform::read_file(under, path);
  if (existing) {
    if (*existing == *bytes) return false;
  } else if (!existing.error().is_not_found()) {
    return err(existing.error());
  }
  VELLOX_TRY(atomic_write(under, path, *bytes));
  return true;
}

}  // namespace vellox::storage
