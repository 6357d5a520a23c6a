/*
 * A token is made by hashing one message of clock time, process id and call count twice, each time
 * with a differently keyed hasher. Local times come from the platform's conversion, and the UTC
 * offset is worked out by comparing the local calendar fields with the UTC instant. The folder
 * check names its probe file with a token, so checks running side by side do not collide. The only
 * state that outlives a call is an atomic counter shared by the threads and a key pair per thread,
 * so no lock is needed here.
 */
#include "storage/tokens.h"

#include <atomic>
#include <cstring>
#include <limits>

#include "platform/random.h"
#include "platform/time.h"

namespace vellox::storage {

namespace {

// SipHash-1-3: one compression round per block, three finalisation rounds.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Good for one call per object: the state is mixed in place and not reset, so a second call
  // would not give the hash a fresh hasher gives.
  std::uint64_t hash(const unsigned char* data, std::size_t length) {
    // Full 8-byte blocks come first: for the 36-byte token message this is 32, leaving 4 bytes for
    // the last word.
    const std::size_t whole = length - length % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
      std::uint64_t m = load_le(data + i, 8);
      v3_ ^= m;
      round();
      v0_ ^= m;
    }
    // The low byte of the length takes the top byte and the tail, at most 7 bytes, fits below it.
    // For 36 bytes the top byte is 0x24. Without the length, a message and the same message with a
    // zero byte added could give the same last word.
    std::uint64_t last = (static_cast<std::uint64_t>(length) & 0xff) << 56;
    last |= load_le(data + whole, length - whole);
    v3_ ^= last;
    round();
    v0_ ^= last;
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // b must lie between 1 and 63, since a shift by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  // Assembles the value byte by byte, so neither alignment nor the machine's byte order matters. n
  // is at most 8; with 0 nothing is read and the result is 0.
  static std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
  }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
};

// Each thread draws one random key pair; every hasher made on the thread
// takes the current pair and bumps k0, so no two hashers share a key.
struct ThreadKeys {
  bool ready = false;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

SipHasher13 new_hasher() {
  thread_local ThreadKeys keys;
  // Random bytes are drawn only on a thread's first use; later hashers on it just step k0. Being
  // thread_local, the keys need no synchronisation.
  if (!keys.ready) {
    std::uint64_t pair[2];
    platform::fill_random(pair, sizeof pair);
    keys.k0 = pair[0];
    keys.k1 = pair[1];
    keys.ready = true;
  }
  SipHasher13 h(keys.k0, keys.k1);
  keys.k0 += 1;
  return h;
}

std::atomic<std::uint64_t> g_token_counter{0};

// Writes the low n bytes, lowest first, and drops anything higher. n must not exceed 16, the width
// of v.
void put_le(unsigned char* out, unsigned __int128 v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Goes from the top four bits down and keeps leading zeros, so the result always has 16 digits:
// 0x1f gives 000000000000001f.
void append_hex16(std::string& out, std::uint64_t v) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  // 1970-01-01 thus has y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1, where plain division would give 0. That
  // keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts in March: April 1 gives (153 * 1 + 2) / 5 + 0 = 31. Adding -3 to the
  // unsigned month wraps around to the right small number.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

template <class T>
bool fits(long long v) {
  return v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
         v <= static_cast<long long>(std::numeric_limits<T>::max());
}

}  // namespace

std::string make_unique_token() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 counts as 0; the counter still keeps this process's messages apart.
  const unsigned __int128 t = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  // Relaxed order is enough: the calls need only distinct values, and no other data is published
  // through the counter.
  const std::uint64_t n = g_token_counter.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t p = platform::process_id();

  // Laid out as time (16 bytes), process id (4), counter (8) and part number (8), 36 in all with
  // no gaps. The size and the offsets below must change together.
  unsigned char message[36];
  put_le(message, t, 16);
  put_le(message + 16, p, 4);
  put_le(message + 20, n, 8);

  std::string token;
  token.reserve(32);
  // Each pass rewrites only the part number and takes a new hasher, giving 16 of the 32 digits.
  for (std::uint64_t part = 0; part < 2; ++part) {
    put_le(message + 28, part, 8);
    append_hex16(token, new_hasher().hash(message, sizeof message));
  }
  return token;
}

