// The folder watch on real inotify, in temporary folders.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/root_folder.h"
#include "platform/watch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vellox::platform {
namespace {

namespace fs = std::filesystem;
using vellox::testing::TempDir;
using vellox::testing::write_bytes;
using namespace std::chrono_literals;

// How long a test waits for something that must come; nothing here is timed.
constexpr auto kPatience = 10s;

// Overflow and error are described without a path; a change leaves the switch and gets its action
// and path below.
std::string describe(const WatchEvent& e) {
  switch (e.kind) {
    case WatchEvent::Kind::Overflow: return "overflow";
    case WatchEvent::Kind::Error: return "error";
    case WatchEvent::Kind::Change: break;
  }
  // Indexed by the action's numeric value, so the order of these names must follow the order of
  // the enumerators.
  static const char* names[] = {"added", "removed", "modified", "renamed-old", "renamed-new"};
  return std::string(names[static_cast<int>(e.action)]) + " " + e.path;
}

// Collects what the watch sends; the test waits for what it expects.
class Collector {
 public:
  // The sink keeps a bare pointer to this collector, so the collector must outlive the watch that
  // holds the sink. The lock is needed because events arrive while the test reads or waits.
  WatchSink sink() {
    return [this](WatchEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      cv_.notify_all();
      // The event is stored before the answer is given, so a refused event can still be waited
      // for.
      return accepting_;
    };
  }
  // Waits until an event described as `what` arrived; true when it did.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so an event that has already come counts at
    // once. The search covers everything since the start or the last clear(), so an older event
    // with the same description also satisfies it.
    return cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : events_)
        if (describe(e) == what) return true;
      return false;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(describe(e));
    return out;
  }
  std::vector<WatchEvent> raw() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  void refuse() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
  }
  // Looks only at what has arrived so far and doesn't wait. A check that something did not come
  // therefore needs a later event awaited first, usually through settle().
  bool contains(const std::string& what) {
    auto list = all();
    return std::find(list.begin(), list.end(), what) != list.end();
  }
  // Position of the first event described as `what`, or -1.
  int index_of(const std::string& what) {
    // Works on a copy taken under the lock. Events are only appended until clear(), so a position
    // found here stays valid in lists taken later.
    auto list = all();
    auto it = std::find(list.begin(), list.end(), what);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  bool accepting_ = true;
};

class WatchDirectoryTest : public ::testing::Test {
 protected:
  // Returns void because a failing ASSERT returns from the function it stands in. Calling it again
  // replaces the watch held before.
  void start(WatchOptions options = {}) {
    auto started = watch_directory(root(), collector.sink(), std::move(options));
    ASSERT_TRUE(started) << started.error().display();
    watch = std::move(started).value();
  }
  fs::path root() const { return dir.path() / "store"; }
  fs::path at(const std::string& rel) const { return root() / rel; }
  // Something that must come after whatever the test did before it.
  void settle(const std::string& name = "zz-marker") {
    // When the marker's addition has arrived, the watch has got past the changes made before it in
    // the root. The name must be new within a test: an earlier marker of the same name would end
    // the wait at once.
    write_bytes(at(name), "x");
    ASSERT_TRUE(collector.wait_for("added " + name)) << ::testing::PrintToString(collector.all());
  }

  void SetUp() override { fs::create_directories(root()); }

  // Members are destroyed in reverse order: the watch goes first, then the collector its sink
  // points to, then the folder on disk.
  TempDir dir;
  Collector collector;
  std::unique_ptr<DirectoryWatch> watch;
};

