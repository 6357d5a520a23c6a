#include "platform/time.h"

#include <time.h>

#include <limits>

namespace vellox::platform {

std::optional<LocalTimeParts> to_local_time(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  if (ms % 1000 < 0) sec -= 1;
  if (sec > std::numeric_limits<time_t>::max() || sec < std::numeric_limits<time_t>::min()) return std::nullopt;
  time_t t = static_cast<time_t>(sec);
  // localtime_r does not promise to read TZ again; tzset makes a changed
  // zone count at the next call.
  tzset();
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  LocalTimeParts out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  out.utc_offset_seconds = tm.tm_gmtoff;
  return out;
}

std::int64_t now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vellox::platform
