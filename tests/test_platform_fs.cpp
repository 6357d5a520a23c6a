#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::platform {
namespace {

using vellox::testing::read_bytes;
using vellox::testing::TempDir;
using vellox::testing::write_bytes;

class FaultPlanReset : public ::testing::Test {
 protected:
  void SetUp() override { clear_fault_plan(); }
  void TearDown() override { clear_fault_plan(); }
};

// ---------------------------------------------------------------------------
// Reading

TEST(PlatformRead, ReadsWholeFileAndReportsMissingAsNotFound) {
  TempDir dir;
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_bytes(dir / "big", big);
  auto got = read_file(dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);

  auto missing = read_file(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), IoKind::IsADirectory);
}

TEST(PlatformRead, PathWithNulIsRefusedNotCutShort) {
  TempDir dir;
  write_bytes(dir / "a", "x");
  std::string with_nul = (dir / "a").native() + std::string("\0/b", 3);
  auto got = read_file(std::filesystem::path(with_nul));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoKind::InvalidInput);
  EXPECT_FALSE(platform::exists(std::filesystem::path(with_nul)));
}

TEST(PlatformRead, StatListAndLinks) {
  TempDir dir;
  write_bytes(dir / "b.md", "hello");
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_symlink(dir / "a", dir / "c");
  std::filesystem::create_symlink(dir / "gone", dir / "d");

  auto list = list_dir(dir.path());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  const std::pair<const char*, EntryType> expected[] = {
      {"a", EntryType::Directory}, {"b.md", EntryType::File}, {"c", EntryType::Symlink}, {"d", EntryType::Symlink}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[i].name, expected[i].first);
    EXPECT_EQ((*list)[i].type, expected[i].second) << expected[i].first;
  }

  auto followed = stat_path(dir / "c");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->type, EntryType::Directory);
  auto link = stat_path(dir / "c", false);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->type, EntryType::Symlink);
  auto file = stat_path(dir / "b.md");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size, 5u);

  EXPECT_TRUE(platform::exists(dir / "d"));  // a dangling link is still an entry
  EXPECT_FALSE(platform::is_directory(dir / "d"));
  EXPECT_TRUE(platform::is_directory(dir / "c"));
  EXPECT_FALSE(platform::exists(dir / "gone"));

  auto canon = platform::canonical(dir / "c");
  ASSERT_TRUE(canon.ok());
  EXPECT_EQ(*canon, *platform::canonical(dir / "a"));
  auto dangling = platform::canonical(dir / "d");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().kind(), IoKind::NotFound);
  auto target = read_link(dir / "d");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, dir / "gone");

  auto not_a_dir = list_dir(dir / "b.md");
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_EQ(not_a_dir.error().os_code(), ENOTDIR);
}

TEST(PlatformRead, ModifiedTimeRoundTrips) {
  TempDir dir;
  write_bytes(dir / "f", "x");
  const FileTimeMs when = 1700000000123;
  ASSERT_TRUE(set_modified_time(dir / "f", when).ok());
  auto times = file_times(dir / "f");
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times->modified, when);
  EXPECT_EQ(stat_path(dir / "f")->modified, when);
  if (times->created) {
    EXPECT_GT(*times->created, 0);
  }

  // Before the epoch the milliseconds still count towards the past.
  ASSERT_TRUE(set_modified_time(dir / "f", -1500).ok());
  EXPECT_EQ(file_times(dir / "f")->modified, -1500);

  EXPECT_EQ(file_times(dir / "none").error().kind(), IoKind::NotFound);
}

TEST(PlatformRead, PermissionDeniedForAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_bytes(dir / "secret", "x");
  ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
  int code = vellox::testing::run_as_nobody_code([&] {
    auto r = read_file(dir / "secret");
    return r.ok() ? 200 : 10 + static_cast<int>(r.error().kind());
  });
  EXPECT_EQ(code, 10 + static_cast<int>(IoKind::PermissionDenied));
}

// ---------------------------------------------------------------------------
// Mutating

TEST(PlatformWrite, NewFileIsExclusiveAndNeverFollowsALink) {
  TempDir dir;
  ASSERT_TRUE(write_new_file(dir / "f", "abc").ok());
  EXPECT_EQ(read_bytes(dir / "f"), "abc");

  auto again = write_new_file(dir / "f", "zzz");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(read_bytes(dir / "f"), "abc");

  // Links to an existing file and to a name that does not exist yet.
  write_bytes(dir / "outside", "keep");
  std::filesystem::create_symlink(dir / "outside", dir / "link1");
  std::filesystem::create_symlink(dir / "not-yet", dir / "link2");
  EXPECT_FALSE(write_new_file(dir / "link1", "evil").ok());
  EXPECT_FALSE(write_new_file(dir / "link2", "evil").ok());
  EXPECT_EQ(read_bytes(dir / "outside"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));

  auto no_folder = write_new_file(dir / "missing" / "f", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind(), IoKind::NotFound);
}

