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
  entries_.push_back(SelfWriteEntry{normalize_self_write_key(path), guard.start_, guard.ended_at_, guard.id_});
}

void SelfWriteRegistry::close_entries(std::uint64_t guard_id, MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_)
    if (entry.guard_id == guard_id) entry.end = now;
}

bool SelfWriteRegistry::is_self_write(std::string_view path, MonotonicInstant event) const {
  const std::string key = normalize_self_write_key(path);
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const SelfWriteEntry& e) {
    const bool covers = e.key.empty() || e.key == key ||
                        (key.size() > e.key.size() && key.starts_with(e.key) && key[e.key.size()] == '/');
    if (!covers) return false;
    if (event < e.start) return false;
    return !e.end || event <= *e.end + kSelfWriteGrace;
  });
}

std::vector<SelfWriteEntry> SelfWriteRegistry::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

SelfWriteRegistry& self_write_registry() {
  static SelfWriteRegistry registry;
  return registry;
}

SelfWriteGuard begin_self_write(const std::vector<std::string>& paths) { return self_write_registry().begin(paths); }

void register_self_write_path(SelfWriteGuard& guard, std::string_view path) { guard.register_path(path); }

void end_self_write(SelfWriteGuard& guard) { guard.end(); }

bool is_self_write(std::string_view path, MonotonicInstant event) {
  return self_write_registry().is_self_write(path, event);
}

std::string normalize_self_write_key(std::string_view path) {
  std::string replaced(path);
  std::replace(replaced.begin(), replaced.end(), '\\', '/');
  return storage::trim_slashes(replaced);
}

}  // namespace vellox::watcher
