#pragma once
// Threads that wait for jobs: started on demand up to a limit, kept for the
// next job. The process has one pool for blocking file work, shared by the
// commands' tasks and by the tree scan's helpers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellox::platform {

class ThreadPool {
 public:
  // name: the thread name (at most 15 bytes show); max_threads: the most
  // threads the pool ever starts; jobs beyond that wait in order.
  ThreadPool(std::string name, std::size_t max_threads);
  // Runs what is queued, then joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues job. Throws std::system_error when no thread can be started and
  // none exists to run it, and once the pool is shut down.
  void submit(std::function<void()> job);
  // The end of the pool's use: no job is taken from now on, the queued ones
  // still run, and every thread is joined before this returns. Not from a
  // thread of the pool itself.
  void shut_down();
  bool on_pool_thread() const;
  std::size_t thread_count() const;

 private:
  void loop();

  const std::string name_;
  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pool for blocking file work, created on first use and never
// destroyed, so that a job handed to it never finds it gone; the process
// shuts it down (shut_down) before it ends.
ThreadPool& blocking_pool();

}  // namespace vellox::platform
