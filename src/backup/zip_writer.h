#pragma once
// Writing a ZIP archive entry by entry into a new file, on zlib's deflate
// and our own file calls (so that every write can be failed or stopped in
// tests). Names are stored as UTF-8 with the language-encoding flag, the
// real name of an escaped one in the app's own field beside it; a local
// header is filled in with the CRC and sizes once its data is written, so no
// data descriptors are needed. An entry takes the ZIP64 form when asked;
// offsets past 4 GiB and more than 65,535 entries get ZIP64 records where
// the format needs them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/zip_format.h"
#include "error.h"
#include "platform/file_io.h"
#include "platform/root_folder.h"

namespace vellox::backup {

struct ZipFileEntry {
  std::string name;
  // The path the entry stands for when the stored name is an escaped form
  // of it (see entry_names.h); empty when the two are the same.
  std::string real_name;
  bool deflate = true;  // else stored
  std::uint32_t dos_time = kDosEpoch;
  std::optional<NtfsTimes> ntfs;
  bool zip64 = false;
  std::uint32_t unix_mode = 0100644;
};

class ZipWriter {
 public:
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Creates the file (it must not exist). An archive lies outside every
  // storage, beneath the backup folder that was opened for it (under).
  static IoResult<std::unique_ptr<ZipWriter>> create(platform::Under under, const std::filesystem::path& path);
  // Writes into a file created (empty) by the caller.
  static std::unique_ptr<ZipWriter> into(platform::OutputFile file);

  // A folder entry: the name gets a trailing "/" when it has none, no data,
  // stored, dated 1980-01-01 00:00:00. A real name, when given, is the path
  // the folder stands for, as for ZipFileEntry.
  IoResult<void> add_folder(std::string name, std::string_view real_name = {});
  IoResult<void> begin_file(const ZipFileEntry& entry);
  IoResult<void> write(std::string_view bytes);
  IoResult<void> end_file();
  // Writes the central directory, flushes the file to disk and closes it.
  IoResult<void> finish();

  struct State;

 private:
  ZipWriter();
  IoResult<void> flush_deflate(bool finish);

  std::unique_ptr<State> state_;
};

}  // namespace vellox::backup
