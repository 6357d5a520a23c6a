#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/path_guard.h"
#include "watcher/self_writes.h"

namespace vellox::watcher {
namespace {

using namespace std::chrono_literals;

// A registry on a clock that only moves when the test says so.
class SelfWrites : public ::testing::Test {
 protected:
  static constexpr MonotonicInstant kT0{1000s};
  MonotonicInstant now_ = kT0;
  SelfWriteRegistry registry_{[this] { return now_; }};
};

TEST_F(SelfWrites, WindowRunsFromStartToOneSecondAfterEnd) {
  auto guard = registry_.begin({"a/m.md"});
  now_ = kT0 + 5s;
  guard.end();
  const MonotonicInstant end = kT0 + 5s;
  struct Case {
    const char* name;
    MonotonicInstant t;
    bool own;
  };
  const Case cases[] = {
      {"just before the start", kT0 - 1ns, false},
      {"exactly at the start", kT0, true},
      {"while the guard was alive", kT0 + 2s, true},
      {"exactly at the end", end, true},
      {"exactly one second after the end", end + 1s, true},
      {"just after that second", end + 1s + 1ns, false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_.is_self_write("a/m.md", c.t), c.own) << c.name;
}

TEST_F(SelfWrites, OpenGuardCoversEverythingAfterItsStart) {
  auto guard = registry_.begin({"a/m.md"});
  EXPECT_TRUE(registry_.is_self_write("a/m.md", kT0 + 24h));
  EXPECT_FALSE(registry_.is_self_write("a/m.md", kT0 - 1ns));
}

TEST_F(SelfWrites, WhichPathsAKeyCovers) {
  auto guard = registry_.begin({"/a/b/", "x\\y"});
  struct Case {
    const char* path;
    bool own;
  };
  const Case cases[] = {
      {"a/b", true},    {"a/b/c/d.md", true}, {"/a/b/", true},
      {"a/bc.md", false}, {"a", false},       {"a/c.md", false},
      // Linux names differ by case, and "\" is part of a name: another
      // file's change is not ours.
      {"A/B", false},   {"A/b/c.md", false},  {"a\\b", false}, {"a\\b/c.md", false},
      {"x\\y", true},   {"x\\y/m.md", true},  {"x/y", false},  {"x/y/m.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_.is_self_write(c.path, kT0 + 1s), c.own) << c.path;
}

TEST_F(SelfWrites, EmptyKeyCoversTheWholeStorage) {
  {
    auto guard = registry_.begin({""});
    now_ = kT0 + 3s;
  }  // released: ends the guard
  EXPECT_TRUE(registry_.is_self_write("x/y/z.md", kT0 + 4s));
  EXPECT_TRUE(registry_.is_self_write(".assets/p.png", kT0));
  EXPECT_FALSE(registry_.is_self_write("x/y/z.md", kT0 + 4s + 1ns));
}

TEST_F(SelfWrites, LateRegistrationCoversFromTheGuardsStart) {
  auto guard = registry_.begin();
  EXPECT_FALSE(registry_.is_self_write("new.md", kT0 + 1s));
  now_ = kT0 + 10s;
  register_self_write_path(guard, "new.md");
  EXPECT_TRUE(registry_.is_self_write("new.md", kT0 + 1s));
  EXPECT_FALSE(registry_.is_self_write("new.md", kT0 - 1ns));
}

TEST_F(SelfWrites, GuardsAreIndependent) {
  auto first = registry_.begin({"m.md"});
  auto second = registry_.begin({"m.md"});
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  now_ = kT0 + 1s;
  end_self_write(first);
  EXPECT_TRUE(registry_.is_self_write("m.md", kT0 + 1h));  // the second is still open
  now_ = kT0 + 2s;
  end_self_write(second);
  EXPECT_FALSE(registry_.is_self_write("m.md", kT0 + 1h));
}

TEST_F(SelfWrites, ClosedEntriesArePurgedByTheNextAnnouncementLongAfterTheirWindow) {
  {
    auto old_guard = registry_.begin({"old.md"});
    now_ = kT0 + 1s;
  }
  // The watcher asks about a change seen inside the window only once its
  // batch is complete, seconds later: an announcement meanwhile must not
  // have dropped the entry that makes it the app's own.
  now_ = kT0 + 5s;
  auto a = registry_.begin({"a.md"});
  ASSERT_EQ(registry_.entries().size(), 2u);
  EXPECT_TRUE(registry_.is_self_write("old.md", kT0 + 1s + 500ms));
  // Well past any batch, it goes; open entries stay.
  now_ = kT0 + 1s + kSelfWriteKeep + 1ns;
  auto b = registry_.begin({"b.md"});
  auto entries = registry_.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "a.md");
  EXPECT_EQ(entries[1].key, "b.md");
  EXPECT_FALSE(entries[0].end.has_value());
}

TEST_F(SelfWrites, EndingIsOnceAndMovesCarryTheGuard) {
  auto guard = registry_.begin({"m.md"});
  now_ = kT0 + 1s;
  SelfWriteGuard moved = std::move(guard);
  now_ = kT0 + 2s;
  moved.end();
  now_ = kT0 + 30s;
  moved.end();  // a second end does not stretch the window
  ASSERT_EQ(registry_.entries().size(), 1u);
  EXPECT_EQ(registry_.entries()[0].end, kT0 + 2s);

  // A path added after the end closes with the guard instead of staying open.
  moved.register_path("late.md");
  EXPECT_FALSE(registry_.is_self_write("late.md", kT0 + 1h));
  EXPECT_TRUE(registry_.is_self_write("late.md", kT0 + 3s));
}

// What a file looks like at one moment, for the record of an own write.
platform::FileIdentity file_state(std::uint64_t inode, std::uint64_t size) {
  platform::FileIdentity id;
  id.device = 1;
  id.inode = inode;
  id.size = size;
  id.modified_ns = static_cast<std::int64_t>(inode * 1000 + size);
  id.changed_ns = id.modified_ns;
  return id;
}

TEST_F(SelfWrites, ARecordedWriteIsOwnOnlyWhileItsFileIsStillThere) {
  const auto saved = file_state(7, 100);
  auto guard = registry_.begin({"m.md"});
  guard.record_left("m.md", saved);
  now_ = kT0 + 1s;
  guard.end();
  struct Case {
    const char* name;
    std::optional<platform::FileIdentity> now;
    bool own;
  };
  const Case cases[] = {
      {"the file the save left", saved, true},
      {"edited in place by another program (same inode, new size)", file_state(7, 120), false},
      {"replaced by another program", file_state(8, 100), false},
      {"renamed away or deleted by another program", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Inside the window, which alone would have made every one of them ours.
    EXPECT_EQ(registry_.is_self_write("m.md", kT0 + 1500ms, [&] { return c.now; }), c.own) << c.name;
    // A notification that reached the watcher late, after the window: the
    // file decides alone.
    EXPECT_EQ(registry_.is_self_write("m.md", kT0 + 30s, [&] { return c.now; }), c.own) << c.name;
  }
  // Without a look at the disk, the window decides alone.
  EXPECT_TRUE(registry_.is_self_write("m.md", kT0 + 1500ms));
  EXPECT_FALSE(registry_.is_self_write("m.md", kT0 + 30s));
  // Nothing before the write began is its doing.
  EXPECT_FALSE(registry_.is_self_write("m.md", kT0 - 1s, [&] { return std::optional(saved); }));
}

TEST_F(SelfWrites, TheNewestRecordDecidesAndALaterUnrecordedWriteDefersToTheWindow) {
  const auto first = file_state(1, 10);
  const auto second = file_state(2, 20);
  auto a = registry_.begin({"m.md"});
  a.record_left("m.md", first);
  now_ = kT0 + 100ms;
  a.end();
  auto b = registry_.begin({"m.md"});
  b.record_left("m.md", second);
  now_ = kT0 + 200ms;
  b.end();
  // The first save's notification, looked at after the second save: the
  // file is the second save's, so both are ours.
  EXPECT_TRUE(registry_.is_self_write("m.md", kT0 + 50ms, [&] { return std::optional(second); }));
  EXPECT_FALSE(registry_.is_self_write("m.md", kT0 + 50ms, [&] { return std::optional(first); }));
  // A folder guard covering the memo, begun later and recording nothing
  // (a move of the folder): the app may have changed the path since.
  auto c = registry_.begin({""});
  now_ = kT0 + 300ms;
  c.end();
  EXPECT_TRUE(registry_.is_self_write("m.md", kT0 + 50ms, [] { return std::optional<platform::FileIdentity>(); }));
  // A record for a path the guard never announced announces it.
  auto d = registry_.begin();
  d.record_left("new.md", std::nullopt);
  EXPECT_TRUE(registry_.is_self_write("new.md", kT0 + 300ms, [] { return std::optional<platform::FileIdentity>(); }));
  EXPECT_FALSE(registry_.is_self_write("new.md", kT0 + 300ms, [&] { return std::optional(first); }));
}

TEST(SelfWriteKeys, Normalization) {
  EXPECT_EQ(normalize_self_write_key("/폴더/메모.md/"), "폴더/메모.md");
  EXPECT_EQ(normalize_self_write_key("\\폴더\\메모.md/"), "\\폴더\\메모.md");
  EXPECT_EQ(normalize_self_write_key("//"), "");
  EXPECT_EQ(normalize_self_write_key("A/B"), "A/B");
  EXPECT_EQ(storage::trim_slashes("//a/b//"), "a/b");
  EXPECT_EQ(storage::trim_slashes("a"), "a");
}

TEST(ProcessRegistry, GuardOnTheMonotonicClock) {
  const std::string path = "process-registry-test/m.md";
  const MonotonicInstant before = monotonic_now();
  {
    auto guard = begin_self_write({path});
    EXPECT_TRUE(is_self_write(path, monotonic_now()));
    EXPECT_GE(guard.start(), before);
  }
  // Only the order of instants is asserted, never a duration.
  EXPECT_FALSE(is_self_write(path, before - 1ns));
  EXPECT_FALSE(is_self_write("process-registry-test/other.md", monotonic_now()));
}

TEST(ProcessRegistry, ConcurrentUseKeepsEveryAnnouncement) {
  SelfWriteRegistry registry;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)registry.is_self_write("t/x.md", monotonic_now());
  });
  std::vector<std::thread> writers;
  std::vector<SelfWriteGuard> kept[4];
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) kept[w].push_back(registry.begin({"t/" + std::to_string(w)}));
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(registry.entries().size(), 800u);
  std::vector<std::uint64_t> ids;
  for (auto& list : kept)
    for (auto& g : list) ids.push_back(g.id());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace vellox::watcher
