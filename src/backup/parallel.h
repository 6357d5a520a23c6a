#pragma once
// Independent pieces of one long job (the entries of an archive, the files
// of a storage copy) on a few threads. Most of the time goes to the kernel
// and to inflating, which spread over threads; the answer stays what one
// thread working in order would give.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "result.h"

namespace vellox::backup {

// More threads gain little on one disk and would crowd the other work of
// the machine.
inline constexpr std::size_t kMaxItemThreads = 4;

// Threads for `count` items, at least `per_thread` items each (a thread
// costs more than a small item), up to kMaxItemThreads.
inline std::size_t item_threads(std::size_t count, std::size_t per_thread = 64) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(count / std::max<std::size_t>(per_thread, 1), 1, std::min(kMaxItemThreads, cores));
}

// Runs work(i) (a Result<void, E>) for every i below count on `threads`
// threads, the caller's among them. Once item k fails no item above k is
// started, but every item below k still runs: the error answered is that of
// the lowest failing item, exactly as a run in order would find it.
template <class E, class Work>
Result<void, E> for_each_item(std::size_t count, std::size_t threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> limit{count};
  std::mutex mutex;
  std::optional<std::pair<std::size_t, E>> failure;
  auto run = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= limit.load()) return;
      auto done = work(i);
      if (done) continue;
      std::lock_guard lock(mutex);
      if (!failure || i < failure->first) {
        failure.emplace(i, std::move(done).error());
        limit.store(i);
      }
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(threads, count);
  for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(run);
  run();
  for (auto& helper : helpers) helper.join();
  if (failure) return err(std::move(failure->second));
  return {};
}

}  // namespace vellox::backup
