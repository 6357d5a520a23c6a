#include "dispatch/runtime.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vellox {

Runtime::Runtime(size_t workers) : workers_("vellox-worker", workers) {}

namespace {

thread_local std::stop_token t_task_stop;

}  // namespace

Runtime& Runtime::shared() {
  // Never destroyed: nothing that still holds it at the end of the process
  // may find it gone. Its threads end in shut_down_shared.
  static Runtime* runtime =
      new Runtime(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return *runtime;
}

void Runtime::shut_down_shared() {
  // The workers first: a task still queued may hand work to the blocking
  // pool and wait for it.
  shared().shut_down();
  platform::blocking_pool().shut_down();
}

std::stop_token task_stop_token() { return t_task_stop; }

struct TaskGroup::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t running = 0;
  bool closed = false;
  std::stop_source stop;
  const std::stop_token token = stop.get_token();

  void end_one() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    cv.notify_all();
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::spawn(Runtime& runtime, std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  try {
    runtime.spawn([state = state_, task = std::move(task)]() mutable {
      struct Ended {
        State& state;
        ~Ended() { state.end_one(); }
      } ended{*state};
      detail::TaskStopScope scope(state->token);
      // What the task holds (the app's handle among it) is let go before
      // the task counts as ended.
      auto run = std::move(task);
      run();
    });
  } catch (...) {
    state_->end_one();
    throw;
  }
  return true;
}

void TaskGroup::close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->stop.request_stop();
}

bool TaskGroup::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->running == 0;
}

void TaskGroup::wait_idle() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

namespace detail {

TaskStopScope::TaskStopScope(std::stop_token token) : outer_(std::exchange(t_task_stop, std::move(token))) {}
TaskStopScope::~TaskStopScope() { t_task_stop = std::move(outer_); }

AppError blocking_failure(std::exception_ptr e) {
  std::string text = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  return AppError::of(ErrorCode::Io, std::move(text));
}

}  // namespace detail
}  // namespace vellox
