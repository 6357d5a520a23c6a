#pragma once
// The asynchronous runtime of the commands: worker threads that run the
// tasks of asynchronous commands, and the process's pool for blocking file
// work (platform/thread_pool.h) that a task hands off with run_blocking and
// waits for. Both pools start their threads on demand.
//
// A task runs as one of a TaskGroup (the dispatcher's), so that the end of
// the app can refuse new tasks, ask the running ones to stop and wait for
// them; the stop request reaches the task's own thread and the blocking
// thread it hands work to (task_stop_token).
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "platform/thread_pool.h"

namespace vellox {

class Runtime {
 public:
  explicit Runtime(size_t workers);

  // The runtime of the process, created on first use and never destroyed,
  // so that a job handed to it never finds it gone; shut_down_shared ends
  // its use.
  static Runtime& shared();
  // The end of the process, once the app is gone: the shared runtime's
  // workers and the blocking pool take no job any more, run what they
  // hold and are joined.
  static void shut_down_shared();

  // A task on a worker thread. Throws std::system_error when it cannot be
  // run (no thread, or the runtime shut down).
  void spawn(std::function<void()> task) { workers_.submit(std::move(task)); }
  void spawn_blocking(std::function<void()> job) { platform::blocking_pool().submit(std::move(job)); }
  bool on_blocking_thread() const { return platform::blocking_pool().on_pool_thread(); }
  bool on_worker_thread() const { return workers_.on_pool_thread(); }
  // Refuses new tasks, runs the queued ones and joins the workers.
  void shut_down() { workers_.shut_down(); }

 private:
  platform::ThreadPool workers_;
};

// The stop request of the task this thread works for, also on a blocking
// thread while it runs work the task handed over with run_blocking. A
// thread outside every task gets a token that is never stopped. Work that
// can end early checks it between steps it can stop at; a wait for the
// main thread or for the user gives up when it is stopped.
std::stop_token task_stop_token();

// The tasks one dispatcher started: counted while they run, so that the
// end of the app can wait for them, and asked to stop together. Copies
// share one group.
class TaskGroup {
 public:
  TaskGroup();

  // Runs task on the runtime's workers as one of the group, with the
  // group's stop request as its task_stop_token. False, and task not run,
  // once the group is closed; throws what Runtime::spawn throws.
  bool spawn(Runtime& runtime, std::function<void()> task);
  // From now on no task of the group starts, and the running ones are
  // asked to stop.
  void close();
  // No task of the group runs: each has ended and let go of what it held.
  bool idle() const;
  void wait_idle() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {

// Makes token the task_stop_token of this thread while alive.
class TaskStopScope {
 public:
  explicit TaskStopScope(std::stop_token token);
  ~TaskStopScope();
  TaskStopScope(const TaskStopScope&) = delete;
  TaskStopScope& operator=(const TaskStopScope&) = delete;

 private:
  std::stop_token outer_;
};

template <class R>
struct BlockingOutcome {
  using type = AppResult<R>;
};
template <class T>
struct BlockingOutcome<Result<T, AppError>> {
  using type = AppResult<T>;
};
template <>
struct BlockingOutcome<void> {
  using type = Result<void, AppError>;
};

// The answer when blocking work ends in an exception instead of a result:
// the IO error with the exception's text as detail.
AppError blocking_failure(std::exception_ptr e);

}  // namespace detail

// Runs fn on the blocking pool of the shared runtime and waits for it. The
// result is fn's AppResult as it stands, or fn's value wrapped in one; an
// exception escaping fn becomes the IO error with the exception's text as
// detail. Called on a blocking thread already, fn runs in place.
template <class F>
auto run_blocking(F&& fn) -> typename detail::BlockingOutcome<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::BlockingOutcome<R>::type;
  auto call = [&fn]() -> Out {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return Out();
      } else {
        return Out(fn());
      }
    } catch (...) {
      return err(detail::blocking_failure(std::current_exception()));
    }
  };

  Runtime& runtime = Runtime::shared();
  if (runtime.on_blocking_thread()) return call();

  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Out> out;
  };
  auto slot = std::make_shared<Slot>();
  // The caller waits below until the job is done, so the job may refer to
  // call (and through it to fn) by reference.
  runtime.spawn_blocking([slot, &call, stop = task_stop_token()] {
    Out result = [&] {
      detail::TaskStopScope scope(stop);
      return call();
    }();
    std::lock_guard lock(slot->mutex);
    slot->out.emplace(std::move(result));
    slot->cv.notify_one();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->out.has_value(); });
  return std::move(*slot->out);
}

}  // namespace vellox
