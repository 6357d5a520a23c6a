/*
 * Runs queued jobs, oldest first, on threads that submit starts and loop keeps waiting for more.
 * One mutex guards the queue, the thread list, the idle count and the stop flag, while the jobs
 * themselves run with it released. Shutdown sets the flag, wakes the waiters and joins them; a
 * thread leaves its loop only once the queue is empty.
 */
#include "platform/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace vellox::platform {

namespace {
thread_local const ThreadPool* current_pool = nullptr;
}

ThreadPool::ThreadPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max<std::size_t>(1, max_threads)) {}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock but joined without it, since the threads need the mutex to drain
    // the queue.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void ThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) throw std::system_error(std::make_error_code(std::errc::operation_canceled), name_ + " is shut down");
  queue_.push_back(std::move(job));
  // A notified thread counts as idle until it has the lock again, so the queue length is compared:
  // with one idle thread, a second waiting job starts another.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (...) {
      // With a thread already there the job still runs, only later.
      if (threads_.empty()) {
        // The lock is still held, so the last entry is the job just added.
        queue_.pop_back();
        throw;
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
}

bool ThreadPool::on_pool_thread() const { return current_pool == this; }

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::loop() {
  current_pool = this;
  // Linux refuses a longer name instead of cutting it.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (queue_.empty()) return;  // stopping, nothing left
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task ended with an exception: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task ended with an exception\n", name_.c_str());
    }
    job = nullptr;  // release what the job held before taking the lock again
    lock.lock();
  }
}

ThreadPool& blocking_pool() {
  static ThreadPool* pool = new ThreadPool("vellox-blocking", 64);
  return *pool;
}

}  // namespace vellox::platform
