#pragma once
// The start of the process: whether it was started at login (the main window
// then stays hidden) and the instant from which the start-up time counts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace vellox {

// Shared state: true when the program was started with "--autostart". The
// first reconnection of a storage reads and clears it.
struct StartHidden {
  explicit StartHidden(bool value = false) : hidden(value) {}
  std::atomic<bool> hidden;

  // The value, cleared in the same step.
  bool take() { return hidden.exchange(false); }
};

// START_INSTANT: a reading of the monotonic clock, taken once at start.
namespace start_instant_detail {
inline constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
inline std::atomic<std::int64_t> start_ns{kUnset};

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace start_instant_detail

// Sets START_INSTANT to now unless it is set already; true when this call set it.
inline bool record_start_instant() {
  std::int64_t expected = start_instant_detail::kUnset;
  return start_instant_detail::start_ns.compare_exchange_strong(expected, start_instant_detail::now_ns());
}

inline bool start_instant_recorded() {
  return start_instant_detail::start_ns.load() != start_instant_detail::kUnset;
}

// Whole milliseconds since START_INSTANT, rounded down; 0 when it was never
// recorded or the clock reads earlier than it.
inline std::uint64_t startup_elapsed_ms() {
  const std::int64_t start = start_instant_detail::start_ns.load();
  if (start == start_instant_detail::kUnset) return 0;
  const std::int64_t now = start_instant_detail::now_ns();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(now - start) / 1'000'000u;
}

}  // namespace vellox