TEST_F(WatchDirectoryTest, ReportsFileChangesWithTheirPathsInOrder) {
  fs::create_directories(at("notes"));
  start();
  write_bytes(at("notes/a.md"), "one");
  ASSERT_TRUE(collector.wait_for("added notes/a.md"));
  // Both events are awaited before the rename, so that they are told under the old name.
  ASSERT_TRUE(collector.wait_for("modified notes/a.md"));
  fs::rename(at("notes/a.md"), at("notes/b.md"));
  ASSERT_TRUE(collector.wait_for("renamed-new notes/b.md"));
  fs::remove(at("notes/b.md"));
  ASSERT_TRUE(collector.wait_for("removed notes/b.md"));

  auto list = collector.all();
  const int old_half = collector.index_of("renamed-old notes/a.md");
  ASSERT_GE(old_half, 0) << ::testing::PrintToString(list);
  EXPECT_EQ(list[old_half + 1], "renamed-new notes/b.md") << "the halves of a rename come together";
  EXPECT_LT(collector.index_of("added notes/a.md"), old_half);
  EXPECT_GT(collector.index_of("removed notes/b.md"), old_half);

  // Every event of one read carries the time of that read.
  auto raw = collector.raw();
  // The two halves sit side by side, so one read is expected to have brought both.
  EXPECT_EQ(raw[old_half].time, raw[old_half + 1].time);
}

TEST_F(WatchDirectoryTest, TouchingAFileCountsAsAModification) {
  write_bytes(at("a.md"), "one");
  start();
  // A null time argument sets the file's times to now without writing any content, so only the
  // attributes change.
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.md").c_str(), nullptr, 0), 0);
  EXPECT_TRUE(collector.wait_for("modified a.md"));
}

TEST_F(WatchDirectoryTest, FoldersCreatedLaterAreWatchedAndWhatWasMadeBeforeTheirWatchIsReported) {
  start();
  // Made in one go: the inner folders and the file may exist before the
  // watch of their parent does.
  fs::create_directories(at("a/b/c"));
  write_bytes(at("a/b/c/x.md"), "x");
  ASSERT_TRUE(collector.wait_for("added a"));
  EXPECT_TRUE(collector.wait_for("added a/b"));
  EXPECT_TRUE(collector.wait_for("added a/b/c"));
  EXPECT_TRUE(collector.wait_for("added a/b/c/x.md"));

  // The wait for x.md shows that c has been looked into, so this file tests the watch that c now
  // has.
  write_bytes(at("a/b/c/y.md"), "y");
  EXPECT_TRUE(collector.wait_for("added a/b/c/y.md"));
  // The root, a, a/b and a/b/c.
  EXPECT_EQ(watch->watched_folders(), 4u);
}

TEST_F(WatchDirectoryTest, AFolderMovedInIsReportedAloneAndWatchedFromThen) {
  fs::create_directories(dir.path() / "outside/in/deep");
  write_bytes(dir.path() / "outside/in/deep/old.md", "old");
  start();
  fs::rename(dir.path() / "outside/in", at("in"));
  ASSERT_TRUE(collector.wait_for("added in"));
  // Written two levels down, so its event shows that the inner folder got a watch although only
  // the top folder was reported.
  write_bytes(at("in/deep/new.md"), "new");
  ASSERT_TRUE(collector.wait_for("added in/deep/new.md"));
  EXPECT_FALSE(collector.contains("added in/deep/old.md")) << "the contents came with the folder";
  EXPECT_FALSE(collector.contains("added in/deep"));
}

TEST_F(WatchDirectoryTest, AFolderMovedOutIsARemovalAndItsWatchesEnd) {
  fs::create_directories(at("out/deep"));
  start();
  // The root, out and out/deep; after the move only the root's watch may remain.
  EXPECT_EQ(watch->watched_folders(), 3u);
  fs::rename(at("out"), dir.path() / "gone");
  ASSERT_TRUE(collector.wait_for("removed out"));
  EXPECT_FALSE(collector.contains("renamed-old out"));
  EXPECT_EQ(watch->watched_folders(), 1u);

  // An inotify watch belongs to the folder itself and not to its path. If it were left in place,
  // this write would still be reported, under a path that no longer exists.
  write_bytes(dir.path() / "gone/deep/later.md", "x");
  settle();
  for (const auto& e : collector.all()) EXPECT_EQ(e.find("later"), std::string::npos) << e;
}

TEST_F(WatchDirectoryTest, AFileMovedOutOrInIsARemovalOrAnAddition) {
  write_bytes(at("leaving.md"), "x");
  write_bytes(dir.path() / "arriving.md", "x");
  start();
  // Each of these renames crosses the edge of the watched tree, so only one half of each is seen.
  // The two halves belong to different renames and must not be joined into a rename of leaving.md
  // to arrived.md.
  fs::rename(at("leaving.md"), dir.path() / "left.md");
  fs::rename(dir.path() / "arriving.md", at("arrived.md"));
  ASSERT_TRUE(collector.wait_for("removed leaving.md"));
  ASSERT_TRUE(collector.wait_for("added arrived.md"));
  EXPECT_LT(collector.index_of("removed leaving.md"), collector.index_of("added arrived.md"))
      << "the removal waits for its pair but keeps its place";
}

