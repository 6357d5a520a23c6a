// The own-write scope: what the file layer's mutating functions change below
// the storage while a scope is open is registered, storage-relative, in the
// own-write registry; nothing else is (another program's writes, other
// folders, writes while no scope is open).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/changes.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"
#include "watcher/own_writes.h"

namespace vellox::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OwnWrites : public ::testing::Test {
 protected:
  OwnWrites() {
    listen_for_own_writes();
    fs::create_directories(root / "a");
    fs::create_directories(outside);
    folder = platform::RootFolder::open(root).value();
  }

  // The keys the registry holds, and whether each one's guard has ended.
  std::set<std::string> keys() const {
    std::set<std::string> out;
    for (const auto& e : registry.entries()) out.insert(e.key);
    return out;
  }

  testing::TempDir temp;
  fs::path root = temp.path() / "store";
  fs::path outside = temp.path() / "elsewhere";
  // The storage's root folder, which the file calls below it work beneath.
  std::shared_ptr<const platform::RootFolder> folder;
  MonotonicInstant now_{1000s};
  SelfWriteRegistry registry{[this] { return now_; }};
};

TEST_F(OwnWrites, EveryKindOfChangeBelowTheRootIsRegisteredStorageRelative) {
  ASSERT_TRUE(platform::write_new_file(*folder, root / "a/m.md", "x").ok());
  ASSERT_TRUE(platform::write_new_file(*folder, root / "gone.md", "x").ok());
  {
    OwnWriteScope scope(root, registry);
    ASSERT_TRUE(platform::write_new_file(*folder, root / "a/new.md", "n").ok());
    ASSERT_TRUE(platform::move_no_replace(*folder, root / "a/m.md", root / "a/moved.md").ok());
    ASSERT_TRUE(platform::create_dirs(*folder, root / "x/y").ok());
    ASSERT_TRUE(platform::remove_file(*folder, root / "gone.md").ok());
    ASSERT_TRUE(platform::write_new_file(*folder, root / "a/t.tmp", "t").ok());
    ASSERT_TRUE(platform::replace_file(*folder, root / "a/t.tmp", root / "a/new.md").ok());
    // Nothing leaves the storage's own tree into the keys.
    ASSERT_TRUE(platform::write_new_file(platform::outside, outside / "o.md", "o").ok());
  }
  EXPECT_EQ(keys(), (std::set<std::string>{"a/new.md", "a/m.md", "a/moved.md", "x", "x/y", "gone.md", "a/t.tmp"}));
  for (const auto& e : registry.entries()) EXPECT_TRUE(e.end.has_value()) << e.key;

  // The window: a change on a registered path until one second after the
  // scope closed is the app's own; any other path is not.
  EXPECT_TRUE(registry.is_self_write("a/moved.md", now_ + 1s));
  EXPECT_FALSE(registry.is_self_write("a/moved.md", now_ + 2s));
  EXPECT_FALSE(registry.is_self_write("a/other.md", now_));
}

TEST_F(OwnWrites, AnotherProgramsWritesAndWritesOutsideAScopeAreNotRegistered) {
  ASSERT_TRUE(platform::write_new_file(*folder, root / "before.md", "b").ok());
  {
    OwnWriteScope scope(root, registry);
    // Written past the file layer, as another program writes.
    platform::UniqueFd fd(::open((root / "theirs.md").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
  }
  ASSERT_TRUE(platform::write_new_file(*folder, root / "after.md", "a").ok());
  EXPECT_TRUE(keys().empty());
  EXPECT_FALSE(registry.is_self_write("theirs.md", now_));
}

TEST_F(OwnWrites, AHelperThreadsWritesGoToTheOpenScopeAndAnInnerScopeKeepsItsOwn) {
  SelfWriteRegistry other{[this] { return now_; }};
  OwnWriteScope outer(root, registry);
  std::thread helper([&] { ASSERT_TRUE(platform::write_new_file(*folder, root / "a/helper.md", "h").ok()); });
  helper.join();
  {
    OwnWriteScope inner(root, other);
    ASSERT_TRUE(platform::write_new_file(*folder, root / "a/inner.md", "i").ok());
  }
  ASSERT_TRUE(platform::write_new_file(*folder, root / "a/outer.md", "o").ok());
  EXPECT_EQ(keys(), (std::set<std::string>{"a/helper.md", "a/outer.md"}));
  ASSERT_EQ(other.entries().size(), 1u);
  EXPECT_EQ(other.entries()[0].key, "a/inner.md");
}

TEST_F(OwnWrites, TheRootReachedThroughALinkOrAnOpenFolderIsTheSameStorage) {
  const fs::path link = temp.path() / "link";
  fs::create_directory_symlink(root, link);
  OwnWriteScope scope(link, registry);
  // Named through the link (the storage opened as the configuration names
  // it), and through the folder's real path as a descriptor gives it.
  const auto through_link = platform::RootFolder::open(link).value();
  ASSERT_TRUE(platform::write_new_file(*through_link, link / "a/l.md", "l").ok());
  platform::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  platform::report_change_at(dir.get(), "a/at.md");
  EXPECT_EQ(keys(), (std::set<std::string>{"a/l.md", "a/at.md"}));
}

TEST_F(OwnWrites, RecordedLeftFileDecidesLateNotifications) {
  ASSERT_TRUE(platform::write_new_file(*folder, root / "a/m.md", "x").ok());
  {
    OwnWriteScope scope(root, registry);
    ASSERT_TRUE(platform::write_new_file(*folder, root / "a/m.md.tmp", "y").ok());
    ASSERT_TRUE(platform::replace_file(*folder, root / "a/m.md.tmp", root / "a/m.md").ok());
    record_own_write_left("a/m.md", platform::file_identity(*folder, root / "a/m.md").value());
  }
  auto file_now = [&]() -> std::optional<platform::FileIdentity> {
    auto id = platform::file_identity(*folder, root / "a/m.md");
    return id ? std::optional(*id) : std::nullopt;
  };
  // Long after the window, the path still holds what the save left.
  EXPECT_TRUE(registry.is_self_write("a/m.md", now_ + 30s, file_now));
  ASSERT_TRUE(platform::remove_file(*folder, root / "a/m.md").ok());
  EXPECT_FALSE(registry.is_self_write("a/m.md", now_ + 30s, file_now));
}

}  // namespace
}  // namespace vellox::watcher
