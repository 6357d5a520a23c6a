#pragma once
// The asynchronous runtime of the commands: worker threads that run the
// tasks of asynchronous commands, and the process's pool for blocking file
// work (platform/thread_pool.h) that a task hands off with run_blocking and
// waits for. Both pools start their threads on demand.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "error.h"
#include "platform/thread_pool.h"

namespace vellox {

class Runtime {
 public:
  explicit Runtime(size_t workers);

  // The runtime of the process, created on first use and never torn down:
  // detached tasks may still run while the process ends.
  static Runtime& shared();

  // A detached task on a worker thread; nobody waits for it.
  void spawn(std::function<void()> task) { workers_.submit(std::move(task)); }
  void spawn_blocking(std::function<void()> job) { platform::blocking_pool().submit(std::move(job)); }
  bool on_blocking_thread() const { return platform::blocking_pool().on_pool_thread(); }
  bool on_worker_thread() const { return workers_.on_pool_thread(); }

 private:
  platform::ThreadPool workers_;
};

namespace detail {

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
  runtime.spawn_blocking([slot, &call] {
    Out result = call();
    std::lock_guard lock(slot->mutex);
    slot->out.emplace(std::move(result));
    slot->cv.notify_one();
  });
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->out.has_value(); });
  return std::move(*slot->out);
}

}  // namespace vellox
