// Work over numbered items on a few threads: each item runs once, and a
// failure answers what a run in order would have found first.
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/parallel.h"

namespace vellox::backup {
namespace {

TEST(ItemThreads, EveryItemRunsExactlyOnce) {
  for (std::size_t count : {0u, 1u, 3u, 1000u}) {
    std::vector<std::atomic<int>> runs(count);
    auto done = for_each_item<std::string>(count, 4, [&](std::size_t i) -> Result<void, std::string> {
      runs[i].fetch_add(1);
      return {};
    });
    EXPECT_TRUE(done.ok());
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i << " of " << count;
  }
}

TEST(ItemThreads, TheLowestFailingItemIsAnsweredAndEveryItemBelowItRan) {
  // Failures spread over the range, the lowest late enough that other
  // threads have met higher ones first.
  const std::set<std::size_t> failing = {997, 412, 650, 413, 999};
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> runs(1000);
    auto done = for_each_item<std::size_t>(1000, 4, [&](std::size_t i) -> Result<void, std::size_t> {
      runs[i].fetch_add(1);
      if (failing.count(i)) return err(i);
      return {};
    });
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), 412u);
    for (std::size_t i = 0; i <= 412; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
  }
}

TEST(ItemThreads, SmallJobsStayOnOneThread) {
  EXPECT_EQ(item_threads(0), 1u);
  EXPECT_EQ(item_threads(63), 1u);
  EXPECT_LE(item_threads(100000), kMaxItemThreads);
  EXPECT_GE(item_threads(100000), 1u);
  EXPECT_EQ(item_threads(7, 4), 1u);
}

}  // namespace
}  // namespace vellox::backup
