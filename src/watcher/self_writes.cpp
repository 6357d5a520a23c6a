#include "watcher/self_writes.h"

#include <algorithm>

#include "storage/path_guard.h"

namespace vellox::watcher {

SelfWriteGuard::SelfWriteGuard(SelfWriteGuard&& other) noexcept
    : registry_(other.registry_), id_(other.id_), start_(other.start_), ended_at_(other.ended_at_) {
  other.registry_ = nullptr;
}

SelfWriteGuard& SelfWriteGuard::operator=(SelfWriteGuard&& other) noexcept {
  if (this != &other) {
    end();
    registry_ = other.registry_;
    id_ = other.id_;
    start_ = other.start_;
    ended_at_ = other.ended_at_;
    other.registry_ = nullptr;
  }
  return *this;
}

SelfWriteGuard::~SelfWriteGuard() { end(); }

void SelfWriteGuard::register_path(std::string_view path) {
  if (registry_) registry_->add_entry(*this, path);
}

void SelfWriteGuard::record_left(std::string_view path, std::optional<platform::FileIdentity> identity) {
  if (registry_) registry_->record_left(*this, path, LeftFile{identity});
}

void SelfWriteGuard::end() {
  if (!registry_ || ended_at_) return;
  ended_at_ = registry_->clock_();
  registry_->close_entries(id_, *ended_at_);
}

SelfWriteRegistry::SelfWriteRegistry(Clock clock) : clock_(std::move(clock)) {}

SelfWriteGuard SelfWriteRegistry::begin(const std::vector<std::string>& paths) {
  std::uint64_t id;
  {
    std::lock_guard lock(counter_mutex_);
    id = ++last_guard_id_;
  }
  SelfWriteGuard guard(this, id, clock_());
  for (const auto& path : paths) guard.register_path(path);
  return guard;
}

void SelfWriteRegistry::purge_locked(MonotonicInstant now) {
  std::erase_if(entries_, [&](const SelfWriteEntry& e) { return e.end && *e.end + kSelfWriteKeep < now; });
}

void SelfWriteRegistry::add_entry(const SelfWriteGuard& guard, std::string_view path) {
  const MonotonicInstant now = clock_();
  std::lock_guard lock(mutex_);
  purge_locked(now);
  // A path added after the guard ended must not stay open for ever: it closes
  // with the guard.
  entries_.push_back(SelfWriteEntry{normalize_self_write_key(path), guard.start_, guard.ended_at_, guard.id_, std::nullopt});
}

void SelfWriteRegistry::record_left(const SelfWriteGuard& guard, std::string_view path, const LeftFile& left) {
  const std::string key = normalize_self_write_key(path);
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& entry : entries_) {
    if (entry.guard_id != guard.id_ || entry.key != key) continue;
    entry.left = left;
    found = true;
  }
  if (!found) entries_.push_back(SelfWriteEntry{key, guard.start_, guard.ended_at_, guard.id_, left});
}

void SelfWriteRegistry::close_entries(std::uint64_t guard_id, MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_)
    if (entry.guard_id == guard_id) entry.end = now;
}

bool SelfWriteRegistry::is_self_write(std::string_view path, MonotonicInstant event, const FileNow& file_now) const {
  const std::string key = normalize_self_write_key(path);
  auto covers = [&](const SelfWriteEntry& e) {
    return e.key.empty() || e.key == key ||
           (key.size() > e.key.size() && key.starts_with(e.key) && key[e.key.size()] == '/');
  };
  std::lock_guard lock(mutex_);
  bool in_window = false;
  const SelfWriteEntry* recorded = nullptr;  // the newest guard that recorded what it left at key
  std::uint64_t newest_unrecorded = 0;       // the newest guard that covers key without a record
  for (const auto& e : entries_) {
    if (!covers(e)) continue;
    if (event >= e.start && (!e.end || event <= *e.end + kSelfWriteGrace)) in_window = true;
    if (e.left && e.key == key) {
      if (!recorded || e.guard_id >= recorded->guard_id) recorded = &e;
    } else {
      newest_unrecorded = std::max(newest_unrecorded, e.guard_id);
    }
  }
  // A guard begun after the record may have changed the path again in ways
  // it did not record: the window alone decides, as without a record.
  const bool record_decides = recorded && file_now && newest_unrecorded <= recorded->guard_id;
  if (!in_window) {
    // A busy machine can hand the watch thread a notification well after
    // the window closed. A path that still holds exactly what the app left
    // there (the change time moves with any other program's change) has
    // not been touched since: the notification was the app's own.
    return record_decides && event >= recorded->start && LeftFile{file_now()} == *recorded->left;
  }
  if (!record_decides) return true;
  // Whatever the notification was, the path now holds what the app left
  // there (its own change), or something else: another program's.
  return LeftFile{file_now()} == *recorded->left;
}

std::vector<SelfWriteEntry> SelfWriteRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

SelfWriteRegistry& self_write_registry() {
  // Never destroyed, as the own-write scopes that report here.
  static SelfWriteRegistry* const registry = new SelfWriteRegistry();
  return *registry;
}

SelfWriteGuard begin_self_write(const std::vector<std::string>& paths) { return self_write_registry().begin(paths); }

void register_self_write_path(SelfWriteGuard& guard, std::string_view path) { guard.register_path(path); }

void end_self_write(SelfWriteGuard& guard) { guard.end(); }

bool is_self_write(std::string_view path, MonotonicInstant event, const FileNow& file_now) {
  return self_write_registry().is_self_write(path, event, file_now);
}

std::string normalize_self_write_key(std::string_view path) { return storage::trim_slashes(path); }

}  // namespace vellox::watcher