namespace {

// Beyond this the local year no longer fits 16 bits in any zone.
constexpr std::int64_t kMaxSeconds = 4'000'000'000'000;

std::optional<LocalDateTime> local_time_of_seconds(std::int64_t seconds) {
  if (seconds < 0 || seconds > kMaxSeconds) return std::nullopt;
  auto local = platform::to_local_time(seconds * 1000);
  if (!local) return std::nullopt;
  // Has to come before the narrowing casts below, which would wrap silently. It also drops years
  // above 65535 that are still within kMaxSeconds.
  if (!fits<std::uint16_t>(local->year) || !fits<std::uint8_t>(local->month) ||
      !fits<std::uint8_t>(local->day) || !fits<std::uint8_t>(local->hour) ||
      !fits<std::uint8_t>(local->minute) || !fits<std::uint8_t>(local->second))
    return std::nullopt;

  // The offset is read off the calendar fields in whole minutes, so a zone
  // whose offset has seconds (old local mean times) still gives minutes.
  const std::int64_t utc_days = seconds / 86400;
  const std::int64_t utc_minute_of_day = (seconds % 86400) / 60;
  const std::int64_t local_days = days_from_civil(local->year, static_cast<unsigned>(local->month),
                                                  static_cast<unsigned>(local->day));
  // At 20:00 UTC in a zone nine hours east it is 05:00 the next day: 1 * 1440 + 300 - 1200 = 540
  // minutes. The day difference is what keeps the result right when the two dates differ.
  const std::int64_t offset = (local_days - utc_days) * 1440 + local->hour * 60 + local->minute -
                              utc_minute_of_day;
  if (!fits<std::int32_t>(offset)) return std::nullopt;

  LocalDateTime out;
  out.utc_offset_minutes = static_cast<std::int32_t>(offset);
  out.year = static_cast<std::uint16_t>(local->year);
  out.month = static_cast<std::uint8_t>(local->month);
  out.day = static_cast<std::uint8_t>(local->day);
  out.hour = static_cast<std::uint8_t>(local->hour);
  out.minute = static_cast<std::uint8_t>(local->minute);
  out.second = static_cast<std::uint8_t>(local->second);
  return out;
}

}  // namespace

std::optional<LocalDateTime> convert_to_local_time(std::chrono::system_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // Tested before the division, which rounds toward zero: half a second before the epoch would
  // otherwise pass as second 0.
  if (ns < 0) return std::nullopt;
  return local_time_of_seconds(ns / 1'000'000'000);
}

std::optional<LocalDateTime> convert_to_local_time(platform::FileTimeMs time) {
  if (time < 0) return std::nullopt;
  return local_time_of_seconds(time / 1000);
}

// Tries a real write, since permission bits alone do not reveal a read-only volume. A failed stat
// returns its own error before anything is created.
IoResult<void> check_folder_writable(platform::Under under, const std::filesystem::path& folder) {
  auto st = VELLOX_TRY(platform::stat_path(under, folder, /*follow_links=*/true));
  if (st.type != platform::EntryType::Directory)
    return err(IoError::from_kind(IoKind::InvalidInput, "폴더가 아닙니다"));

  const auto probe = folder / (".vellox-write-check-" + make_unique_token() + ".tmp");
  auto written = platform::write_new_file(under, probe, "ok", 0600);
  if (!written) {
    // A name that already existed is not ours to delete; anything else may
    // have left a partial probe behind.
    if (written.error().kind() != IoKind::AlreadyExists) (void)platform::remove_file(under, probe);
    // The caller gets the write's error; the outcome of the clean-up above is deliberately ignored
    // so it cannot hide the cause.
    return err(written.error());
  }
  auto removed = platform::remove_file(under, probe);
  // A probe that is already gone still proves the write worked, so not-found counts as success.
  // Any other failure to remove it is reported.
  if (!removed && !removed.error().is_not_found()) return err(removed.error());
  return {};
}

}  // namespace vellox::storage