TEST_F(WatchDirectoryTest, ARenamedFolderKeepsItsWatchesUnderTheNewPath) {
  fs::create_directories(at("a/inner"));
  start();
  fs::rename(at("a"), at("b"));
  ASSERT_TRUE(collector.wait_for("renamed-new b"));
  // The event must carry b/inner, which shows that the paths of the folders below were changed
  // along with the renamed one.
  write_bytes(at("b/inner/x.md"), "x");
  ASSERT_TRUE(collector.wait_for("added b/inner/x.md"));
  EXPECT_EQ(watch->watched_folders(), 3u);
}

// Another program swaps two folders in one step (renameat2 with
// RENAME_EXCHANGE): every watch follows its folder to the other name.
TEST_F(WatchDirectoryTest, ExchangedFoldersKeepTheirWatchesUnderTheirNewNames) {
  fs::create_directories(at("a/inner"));
  fs::create_directories(at("b/inner"));
  fs::create_directories(at("b/only"));
  start();
  ASSERT_EQ(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  // An exchange is told as two renames, a to b and then b to a, so the new name a is the last half
  // to arrive.
  ASSERT_TRUE(collector.wait_for("renamed-new a"));
  // a/only was b/only before the exchange. The three files show that the inner folders followed
  // their parents in both directions.
  for (const char* rel : {"a/inner/x.md", "a/only/y.md", "b/inner/z.md"}) {
    write_bytes(at(rel), "x");
    EXPECT_TRUE(collector.wait_for(std::string("added ") + rel)) << ::testing::PrintToString(collector.all());
  }
  // The root, a, a/inner, a/only, b and b/inner.
  EXPECT_EQ(watch->watched_folders(), 6u);

  // Later renames and removals find every watch under its present name.
  fs::rename(at("b"), at("c"));
  ASSERT_TRUE(collector.wait_for("renamed-new c"));
  // This takes away three of the six watches. If a watch were still filed under its former name,
  // the wrong ones would go and the writes to c below would not be reported.
  fs::remove_all(at("a"));
  settle();
  for (const char* rel : {"c/direct.md", "c/inner/later.md"}) {
    write_bytes(at(rel), "x");
    EXPECT_TRUE(collector.wait_for(std::string("added ") + rel)) << ::testing::PrintToString(collector.all());
  }
  EXPECT_EQ(watch->watched_folders(), 3u);  // the root, c, c/inner
}

// A storage's watch opens its root folder again for each pass. Two folders
// exchanged, and the root moved away before the watch reads of it: the
// pass that follows the exchange finds the root gone and ends the watch,
// which hands on everything it held, and the exchange being followed must
// not read what that let go of.
TEST_F(WatchDirectoryTest, AnExchangeReadAfterTheRootWentEndsTheWatchWithAnError) {
  fs::create_directories(at("a/inner"));
  fs::create_directories(at("b"));
  auto folder = RootFolder::open(root());
  ASSERT_TRUE(folder) << folder.error().display();
  auto started = watch_root_folder(std::move(folder).value(), collector.sink());
  ASSERT_TRUE(started) << started.error().display();
  watch = std::move(started).value();

  // Paused so that both the exchange and the move of the root have happened before the watch reads
  // about either.
  watch->pause_for_tests();
  ASSERT_EQ(::renameat2(AT_FDCWD, at("a").c_str(), AT_FDCWD, at("b").c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
  fs::rename(root(), dir.path() / "moved away");
  watch->resume_for_tests();

  ASSERT_TRUE(collector.wait_for("error")) << ::testing::PrintToString(collector.all());
  // The error is sent before the watch has fully ended, so the end is polled for and not tested at
  // once.
  EXPECT_TRUE(vellox::testing::wait_for([&] { return !watch->running(); }));
}

TEST_F(WatchDirectoryTest, AFolderMovedInUnderTheNameOfOneJustMovedOutIsWatched) {
  fs::create_directories(at("a/inner"));
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "b/inner");
  start();
  // The same path stands for two different folders in quick succession: the watches of the first
  // must end, and those of the second must be set under the very same names.
  fs::rename(at("a"), outside / "a-away");
  fs::rename(outside / "b", at("a"));
  ASSERT_TRUE(collector.wait_for("removed a"));
  write_bytes(at("a/inner/x.md"), "x");
  EXPECT_TRUE(collector.wait_for("added a/inner/x.md")) << ::testing::PrintToString(collector.all());
  // Written into the folder that left, under a name of its own, so that an event for it can't be
  // mistaken for the one expected from the new folder.
  write_bytes(outside / "a-away/inner/y.md", "y");
  settle();
  EXPECT_FALSE(collector.contains("added a/inner/y.md")) << "the folder that left is no longer watched";
  EXPECT_EQ(watch->watched_folders(), 3u);  // the root, a, a/inner
}

TEST_F(WatchDirectoryTest, FoldersTheCallerLeavesOutAreNotWatched) {
  fs::create_directories(at(".trash/bundle"));
  fs::create_directories(at("notes/.hidden"));
  WatchOptions options;
  // Gets paths relative to the root, without a leading slash. ".trash" has no slash and is
  // watched; "notes/.hidden" has a dot name below the root and is not; ".trash/bundle" is left out
  // by its prefix.
  options.watch_folder = [](std::string_view rel) {
    // Dot folders only directly in the root.
    const auto slash = rel.rfind('/');
    const auto name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    return !(name.starts_with(".") && slash != std::string_view::npos) && !rel.starts_with(".trash/");
  };
  start(options);
  EXPECT_EQ(watch->watched_folders(), 3u);  // the root, .trash, notes
  write_bytes(at("notes/.hidden/x.md"), "x");
  write_bytes(at(".trash/bundle/x.md"), "x");
  write_bytes(at(".trash/y"), "x");
  // The folder .trash is itself watched, so what lies directly in it is reported while its
  // subfolders stay silent.
  ASSERT_TRUE(collector.wait_for("added .trash/y"));
  settle();
  EXPECT_FALSE(collector.contains("added notes/.hidden/x.md"));
  EXPECT_FALSE(collector.contains("added .trash/bundle/x.md"));

  // Renamed into sight, a folder is watched; renamed out of sight, not.
  fs::rename(at("notes/.hidden"), at("notes/shown"));
  ASSERT_TRUE(collector.wait_for("renamed-new notes/shown"));
  write_bytes(at("notes/shown/z.md"), "z");
  ASSERT_TRUE(collector.wait_for("added notes/shown/z.md"));
  fs::rename(at("notes/shown"), at("notes/.again"));
  ASSERT_TRUE(collector.wait_for("renamed-new notes/.again"));
  // The root, .trash and notes again: the watch gained under the name "shown" was given up when
  // the folder took a dot name.
  EXPECT_EQ(watch->watched_folders(), 3u);
}

TEST_F(WatchDirectoryTest, LostNotificationsGiveOneOverflowAndTheWatchesMatchTheDisk) {
  fs::create_directories(at("kept"));
  fs::create_directories(at("dropped"));
  start();
  // While the watch is paused, the changes below stay unread, so the simulated overflow can stand
  // for their loss.
  watch->pause_for_tests();
  fs::create_directories(at("made/inner"));
  fs::remove_all(at("dropped"));
  write_bytes(at("kept/lost.md"), "x");
  watch->simulate_overflow();
  ASSERT_TRUE(collector.wait_for("overflow"));
  settle();
  EXPECT_FALSE(collector.contains("added kept/lost.md")) << "the notifications were dropped";
  // No single change told of these folders, so the count can only be right if the disk was looked
  // at again: "dropped" lost its watch, and "made" and its inner folder gained theirs.
  EXPECT_EQ(watch->watched_folders(), 4u);  // the root, kept, made, made/inner

  write_bytes(at("made/inner/seen.md"), "x");
  EXPECT_TRUE(collector.wait_for("added made/inner/seen.md"));
}

TEST_F(WatchDirectoryTest, TheRootRemovedOrMovedEndsTheWatchWithAnError) {
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "moved");
    // Without this, the error of the first round would satisfy the wait in the second. The root
    // also has to be made again, since the first round removed it.
    collector.clear();
    fs::create_directories(root() / "sub");
    start();
    if (remove) {
      fs::remove_all(root());
    } else {
      fs::rename(root(), dir.path() / "moved");
    }
    ASSERT_TRUE(collector.wait_for("error"));
    // Nothing may follow the error, so a receiver can take it as the end of the events.
    EXPECT_EQ(collector.all().back(), "error");
    // Stopping a watch that has already ended by itself must work too.
    watch->stop();
    EXPECT_FALSE(watch->running());
    fs::remove_all(dir.path() / "moved");
  }
}

