// Fuzz target of the backup archive reader: any bytes, read the way a
// restore reads them (directory, every local header and data range, names,
// extra fields, every entry's data with its size and CRC checks).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backup/entry_names.h"
#include "backup/zip_format.h"
#include "backup/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellox::backup;
  auto reader = ZipReader::open(memory_zip_source(std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) return 0;
  (void)reader->check_layout();
  char buffer[4096];
  const std::size_t count = reader->entries().size();
  for (std::size_t i = 0; i < count && i < 256; ++i) {
    const auto& entry = reader->entries()[i];
    (void)safe_entry_path(entry.name);
    (void)find_ntfs_times(entry.extra);
    auto stream = reader->open_entry(i);
    if (!stream) continue;
    // Deflate can expand about a thousand times; a cap keeps each run short.
    std::size_t total = 0;
    while (total < (1u << 20)) {
      auto got = stream->read(buffer, sizeof buffer);
      if (!got || *got == 0) break;
      total += *got;
    }
  }
  return 0;
}
