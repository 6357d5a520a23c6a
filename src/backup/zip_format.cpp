/*
 * Converts file times between Unix nanoseconds, DOS fields and NTFS units, and builds and searches
 * the extra-field blocks that carry NTFS times in a ZIP entry. Out-of-range times give kDosEpoch
 * on the DOS side and an empty optional on the NTFS side. find_ntfs_times walks records through
 * find_extra_field, whose results are views into the caller's bytes, so those bytes must outlive
 * them.
 */
#include "backup/zip_format.h"

#include "platform/time.h"

namespace vellox::backup {

std::uint32_t dos_date_time(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return kDosEpoch;
  // Years 0 to 127 after 1980 fill the top 7 bits. 2024-03-15 13:45:30 gives date 0x586F and time
  // 0x6DAF, so 0x586F6DAF.
  const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<std::uint32_t>((hour << 11) | (minute << 5) | (second / 2));
  return (date << 16) | time;
}

std::uint32_t dos_date_time_of(std::int64_t unix_ns) {
  if (unix_ns < 0) return kDosEpoch;
  auto local = platform::to_local_time(unix_ns / 1000000);
  if (!local) return kDosEpoch;
  return dos_date_time(local->year, local->month, local->day, local->hour, local->minute, local->second);
}

std::optional<std::uint64_t> ntfs_time_of(std::int64_t unix_ns) {
  if (unix_ns < 0) return std::nullopt;
  // The division drops what is below 100 ns; one second adds 10,000,000 units.
  return kNtfsUnixEpoch + static_cast<std::uint64_t>(unix_ns) / 100;
}

std::optional<std::int64_t> unix_ns_of_ntfs(std::uint64_t ntfs) {
  if (ntfs < kNtfsUnixEpoch) return std::nullopt;
  const std::uint64_t units = ntfs - kNtfsUnixEpoch;
  // Beyond what nanoseconds in 64 bits can hold: not a time we can set.
  if (units > static_cast<std::uint64_t>(INT64_MAX / 100)) return std::nullopt;
  return static_cast<std::int64_t>(units * 100);
}

std::string ntfs_extra_field(const NtfsTimes& times) {
  std::string out;
  out.reserve(36);
  put_u16(out, kNtfsExtraId);
  // 32 counts what follows the 4-byte header: 4 reserved, 4 for tag and size, 24 for the times.
  // The block is thus 36 bytes.
  put_u16(out, 32);
  put_u32(out, 0);   // reserved
  put_u16(out, 1);   // attribute tag: the three times
  put_u16(out, 24);  // attribute size
  put_u64(out, times.modified);
  put_u64(out, times.accessed);
  put_u64(out, times.created);
  return out;
}

std::optional<std::string_view> find_extra_field(std::string_view extra, std::uint16_t id) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t field = get_u16(p + pos);
    const std::uint16_t size = get_u16(p + pos + 2);
    // Tested before the id, so a record claiming more than the block holds is not returned even
    // when its id matches.
    if (pos + 4 + size > extra.size()) return std::nullopt;
    if (field == id) return extra.substr(pos + 4, size);
    pos += 4 + size;
  }
  return std::nullopt;
}

std::optional<NtfsTimes> find_ntfs_times(std::string_view extra) {
  // NTFS records may repeat; the first whose last-write time is usable wins.
  while (auto field = find_extra_field(extra, kNtfsExtraId)) {
    const auto* p = reinterpret_cast<const unsigned char*>(field->data());
    // After 4 reserved bytes come attributes of tag and size; tag 1 holds
    // the three times.
    std::size_t at = 4;
    while (at + 4 <= field->size()) {
      const std::uint16_t tag = get_u16(p + at);
      const std::uint16_t len = get_u16(p + at + 2);
      if (at + 4 + len > field->size()) break;
      if (tag == 1 && len >= 24) {
        NtfsTimes t;
        t.modified = get_u64(p + at + 4);
        t.accessed = get_u64(p + at + 12);
        t.created = get_u64(p + at + 20);
        if (t.modified >= kNtfsUnixEpoch) return t;
        // An unusable write time gives up this record, not the search.
        break;
      }
      at += 4 + len;
    }
    // Go on after this record.
    extra = extra.substr(static_cast<std::size_t>(field->data() - extra.data()) + field->size());
  }
  return std::nullopt;
}

}  // namespace vellox::backup