TEST_F(WatchDirectoryTest, StartingFailsForAFolderThatCannotBeWatched) {
  auto missing = watch_directory(dir.path() / "missing", collector.sink());
  ASSERT_FALSE(missing);
  // The two failures stay distinguishable for the caller: a missing folder is "not found", while a
  // plain file gives the system's ENOTDIR.
  EXPECT_TRUE(missing.error().is_not_found());
  write_bytes(dir.path() / "file", "x");
  auto file = watch_directory(dir.path() / "file", collector.sink());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_code(), ENOTDIR);
}

TEST_F(WatchDirectoryTest, TheWatchLimitIsToldOnceAndTheRestIsStillWatched) {
  for (const char* name : {"a", "b", "c", "d"}) fs::create_directories(at(name));
  WatchOptions options;
  // The root counts too, so 3 leaves room for two of the four folders.
  options.watch_limit_for_tests = 3;
  ::testing::internal::CaptureStderr();
  start(options);
  // Made after the limit was reached, this folder gives a second occasion for the message, which
  // must not be repeated. Its own addition is still reported, because the root has a watch.
  fs::create_directories(at("e"));
  ASSERT_TRUE(collector.wait_for("added e"));
  // Lets the watch finish with the new folder before the captured output is read.
  settle();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(watch->watched_folders(), 3u);
  const auto first = said.find("max_user_watches");
  ASSERT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("max_user_watches", first + 1), std::string::npos) << "told once: " << said;
  // Two of the four folders got a watch before the limit, and they report.
  for (const char* name : {"a", "b", "c", "d"}) write_bytes(at(std::string(name) + "/x.md"), "x");
  // Needs a name of its own, because the first marker is still among the collected events and
  // would end the wait at once.
  settle("zz-second-marker");
  int reported = 0;
  // Each hit adds one. Only the number is checked, since the test doesn't fix which two folders
  // get the watches.
  for (const char* name : {"a", "b", "c", "d"}) reported += collector.contains("added " + std::string(name) + "/x.md");
  EXPECT_EQ(reported, 2);
}

