#pragma once
// The own-write registry: the storage-relative paths the application changes
// are announced here (by the own-write scope of watcher/own_writes.h, which
// hears them from the file layer), and the watcher asks for each change it
// sees whether it falls inside such an announcement, so that the
// application's own writes do not come back as outside changes.
//
// A change on an announced path (or below it) counts as the application's own
// from the moment its guard began until one second after the guard ended.
//
// A time window alone would also swallow another program's edit made within
// that second (an autosave is followed by such windows all day long), so a
// command that knows what its write left at a path records it: a change on
// that path is then the app's own only while the file there is still the one
// the app left, and, for as long as the entry is kept, whenever it is.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace vellox::watcher {

// The one monotonic clock of the registry and the watcher: the watch thread
// stamps each notification buffer with it.
using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;
inline MonotonicInstant monotonic_now() { return MonotonicClock::now(); }

// How long a closed entry keeps matching changes.
inline constexpr std::chrono::seconds kSelfWriteGrace{1};
// How long a closed entry is kept at all. A change is checked against the
// registry only when its batch is complete (up to 1.5 s after it was seen,
// plus the follow-up of the batches before it), so entries stay far longer
// than they match.
inline constexpr std::chrono::seconds kSelfWriteKeep{60};

// What an own write left at its path: that file, or no file at all.
struct LeftFile {
  std::optional<platform::FileIdentity> identity;  // none: the path holds nothing
  bool operator==(const LeftFile&) const = default;
};

struct SelfWriteEntry {
  std::string key;  // normalize_self_write_key of the path; empty covers the whole storage
  MonotonicInstant start;
  std::optional<MonotonicInstant> end;  // absent while the guard is alive
  std::uint64_t guard_id = 0;
  std::optional<LeftFile> left;  // recorded by the guard once its write is done
};

// The file now at a changed path (none when there is none), asked only when
// an entry recorded what the app left there.
using FileNow = std::function<std::optional<platform::FileIdentity>()>;

class SelfWriteRegistry;

// Held by a writing command for its whole run; ends itself when released, on
// every way out of the command.
class SelfWriteGuard {
 public:
  SelfWriteGuard(SelfWriteGuard&& other) noexcept;
  SelfWriteGuard& operator=(SelfWriteGuard&& other) noexcept;
  SelfWriteGuard(const SelfWriteGuard&) = delete;
  SelfWriteGuard& operator=(const SelfWriteGuard&) = delete;
  ~SelfWriteGuard();

  std::uint64_t id() const { return id_; }
  MonotonicInstant start() const { return start_; }
  bool ended() const { return ended_at_.has_value(); }

  // A path registered late still covers changes since the guard began.
  void register_path(std::string_view path);
  // What the guard's write left at path (announced by this guard, or
  // announced now): later changes there are the app's own only while that
  // file is still there unchanged.
  void record_left(std::string_view path, std::optional<platform::FileIdentity> identity);
  // Closes the guard's entries; later calls do nothing.
  void end();

 private:
  friend class SelfWriteRegistry;
  SelfWriteGuard(SelfWriteRegistry* registry, std::uint64_t id, MonotonicInstant start)
      : registry_(registry), id_(id), start_(start) {}

  SelfWriteRegistry* registry_ = nullptr;
  std::uint64_t id_ = 0;
  MonotonicInstant start_;
  std::optional<MonotonicInstant> ended_at_;
};

class SelfWriteRegistry {
 public:
  using Clock = std::function<MonotonicInstant()>;

  // Tests pass a clock of their own; everything else uses the monotonic clock.
  explicit SelfWriteRegistry(Clock clock = &monotonic_now);
  SelfWriteRegistry(const SelfWriteRegistry&) = delete;
  SelfWriteRegistry& operator=(const SelfWriteRegistry&) = delete;

  SelfWriteGuard begin(const std::vector<std::string>& paths = {});
  // Whether a guard's window holds the change. Given file_now, a change on a
  // path whose newest own write recorded what it left (and that no later
  // guard covers) is the app's own exactly while file_now still shows that,
  // inside the window or after it.
  bool is_self_write(std::string_view path, MonotonicInstant event, const FileNow& file_now = nullptr) const;

  // A copy of the entries in announcement order (diagnostics and tests).
  std::vector<SelfWriteEntry> entries() const;

 private:
  friend class SelfWriteGuard;
  void add_entry(const SelfWriteGuard& guard, std::string_view path);
  void record_left(const SelfWriteGuard& guard, std::string_view path, const LeftFile& left);
  void close_entries(std::uint64_t guard_id, MonotonicInstant now);
  void purge_locked(MonotonicInstant now);

  Clock clock_;
  std::mutex counter_mutex_;
  std::uint64_t last_guard_id_ = 0;
  mutable std::mutex mutex_;
  std::vector<SelfWriteEntry> entries_;
};

// The process-wide registry, created empty on first use.
SelfWriteRegistry& self_write_registry();

SelfWriteGuard begin_self_write(const std::vector<std::string>& paths = {});
void register_self_write_path(SelfWriteGuard& guard, std::string_view path);
void end_self_write(SelfWriteGuard& guard);
// path: relative to the storage root; event: when the watch thread received
// the notification that held the change; file_now: as the registry's.
bool is_self_write(std::string_view path, MonotonicInstant event, const FileNow& file_now = nullptr);

// Outer slashes go; nothing else changes. Letter case and "\" are kept: on
// Linux a path that differs in case, or that has a "\" where another has a
// "/", names another file, so it must not hide that file's changes.
std::string normalize_self_write_key(std::string_view path);

}  // namespace vellox::watcher
