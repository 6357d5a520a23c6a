/*
 * Keeps a hand-moved clock on which save threads sleep, all under one mutex and condition
 * variable. Sleepers record their wake-up times, and advance and settle compare these with the
 * number of live threads. stop wakes every sleeper and waits for the threads to end.
 */
#include "support/manual_save_timer.h"

#include <algorithm>
#include <thread>

namespace vellox::testing {

using Clock = sticky::SaveTimer::Clock;

Clock::time_point ManualSaveTimer::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualSaveTimer::sleep_until(Clock::time_point when) {
  std::unique_lock lock(mutex_);
  if (when <= now_) return;
  auto it = sleepers_.insert(when);
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= when || stopped_; });
  sleepers_.erase(it);
  cv_.notify_all();
}

bool ManualSaveTimer::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    if (refuse_ || stopped_) return false;
    // Counted before the thread exists, so settle and stop cannot miss one about to run.
    ++live_;
    ++started_;
  }
  std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard lock(mutex_);
    // Notified with the mutex held, so stop cannot return while this thread still uses cv_.
    --live_;
    cv_.notify_all();
  }).detach();
  return true;
}

void ManualSaveTimer::stop() {
  std::unique_lock lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return live_ == 0; });
}

bool ManualSaveTimer::settled() const {
  // Every live thread sleeps with its wake-up still ahead.
  const auto waiting = std::count_if(sleepers_.begin(), sleepers_.end(), [&](auto t) { return t > now_; });
  // A sleeper whose time has come stays in the set until it wakes, so it counts as unsettled until
  // it has run on.
  return waiting == live_ && static_cast<int>(sleepers_.size()) == live_;
}

void ManualSaveTimer::advance(Clock::duration step) {
  std::unique_lock lock(mutex_);
  now_ += step;
  cv_.notify_all();
  cv_.wait(lock, [&] { return settled(); });
}

void ManualSaveTimer::settle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return settled(); });
}

void ManualSaveTimer::refuse_threads(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

int ManualSaveTimer::threads_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool ManualSaveTimer::idle() const {
  std::lock_guard lock(mutex_);
  return live_ == 0;
}

}  // namespace vellox::testing