TEST_F(WatchDirectoryTest, StoppingEndsTheThreadAndReleasesTheSink) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> held = alive;
  // The pointer is moved into the sink, which leaves the sink as its only owner. The weak pointer
  // therefore expires exactly when the last copy of the sink is destroyed.
  auto started = watch_directory(root(), [owned = std::move(alive)](WatchEvent) { return true; });
  ASSERT_TRUE(started);
  auto w = std::move(started).value();
  EXPECT_TRUE(w->running());
  EXPECT_FALSE(held.expired());
  w->stop();
  EXPECT_FALSE(w->running());
  // Checked while the watch object still exists, so it is stop() that must let go of the sink, not
  // the destructor.
  EXPECT_TRUE(held.expired());
  w->stop();  // a second stop does nothing
}

TEST_F(WatchDirectoryTest, ASinkThatRefusesEndsTheWatch) {
  start();
  collector.refuse();
  write_bytes(at("a.md"), "x");
  ASSERT_TRUE(collector.wait_for("added a.md"));
  // The refusal is known only after the sink has returned, so the watch may still run when the
  // event is seen. The loop allows 1000 steps of 10 ms, ten seconds in all.
  for (int i = 0; i < 1000 && watch->running(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(watch->running());
}

}  // namespace
}  // namespace vellox::platform
