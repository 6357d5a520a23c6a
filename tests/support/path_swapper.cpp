/*
 * A background thread keeps exchanging what two paths name, atomically each time, and counts the
 * successes; pausing or stopping reads that count's parity to swap the paths back.
 */
#include "support/path_swapper.h"

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <random>

namespace vellox::testing {

PathSwapper::PathSwapper(std::filesystem::path a, std::filesystem::path b, unsigned seed, Start start)
    : a_(std::move(a)), b_(std::move(b)) {
  thread_ = std::thread([this, seed] {
    std::minstd_rand random(seed);
    while (!stop_.load()) {
      {
        std::lock_guard lock(mutex_);
        if (!paused_) exchange();
      }
      // Spins 0 to 299 microseconds with the mutex released, so pause() can get in; a sleep could
      // overshoot.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 300);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  // Returns only after an exchange has succeeded, so both paths must already exist.
  if (start == Start::AfterFirstExchange)
    while (swaps_.load() == 0) std::this_thread::yield();
}

PathSwapper::~PathSwapper() { stop(); }

void PathSwapper::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
  // Only exchanges that happened are counted: an odd count is the swapped
  // state.
  if (swaps_.load() % 2 == 1) exchange();
}

void PathSwapper::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

void PathSwapper::stop() {
  // The destructor's call after an explicit stop() ends here.
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  pause();
}

void PathSwapper::exchange() {
  if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
}

}  // namespace vellox::testing