TEST(PlatformWrite, ModeIsUnderUmaskUnlessExact) {
  TempDir dir;
  mode_t old = umask(022);
  ASSERT_TRUE(write_new_file(dir / "plain", "x", 0666).ok());
  ASSERT_TRUE(write_new_file(dir / "exact", "x", 0664, true).ok());
  umask(old);
  EXPECT_EQ(stat_path(dir / "plain")->mode & 0777, 0644u);
  EXPECT_EQ(stat_path(dir / "exact")->mode & 0777, 0664u);
}

TEST(PlatformWrite, ReplaceRenamesOverTheTarget) {
  TempDir dir;
  write_bytes(dir / "new", "new");
  write_bytes(dir / "target", "old");
  ASSERT_TRUE(replace_file(dir / "new", dir / "target").ok());
  EXPECT_EQ(read_bytes(dir / "target"), "new");
  EXPECT_FALSE(platform::exists(dir / "new"));
  EXPECT_EQ(replace_file(dir / "new", dir / "target").error().kind(), IoKind::NotFound);
  EXPECT_EQ(read_bytes(dir / "target"), "new");
}

TEST(PlatformWrite, MoveNeverReplaces) {
  TempDir dir;
  write_bytes(dir / "a", "A");
  write_bytes(dir / "b", "B");
  std::filesystem::create_directory(dir / "empty");
  write_bytes(dir / "folder" / "inner.md", "I");

  auto onto_file = move_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(onto_file.ok());
  EXPECT_EQ(onto_file.error().kind(), IoKind::AlreadyExists);
  auto onto_empty_dir = move_no_replace(dir / "folder", dir / "empty");
  ASSERT_FALSE(onto_empty_dir.ok());
  EXPECT_EQ(onto_empty_dir.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(read_bytes(dir / "a"), "A");
  EXPECT_EQ(read_bytes(dir / "b"), "B");
  EXPECT_EQ(read_bytes(dir / "folder" / "inner.md"), "I");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));

  ASSERT_TRUE(move_no_replace(dir / "folder", dir / "empty" / "moved").ok());
  EXPECT_EQ(read_bytes(dir / "empty" / "moved" / "inner.md"), "I");
  EXPECT_FALSE(platform::exists(dir / "folder"));
}

