/*
 * Installs a fault plan whose listing callback blocks other threads at one folder and counts what
 * they do. The callback and the test's calls share one State under its mutex: a held thread
 * signals its arrival, and let_go sets the flag it waits for. The plan is global, so one hold at a
 * time makes sense.
 */
#include "support/listing_hold.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "support/process.h"

namespace vellox::testing {

struct ListingHold::State {
  std::filesystem::path folder;
  std::thread::id own;
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  int held = 0;
  int on_own_thread = 0;
  int after_let_go = 0;
  std::set<std::thread::id> held_threads;
};

ListingHold::ListingHold(std::filesystem::path folder) : state_(std::make_shared<State>()) {
  state_->folder = std::move(folder);
  state_->own = std::this_thread::get_id();
  platform::FaultPlan plan;
  // Captures the shared pointer, not this, so a thread still in the callback keeps State alive
  // after the hold is gone.
  plan.before_listing = [state = state_](const std::filesystem::path& listed) {
    std::unique_lock lock(state->mutex);
    const auto me = std::this_thread::get_id();
    // Stands before the folder check, so listings of other folders count too.
    if (state->let_go && state->held_threads.contains(me)) ++state->after_let_go;
    if (listed != state->folder) return 0;
    if (me == state->own) {
      ++state->on_own_thread;
      return 0;
    }
    if (state->let_go) return 0;
    ++state->held;
    state->held_threads.insert(me);
    // Wakes wait_until_held; the wait below gives up the mutex, so other threads can still enter.
    state->changed.notify_all();
    // A minute at most: a test that never lets go still ends.
    state->changed.wait_for(lock, kNoAnswerAfter, [&] { return state->let_go; });
    return 0;
  };
  platform::set_fault_plan(plan);
}

ListingHold::~ListingHold() {
  let_go();
  platform::clear_fault_plan();
}

bool ListingHold::wait_until_held() const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kNoAnswerAfter, [&] { return state_->held > 0; });
}

int ListingHold::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

int ListingHold::on_own_thread() const {
  std::lock_guard lock(state_->mutex);
  return state_->on_own_thread;
}

int ListingHold::listed_after_let_go() const {
  std::lock_guard lock(state_->mutex);
  return state_->after_let_go;
}

void ListingHold::let_go() {
  {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
  }
  state_->changed.notify_all();
}

}  // namespace vellox::testing
