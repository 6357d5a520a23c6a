/*
 * Builds ZIP archives in memory from a list of entries, taking header values from the entry where
 * it overrides them and from the real bytes where it does not. Local headers with their data grow
 * in one buffer while the matching directory records grow in a second, which is appended at the
 * end, so the directory can quote offsets already known. The extra-field helpers give blocks that
 * a caller puts into an entry's extra.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include "backup/zip_format.h"

namespace vellox::testing {

namespace {

// Negative window bits make zlib leave out its own header and checksum, the bare stream that ZIP
// method 8 expects. The buffer is sized from deflateBound, so a single call with Z_FINISH can take
// the whole input; total_out then cuts off the unused tail.
std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string name_extra_field(std::uint16_t id, std::string_view stored, std::string_view name) {
  std::string out;
  backup::put_u16(out, id);
  // The size counts what follows it: one version byte, four CRC bytes and the name. A 3-byte name
  // gives 8, in a block of 12 bytes.
  backup::put_u16(out, static_cast<std::uint16_t>(5 + name.size()));
  out.push_back(1);
  backup::put_u32(out, static_cast<std::uint32_t>(
                           crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(stored.data()), stored.size())));
  out.append(name);
  return out;
}

std::string unicode_path_field(std::string_view stored, std::string_view name) {
  return name_extra_field(0x7075, stored, name);
}

std::string build_zip(const std::vector<RawZipEntry>& entries) {
  using backup::put_u16;
  using backup::put_u32;
  std::string out, directory;
  for (const auto& e : entries) {
    const std::string stored = e.deflate ? raw_deflate(e.data) : e.data;
    // The CRC covers the uncompressed data, even for a deflated entry.
    const std::uint32_t crc =
        e.crc.value_or(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size())));
    // Taken before the header is appended, so it points at the header's start. After a first entry
    // "a" holding "hi" uncompressed and without extra, the second one starts at 30 + 1 + 2 = 33.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    put_u32(out, 0x04034b50);
    put_u16(out, 20);
    put_u16(out, e.flags);
    put_u16(out, e.deflate ? 8 : 0);
    put_u16(out, 0);
    put_u16(out, 0x21);
    put_u32(out, crc);
    put_u32(out, static_cast<std::uint32_t>(stored.size()));
    put_u32(out, e.local_size.value_or(static_cast<std::uint32_t>(e.data.size())));
    put_u16(out, static_cast<std::uint16_t>(local_name.size()));
    put_u16(out, static_cast<std::uint16_t>(e.extra.size()));
    out += local_name;
    out += e.extra;
    out += stored;

    put_u32(directory, 0x02014b50);
    put_u16(directory, e.made_by);
    put_u16(directory, 20);
    put_u16(directory, e.flags);
    put_u16(directory, e.deflate ? 8 : 0);
    put_u16(directory, 0);
    put_u16(directory, 0x21);
    put_u32(directory, crc);
    put_u32(directory, static_cast<std::uint32_t>(stored.size()));
    put_u32(directory, e.central_size.value_or(static_cast<std::uint32_t>(e.data.size())));
    put_u16(directory, static_cast<std::uint16_t>(e.name.size()));
    put_u16(directory, static_cast<std::uint16_t>(e.extra.size()));
    put_u16(directory, 0);
    put_u16(directory, 0);
    put_u16(directory, 0);
    put_u32(directory, e.external);
    put_u32(directory, offset);
    directory += e.name;
    directory += e.extra;
  }
  // Must be read before the directory is appended, or it would point past it.
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<std::uint16_t>(entries.size()));
  put_u16(out, static_cast<std::uint16_t>(entries.size()));
  put_u32(out, static_cast<std::uint32_t>(directory.size()));
  put_u32(out, directory_offset);
  put_u16(out, 0);
  return out;
}

// The id goes in without JSON escaping, so it must hold no quote or backslash.
std::string marker_entry_bytes(const std::string& id) {
  return "{\n  \"storageId\": \"" + id + "\",\n  \"formatVersion\": 1\n}";
}

}  // namespace vellox::testing
