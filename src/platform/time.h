#pragma once
// Local time of an instant, in the time zone the process runs in.
#include <cstdint>
#include <optional>

namespace vellox::platform {

struct LocalTimeParts {
  int year = 1970;
  int month = 1;   // 1 to 12
  int day = 1;     // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  long utc_offset_seconds = 0;  // east of UTC positive
};

// Milliseconds since the Unix epoch to local time (fractions cut off towards
// the past); nothing when the time cannot be converted. A changed TZ counts
// from the next call; a changed system zone (/etc/localtime) within a second.
std::optional<LocalTimeParts> to_local_time(std::int64_t ms_since_epoch);

// The current time, milliseconds since the Unix epoch.
std::int64_t now_ms();

}  // namespace vellox::platform
