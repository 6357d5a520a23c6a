// Fuzz target of the backup archive reader: any bytes, read the way a
// restore reads them (directory, every local header and data range, names,
// extra fields, every entry's data with its size and CRC checks). Beyond not
// crashing: an entry never gives more than its recorded size and, read to
// its end, exactly that; a name taken as a path has only safe segments, and
// so has the path a restore writes to; each name is found by its own bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/entry_names.h"
#include "backup/zip_format.h"
#include "backup/zip_reader.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellox::backup;
  auto reader = ZipReader::open(memory_zip_source(std::string(reinterpret_cast<const char*>(data), size)));
  if (!reader) return 0;
  (void)reader->check_layout();
  char buffer[4096];
  const std::size_t count = reader->entries().size();
  for (std::size_t i = 0; i < count && i < 256; ++i) {
    const auto& entry = reader->entries()[i];
    const auto found = reader->find(entry.name);
    FUZZ_CHECK(found && *found <= i && reader->entries()[*found].name == entry.name);
    // A name taken as a path, by the rules of its archive's host: only real
    // names, "/" between them; and so is the path a restore writes to, whose
    // entry's stored name passes those rules too.
    const bool backslash = backslash_separates(entry.version_made_by);
    const auto check_path = [](const std::string& path) {
      FUZZ_CHECK(!path.empty() && path.find('\0') == std::string::npos && path.back() != '/');
      for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment = std::string_view(path).substr(start, slash - start);
        FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..");
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    };
    if (const auto path = safe_entry_path(entry.name, backslash)) check_path(*path);
    if (const auto path = restore_entry_path(entry)) {
      FUZZ_CHECK(safe_entry_path(vellox::sanitize_utf8(entry.name), backslash).has_value());
      check_path(*path);
    }
    (void)find_ntfs_times(entry.extra);
    auto stream = reader->open_entry(i);
    if (!stream) continue;
    // Deflate can expand about a thousand times; a cap keeps each run short.
    std::uint64_t total = 0;
    while (total < (1u << 20)) {
      auto got = stream->read(buffer, sizeof buffer);
      if (!got) break;
      if (*got == 0) {
        FUZZ_CHECK(total == entry.uncompressed_size);
        break;
      }
      total += *got;
      FUZZ_CHECK(total <= entry.uncompressed_size);
    }
  }
  return 0;
}
