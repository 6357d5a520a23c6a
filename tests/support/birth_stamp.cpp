/*
 * Asks the kernel for the birth time through statx and formats it as local time; the mask is
 * checked because statx can succeed without filling that field.
 */
#include "support/birth_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace vellox::testing {

std::optional<std::string> birth_stamp(const std::filesystem::path& file) {
  struct statx sx {};
  if (statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  const time_t secs = sx.stx_btime.tv_sec;
  struct tm local {};
  localtime_r(&secs, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &local);
  return std::string(buf);
}

}  // namespace vellox::testing
