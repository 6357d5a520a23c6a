#include "platform/time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace vellox::platform {

namespace {

constexpr std::int64_t kZoneRefreshNs = 1'000'000'000;

std::int64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// The zone's offsets between its transitions.
//
// Every conversion of the C library takes one process-wide lock; a scan that
// converts a time per memo on several threads spent more time waiting for
// that lock than converting. So the zone file the C library reads is read
// here too, for its transition times only: between two transitions the
// offset is fixed, and it is taken from the C library itself (checked at
// both ends of each stretch). A time in such a stretch is then converted
// with plain arithmetic, the same the C library does. Times in stretches
// that are not fixed (after the last transition of a zone whose rule still
// changes the offset), zones given as a rule in TZ, and files with leap
// seconds all go to localtime_r as before.

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size,
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct ZoneTable {
  std::string path;
  FileId id;
  std::vector<std::int64_t> transitions;  // ascending; stretch k starts at transitions[k-1]
  std::vector<long> offsets;              // per stretch (transitions.size() + 1)
  std::vector<char> fixed;                // per stretch: offsets[k] holds all through it
};

std::optional<std::string> read_small_file(const std::string& path) {
  // Never waits on a FIFO or a device that a zone path may name.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() > (1u << 20)) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when a POSIX TZ text names a fixed offset only ("KST-9", "UTC0",
// "<+0330>-3:30"): no daylight-saving part and no rule. Anything else, or
// anything not understood, counts as changing.
bool is_fixed_offset_rule(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '<') {
    const auto close = s.find('>', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  } else {
    const std::size_t start = i;
    while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    if (i - start < 3) return false;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ':')) ++i;
  return i > digits && i == s.size();
}

struct ParsedZone {
  std::vector<std::int64_t> transitions;
  bool tail_fixed = false;  // the offset after the last transition never changes
};

// The transition times of a TZif file (RFC 8536); nothing for anything this
// reading does not fully understand.
std::optional<ParsedZone> parse_tzif(std::string_view data) {
  auto u32 = [&](std::size_t pos) {
    return (std::uint32_t(std::uint8_t(data[pos])) << 24) | (std::uint32_t(std::uint8_t(data[pos + 1])) << 16) |
           (std::uint32_t(std::uint8_t(data[pos + 2])) << 8) | std::uint32_t(std::uint8_t(data[pos + 3]));
  };
  struct Counts {
    std::uint64_t isut, isstd, leap, time, type, chars;
  };
  auto header = [&](std::size_t pos) -> std::optional<Counts> {
    if (data.size() < pos + 44 || data.substr(pos, 4) != "TZif") return std::nullopt;
    return Counts{u32(pos + 20), u32(pos + 24), u32(pos + 28), u32(pos + 32), u32(pos + 36), u32(pos + 40)};
  };
  auto first = header(0);
  if (!first) return std::nullopt;
  const char version = data[4];
  auto block_size = [](const Counts& c, std::uint64_t time_size) {
    return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
  };

  ParsedZone zone;
  Counts c = *first;
  std::size_t pos = 44;
  std::uint64_t time_size = 4;
  if (version != '\0') {
    // Version 2 and later repeat the data with 64-bit times, then the rule
    // for times after the last transition.
    pos = 44 + block_size(c, 4);
    auto second = header(pos);
    if (!second) return std::nullopt;
    c = *second;
    pos += 44;
    time_size = 8;
  }
  if (c.leap != 0 || c.type == 0) return std::nullopt;
  const std::uint64_t size = block_size(c, time_size);
  if (data.size() < pos + size) return std::nullopt;
  zone.transitions.reserve(c.time);
  for (std::uint64_t k = 0; k < c.time; ++k) {
    std::int64_t t;
    if (time_size == 8) {
      const std::uint64_t v = (std::uint64_t(u32(pos + k * 8)) << 32) | u32(pos + k * 8 + 4);
      t = static_cast<std::int64_t>(v);
    } else {
      t = static_cast<std::int32_t>(u32(pos + k * 4));
    }
    if (!zone.transitions.empty() && t <= zone.transitions.back()) return std::nullopt;
    zone.transitions.push_back(t);
  }
  if (version != '\0') {
    std::size_t footer = pos + size;
    if (footer < data.size() && data[footer] == '\n') {
      const auto end = data.find('\n', footer + 1);
      if (end != std::string_view::npos) zone.tail_fixed = is_fixed_offset_rule(data.substr(footer + 1, end - footer - 1));
    }
  }
  return zone;
}

std::optional<long> library_offset(std::int64_t sec) {
  if (sec > std::numeric_limits<time_t>::max() || sec < std::numeric_limits<time_t>::min()) return std::nullopt;
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm) || tm.tm_sec > 59) return std::nullopt;
  return tm.tm_gmtoff;
}

// A stretch whose offset reads the same at both ends (far points stand for
// open ends) is taken as fixed: between two transitions of the file the
// library's offset cannot change.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

