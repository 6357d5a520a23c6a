#pragma once
// The parts of the ZIP format that both the archive writer and the reader
// need: DOS date and time, and the NTFS time record of the extra field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellox::backup {

// 1980-01-01 00:00:00 in the DOS form (date in the high half).
inline constexpr std::uint32_t kDosEpoch = (1u << 21) | (1u << 16);

// The DOS date and time of a local calendar time; kDosEpoch for a year
// outside 1980-2107. Seconds are stored in steps of two.
std::uint32_t dos_date_time(int year, int month, int day, int hour, int minute, int second);

// The DOS date and time of the local time of an instant (nanoseconds since
// the Unix epoch); kDosEpoch when it has no local time or lies outside the
// DOS years.
std::uint32_t dos_date_time_of(std::int64_t unix_ns);

// Times of the NTFS record, in 100-nanosecond units since 1601-01-01 UTC.
struct NtfsTimes {
  std::uint64_t modified = 0;
  std::uint64_t accessed = 0;
  std::uint64_t created = 0;
};

inline constexpr std::uint64_t kNtfsUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in NTFS units
inline constexpr std::uint16_t kNtfsExtraId = 0x000A;

// Nanoseconds since the Unix epoch in NTFS units; none before 1970.
std::optional<std::uint64_t> ntfs_time_of(std::int64_t unix_ns);
// Back again; none before 1970.
std::optional<std::int64_t> unix_ns_of_ntfs(std::uint64_t ntfs);

// The whole extra-field block (header id, size, 32 bytes of data).
std::string ntfs_extra_field(const NtfsTimes& times);

// The data of the first extra field with that header id in an extra-field
// block; none when there is none or the block is malformed before it.
std::optional<std::string_view> find_extra_field(std::string_view extra, std::uint16_t id);

// The first NTFS time record of an extra-field block whose last-write time
// is not before 1970; none when there is none or the block is malformed
// before it.
std::optional<NtfsTimes> find_ntfs_times(std::string_view extra);

// Little-endian helpers.
inline void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get_u32(p)) | (static_cast<std::uint64_t>(get_u32(p + 4)) << 32);
}

}  // namespace vellox::backup
