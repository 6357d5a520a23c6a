#pragma once
// Hand-made ZIP archives for tests of the reader and the restore: each entry
// can lie about its name, sizes or CRC in either header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::testing {

struct RawZipEntry {
  RawZipEntry(std::string name_, std::string data_, bool deflate_ = false)
      : name(std::move(name_)), data(std::move(data_)), deflate(deflate_) {}

  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0x800;
  std::uint16_t made_by = 3u << 8 | 20;
  std::uint32_t external = 0100644u << 16;
  std::string extra;  // the extra-field block of both headers
  // Lies.
  std::optional<std::uint32_t> crc;              // in both headers
  std::optional<std::uint32_t> central_size;     // the uncompressed size in the directory
  std::optional<std::uint32_t> local_size;       // the uncompressed size in the local header
  std::optional<std::string> local_name;         // the local header's name
};

// The archive bytes: local headers with data, the directory, the end record.
std::string build_zip(const std::vector<RawZipEntry>& entries);

// An extra-field block that names an entry stored under stored: header id,
// size, a version byte (1), the CRC-32 of stored, then name.
std::string name_extra_field(std::uint16_t id, std::string_view stored, std::string_view name);
// The Info-ZIP Unicode path field (0x7075) of that form, as earlier backups
// carried it beside an escaped entry name.
std::string unicode_path_field(std::string_view stored, std::string_view name);

// A marker entry's bytes for a storage id.
std::string marker_entry_bytes(const std::string& id);

}  // namespace vellox::testing