void fill_offsets(ZoneTable& table, bool tail_fixed) {
  constexpr std::int64_t kFar = std::int64_t(200) * 366 * 86400;
  const auto& tr = table.transitions;
  const std::size_t n = tr.size();
  table.offsets.assign(n + 1, 0);
  table.fixed.assign(n + 1, 0);
  for (std::size_t k = 0; k <= n; ++k) {
    const bool open_start = k == 0;
    const bool open_end = k == n;
    if (open_end && !tail_fixed) continue;
    std::int64_t a, b;
    if (n == 0) {
      a = -kFar;
      b = kFar;
    } else {
      a = open_start ? saturating_add(tr[0], -kFar) : tr[k - 1];
      b = open_end ? saturating_add(tr[n - 1], kFar) : tr[k] - 1;
    }
    auto at_a = library_offset(a);
    auto at_b = library_offset(b);
    if (!at_a || !at_b || *at_a != *at_b) continue;
    table.offsets[k] = *at_a;
    table.fixed[k] = 1;
  }
}

// The file the C library reads for the zone: /etc/localtime without TZ, the
// named file for TZ=":/absolute/path". Other TZ values are left to the
// library.
std::optional<std::string> zone_file_of(const char* tz) {
  if (!tz) return std::string("/etc/localtime");
  if (tz[0] == ':' && tz[1] == '/') return std::string(tz + 1);
  return std::nullopt;
}

std::shared_ptr<const ZoneTable> build_table(const std::string& path) {
  // The file must stay the same around the library's own reading of it
  // (tzset, just before), or the two could disagree.
  auto before = file_id(path);
  if (!before) return nullptr;
  auto bytes = read_small_file(path);
  if (!bytes) return nullptr;
  auto parsed = parse_tzif(*bytes);
  if (!parsed) return nullptr;
  auto table = std::make_shared<ZoneTable>();
  table->path = path;
  table->id = *before;
  table->transitions = std::move(parsed->transitions);
  fill_offsets(*table, parsed->tail_fixed);
  auto after = file_id(path);
  if (!after || !(*after == *before)) return nullptr;
  return table;
}

// Serialises the refreshes of all threads: tzset, and the table built from
// what it read.
std::mutex& zone_mutex() {
  static std::mutex mutex;
  return mutex;
}

// One table for the process, rebuilt when its file changes. Called with
// zone_mutex held.
std::shared_ptr<const ZoneTable> current_table(const std::string& path) {
  static std::shared_ptr<const ZoneTable> table;
  auto id = file_id(path);
  if (!id) return nullptr;
  if (table && table->path == path && table->id == *id) return table;
  table = build_table(path);
  return table;
}

struct ZoneState {
  bool have = false;
  bool had_tz = false;
  std::string last_tz;
  std::int64_t next_refresh_ns = 0;
  std::shared_ptr<const ZoneTable> table;
};

// localtime_r reads the zone only once per process; tzset reads TZ again
// and, without TZ, stats /etc/localtime, which costs a system call. So the
// zone is refreshed at once when TZ changed and otherwise at most once a
// second per thread. Per-thread state needs no lock on the common path.
const ZoneState& refresh_zone_if_due() {
  thread_local ZoneState state;
  const char* tz = std::getenv("TZ");
  const bool same_tz =
      state.have && (tz != nullptr) == state.had_tz && (!tz || std::strcmp(tz, state.last_tz.c_str()) == 0);
  const std::int64_t now = monotonic_ns();
  if (same_tz && now < state.next_refresh_ns) return state;
  std::lock_guard lock(zone_mutex());
  tzset();
  state.have = true;
  state.had_tz = tz != nullptr;
  if (tz)
    state.last_tz.assign(tz);
  else
    state.last_tz.clear();
  state.next_refresh_ns = now + kZoneRefreshNs;
  auto path = zone_file_of(tz);
  state.table = path ? current_table(*path) : nullptr;
  return state;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& y, int& m, int& d) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

std::optional<LocalTimeParts> from_offset(std::int64_t sec, long offset) {
  const std::int64_t local = sec + offset;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t year;
  int month, day;
  civil_from_days(days, year, month, day);
  if (year - 1900 > std::numeric_limits<int>::max() || year - 1900 < std::numeric_limits<int>::min())
    return std::nullopt;
  LocalTimeParts out;
  out.year = static_cast<int>(year);
  out.month = month;
  out.day = day;
  out.hour = static_cast<int>(rem / 3600);
  out.minute = static_cast<int>(rem / 60 % 60);
  out.second = static_cast<int>(rem % 60);
  out.utc_offset_seconds = offset;
  return out;
}

}  // namespace

std::optional<LocalTimeParts> to_local_time(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  if (ms % 1000 < 0) sec -= 1;
  if (sec > std::numeric_limits<time_t>::max() || sec < std::numeric_limits<time_t>::min()) return std::nullopt;
  const ZoneState& zone = refresh_zone_if_due();
  if (const ZoneTable* table = zone.table.get()) {
    const auto& tr = table->transitions;
    const std::size_t k = static_cast<std::size_t>(std::upper_bound(tr.begin(), tr.end(), sec) - tr.begin());
    if (table->fixed[k]) return from_offset(sec, table->offsets[k]);
  }
  time_t t = static_cast<time_t>(sec);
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
