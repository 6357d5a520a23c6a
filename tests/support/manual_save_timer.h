#pragma once
// A clock for the sticky list's deferred save that moves only when the test
// moves it. The save threads it starts sleep on it; each move of the clock
// returns once every such thread has either finished or gone back to sleep
// with a wake-up time still ahead, so the test sees a settled state.
#include <condition_variable>
#include <functional>
#include <set>
#include <mutex>

#include "sticky/store.h"

namespace vellox::testing {

class ManualSaveTimer final : public sticky::SaveTimer {
 public:
  Clock::time_point now() override;
  void sleep_until(Clock::time_point when) override;
  bool start(std::function<void()> body) override;
  void stop() override;

  // Moves the clock on and waits until the threads have settled.
  void advance(Clock::duration step);
  // Waits until the threads have settled without moving the clock.
  void settle();
  // Makes start() fail (as when no thread can be created).
  void refuse_threads(bool refuse);
  int threads_started() const;
  bool idle() const;  // no save thread alive

 private:
  bool settled() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point now_{Clock::duration(1'000'000'000)};
  int live_ = 0;
  int started_ = 0;
  bool refuse_ = false;
  bool stopped_ = false;
  std::multiset<Clock::time_point> sleepers_;
};

}  // namespace vellox::testing