TEST(PlatformWrite, RemoveAndFolders) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(platform::is_directory(dir / "x" / "y" / "z"));
  EXPECT_TRUE(create_dirs(dir / "x" / "y").ok());  // existing is fine

  auto twice = create_dir(dir / "x");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), IoKind::AlreadyExists);

  write_bytes(dir / "file", "f");
  EXPECT_EQ(create_dirs(dir / "file").error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(create_dirs(dir / "file" / "sub").ok());

  // remove_file never removes a folder, remove_empty_dir only an empty one.
  EXPECT_FALSE(remove_file(dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(platform::is_directory(dir / "x" / "y" / "z"));
  EXPECT_EQ(remove_empty_dir(dir / "x").error().kind(), IoKind::DirectoryNotEmpty);
  EXPECT_TRUE(remove_empty_dir(dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(remove_file(dir / "file").ok());
  EXPECT_EQ(remove_file(dir / "file").error().kind(), IoKind::NotFound);
  EXPECT_TRUE(fsync_dir(dir.path()).ok());
}

// ---------------------------------------------------------------------------
// Fault injection

using PlatformFault = FaultPlanReset;

TEST_F(PlatformFault, FailsOnlyTheChosenCallWithoutTouchingTheDisk) {
  TempDir dir;
  set_fault_plan({FaultPlan::Action::Fail, 2, ENOSPC});
  EXPECT_TRUE(create_dir(dir / "one").ok());
  auto second = create_dir(dir / "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), ENOSPC);
  EXPECT_EQ(second.error().kind(), IoKind::StorageFull);
  EXPECT_FALSE(platform::exists(dir / "two"));
  EXPECT_TRUE(create_dir(dir / "three").ok());
  EXPECT_EQ(mutating_call_count(), 3u);

  // Reads are not counted.
  (void)read_file(dir / "none");
  (void)list_dir(dir.path());
  (void)stat_path(dir / "one");
  (void)platform::canonical(dir.path());
  EXPECT_EQ(mutating_call_count(), 3u);

  // A failed call still counts; a new plan starts counting afresh.
  set_fault_plan({FaultPlan::Action::Fail, 1, EIO});
  EXPECT_EQ(mutating_call_count(), 0u);
  EXPECT_EQ(write_new_file(dir / "w", "x").error().os_code(), EIO);
  EXPECT_FALSE(platform::exists(dir / "w"));
  EXPECT_EQ(mutating_call_count(), 1u);
}

TEST_F(PlatformFault, EveryMutatingCallCountsOnce) {
  TempDir dir;
  write_bytes(dir / "src", "s");
  struct Step {
    const char* name;
    std::function<bool()> call;
  };
  const Step steps[] = {
      {"write_new_file", [&] { return write_new_file(dir / "n", "x").ok(); }},
      {"replace_file", [&] { return replace_file(dir / "n", dir / "src").ok(); }},
      {"move_no_replace", [&] { return move_no_replace(dir / "src", dir / "m").ok(); }},
      {"remove_file", [&] { return remove_file(dir / "m").ok(); }},
      {"create_dir", [&] { return create_dir(dir / "d").ok(); }},
      {"create_dirs", [&] { return create_dirs(dir / "d" / "e" / "f").ok(); }},
      {"remove_empty_dir", [&] { return remove_empty_dir(dir / "d" / "e" / "f").ok(); }},
      {"fsync_dir", [&] { return fsync_dir(dir.path()).ok(); }},
      {"set_modified_time", [&] { return set_modified_time(dir / "d", 0).ok(); }},
  };
  std::uint64_t n = 0;
  for (const auto& s : steps) {
    EXPECT_TRUE(s.call()) << s.name;
    EXPECT_EQ(mutating_call_count(), ++n) << s.name;
  }
}

TEST_F(PlatformFault, CrashEndsTheProcessRightBeforeTheCall) {
  TempDir dir;
  EXPECT_EXIT(
      {
        set_fault_plan({FaultPlan::Action::Crash, 2, 0});
        (void)create_dir(dir / "first");
        (void)create_dir(dir / "second");
        std::exit(0);
      },
      ::testing::ExitedWithCode(86), "");
  EXPECT_TRUE(platform::is_directory(dir / "first"));
  EXPECT_FALSE(platform::exists(dir / "second"));
}

TEST_F(PlatformFault, CounterIsExactUnderManyThreads) {
  TempDir dir;
  constexpr int kThreads = 8, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) (void)remove_file(dir / "never-there");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mutating_call_count(), static_cast<std::uint64_t>(kThreads * kCalls));
}

// The environment plan is read once at the first use; the child test below
// runs only inside the process that the parent test starts.
TEST(PlatformFaultEnvChild, Run) {
  const char* dir = std::getenv("VELLOX_TEST_FAULT_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of PlatformFaultEnv";
  std::filesystem::path base(dir);
  EXPECT_TRUE(create_dir(base / "one").ok());
  auto second = create_dir(base / "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), ENOSPC);
}

TEST(PlatformFaultEnv, PlanFromEnvironment) {
  TempDir dir;
  struct Case {
    const char* plan;
    int exit_code;
    bool second_exists;
  };
  const Case cases[] = {
      {"fail:2:28", 0, false},  // 28 is ENOSPC
      {"crash:2", 86, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "one");
    std::filesystem::remove_all(dir / "two");
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      setenv("VELLOX_FAULT", c.plan, 1);
      setenv("VELLOX_TEST_FAULT_DIR", dir.path().c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=PlatformFaultEnvChild.Run", "--gtest_brief=1",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.plan;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.plan;
    EXPECT_TRUE(platform::is_directory(dir / "one")) << c.plan;
    EXPECT_EQ(platform::exists(dir / "two"), c.second_exists) << c.plan;
  }
}

// ---------------------------------------------------------------------------
// Code page 949 and local time

TEST(PlatformText, AnsiDecodeIsStrict) {
  struct Case {
    std::string bytes;
    std::optional<std::string> utf8;
  };
  const Case cases[] = {
      {"", std::string()},
      {"abc", std::string("abc")},
      {"\xC7\xD1\xB1\xDB", std::string("한글")},
      {"\x81\x41", std::string("갂")},       // extended Hangul of the Windows table
      {"\xA2\xE6", std::string("€")},
      {"\xC7", std::nullopt},                 // lead byte cut off
      {"a\xC7", std::nullopt},
      {"\xC7\x41", std::nullopt},             // lead byte with a trail it cannot take
      {"\xC9\xA1", std::string("\xEE\x80\x80")},  // user-defined area, mapped as Windows does
  };
  for (const auto& c : cases) {
    auto got = ansi_decode(c.bytes);
    EXPECT_EQ(got, c.utf8) << ::testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(kAnsiCodePage, 949u);
}

TEST(PlatformTime, LocalTimeFollowsTheZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "KST-9", 1);
  auto t = to_local_time(1709251199999);  // 2024-02-29 23:59:59.999 UTC
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->year, 2024);
  EXPECT_EQ(t->month, 3);
  EXPECT_EQ(t->day, 1);
  EXPECT_EQ(t->hour, 8);
  EXPECT_EQ(t->minute, 59);
  EXPECT_EQ(t->second, 59);
  EXPECT_EQ(t->utc_offset_seconds, 9 * 3600);

  setenv("TZ", "UTC0", 1);
  auto before = to_local_time(-1);  // one millisecond before the epoch
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->year, 1969);
  EXPECT_EQ(before->second, 59);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  EXPECT_GT(now_ms(), 1700000000000);
}

}  // namespace
}  // namespace vellox::platform
