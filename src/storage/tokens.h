#pragma once
// Unique tokens (storage ids, sticky ids, probe names), the local calendar
// time of an instant, and the probe that proves a folder accepts new files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "error.h"
#include "platform/fs.h"

namespace vellox::storage {

// 32 lower-case hexadecimal digits, different on every call.
std::string make_unique_token();

struct LocalDateTime {
  std::int32_t utc_offset_minutes = 0;  // local minus UTC, east positive
  std::uint16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// Local time in the zone the process runs in (TZ is read again on every
// call). Nothing before 1970-01-01 00:00 UTC or when the zone data cannot
// convert the instant.
std::optional<LocalDateTime> convert_to_local_time(std::chrono::system_clock::time_point time);
// The same for a file time in milliseconds since the Unix epoch.
std::optional<LocalDateTime> convert_to_local_time(platform::FileTimeMs time);

// The folder must exist (links followed) and be a folder; a probe file
// ".vellox-write-check-<token>.tmp" holding "ok" is created, flushed and
// removed again.
IoResult<void> check_folder_writable(platform::Under under, const std::filesystem::path& folder);

}  // namespace vellox::storage
