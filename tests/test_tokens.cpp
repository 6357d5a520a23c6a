/*
 * Exercises three things: the tokens that name temporary files, the conversion of clock times to
 * local calendar fields, and the probe that tests a folder by writing a file into it and deleting
 * it. Tokens are compared across calls, threads and a forked child, which hands its result back
 * through a pipe. Time cases depend on the TZ variable, which belongs to the whole process, so a
 * scope object sets and restores it around each conversion. Probe cases inject failures through a
 * fault plan that must be cleared before the results are inspected, and the permission case gives
 * up root in a child so the test process keeps it.
 */
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/tokens.h"
#include "support/temp_dir.h"
#include "support/token_check.h"

namespace vellox::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testing::is_token;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(TokenTest, ThirtyTwoLowerHexDigitsThatNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string t = make_unique_token();
    ASSERT_TRUE(is_token(t)) << t;
    EXPECT_TRUE(seen.insert(t).second) << "repeated " << t;
  }
}

TEST(TokenTest, ThreadsDrawTheirOwnKeys) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Sized before any thread starts, so each thread appends only to its own inner vector and no
  // lock is needed; the lists are read only after the joins.
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(make_unique_token());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : made)
    for (const auto& token : list) {
      EXPECT_TRUE(is_token(token));
      all.insert(token);
    }
  // A token repeated within one thread or between two would be dropped by the set and leave fewer
  // than 4 * 500 = 2000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(TokenTest, ChildProcessesDiffer) {
  // A forked child starts from a copy of this thread's keys and counter; the
  // process id must still set its tokens apart.
  (void)make_unique_token();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string t = make_unique_token();
    // _exit ends the child at once; a plain return would let it carry on running the remaining
    // tests as a second copy of the runner.
    _exit(write(fds[1], t.data(), t.size()) == 32 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing makes the read below
  // return 0 instead of blocking forever.
  close(fds[1]);
  std::string parent = make_unique_token();
  char buf[32];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 32);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(std::string(buf, 32), parent);
}

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // flag keeps an unset TZ apart from an empty one, so the destructor restores either state
    // exactly.
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", zone, 1);
  }
  ~ScopedZone() {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// Built from calendar arithmetic alone, so the instant does not depend on the TZ in force.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(LocalTimeTest, ZonesAndOffsets) {
  struct Case {
    const char* zone;
    system_clock::time_point when;
    LocalDateTime expected;
  };
  // POSIX zone strings count hours west of Greenwich, so "KST-9" is ahead of UTC by 540 minutes.
  // Expected fields are the offset in minutes, then year to second. In the third case 23:30
  // becomes 08:30: the hours alone differ by -15, and the extra day adds 24, giving 9 hours.
  const Case cases[] = {
      {"UTC0", utc(1970, 1, 1, 0, 0, 0), {0, 1970, 1, 1, 0, 0, 0}},
      {"KST-9", utc(2024, 5, 6, 1, 2, 3), {540, 2024, 5, 6, 10, 2, 3}},
      // Across midnight the day difference is part of the offset.
      {"KST-9", utc(2024, 12, 31, 23, 30, 59), {540, 2025, 1, 1, 8, 30, 59}},
      {"NST3:30", utc(2024, 3, 1, 2, 0, 0), {-210, 2024, 2, 29, 22, 30, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 7, 1, 12, 0, 0), {120, 2024, 7, 1, 14, 0, 0}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2024, 1, 1, 12, 0, 0), {60, 2024, 1, 1, 13, 0, 0}},
      {"XXX+14", utc(2000, 1, 1, 0, 0, 0), {-840, 1999, 12, 31, 10, 0, 0}},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    auto got = convert_to_local_time(c.when);
    ASSERT_TRUE(got.has_value()) << c.zone;
    EXPECT_EQ(*got, c.expected) << c.zone << " offset " << got->utc_offset_minutes << " hour " << int(got->hour);
  }
}

TEST(LocalTimeTest, NothingBeforeTheEpoch) {
  ScopedZone zone("KST-9");
  const system_clock::time_point epoch{};
  auto at = convert_to_local_time(epoch);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, (LocalDateTime{540, 1970, 1, 1, 9, 0, 0}));
  // Cutting the fraction toward zero before testing the sign would turn these instants into second
  // 0 and wrongly accept them.
  EXPECT_FALSE(convert_to_local_time(epoch - std::chrono::nanoseconds(100)).has_value());
  EXPECT_FALSE(convert_to_local_time(epoch - std::chrono::nanoseconds(1)).has_value());
  // Fractions of a second are cut off, never rounded up.
  EXPECT_EQ(convert_to_local_time(epoch + std::chrono::nanoseconds(999'999'999))->second, 0);

  EXPECT_EQ(convert_to_local_time(platform::FileTimeMs{0}), at);
  EXPECT_EQ(convert_to_local_time(platform::FileTimeMs{1'999})->second, 1);
  EXPECT_FALSE(convert_to_local_time(platform::FileTimeMs{-1}).has_value());
  // Years past 65535 do not fit the record.
  EXPECT_FALSE(convert_to_local_time(std::numeric_limits<platform::FileTimeMs>::max()).has_value());
}

// Dot-names are listed too, so a leftover probe file shows up. The iteration order is unspecified;
// callers only compare an empty list or a single name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Clearing in TearDown matters because a failed ASSERT leaves the test body early, and a plan
// still set could then strike the next test.
class WriteProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::clear_fault_plan(); }
  void TearDown() override { platform::clear_fault_plan(); }
  TempDir dir_;
};

// The probe runs on a backup folder or a move target (outside every
// storage) and on a storage being opened (beneath its root): the same either
// way.
TEST_F(WriteProbeTest, WritableFolderIsLeftAsItWas) {
  const auto root = platform::RootFolder::open(dir_.path()).value();
  for (const platform::Under under : {platform::Under(platform::outside), platform::Under(*root)}) {
    SCOPED_TRACE(under.is_outside() ? "outside" : "beneath the root");
    EXPECT_TRUE(check_folder_writable(under, dir_.path()).ok());
    EXPECT_TRUE(names_in(dir_.path()).empty());

    fs::create_directory(dir_.path() / "real");
    fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
    EXPECT_TRUE(check_folder_writable(under, dir_.path() / "link").ok()) << "links are followed";
    EXPECT_TRUE(names_in(dir_.path() / "real").empty());
    // Both entries go so the second round starts from an empty folder again. fs::remove deletes
    // the link itself, which by now points at nothing.
    fs::remove_all(dir_.path() / "real");
    fs::remove(dir_.path() / "link");
  }
}

TEST_F(WriteProbeTest, RefusesFilesAndMissingPaths) {
  write_bytes(dir_.path() / "file.txt", "x");
  const auto root = platform::RootFolder::open(dir_.path()).value();
  for (const platform::Under under : {platform::Under(platform::outside), platform::Under(*root)}) {
    SCOPED_TRACE(under.is_outside() ? "outside" : "beneath the root");
    auto file = check_folder_writable(under, dir_.path() / "file.txt");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(file.error().display(), "폴더가 아닙니다");

    auto missing = check_folder_writable(under, dir_.path() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
    EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  }
}

TEST_F(WriteProbeTest, FailedWriteLeavesNoProbe) {
  // Makes the first counted call fail with ENOSPC, which must surface as StorageFull.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
  auto r = check_folder_writable(platform::outside, dir_.path());
  platform::clear_fault_plan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::StorageFull);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(WriteProbeTest, FailedDeletionIsReportedAndTheProbeStays) {
  // Failing the second call instead lets the write finish, which is why the file found below holds
  // its full text.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 2, EIO});
  auto r = check_folder_writable(platform::outside, dir_.path());
  platform::clear_fault_plan();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), EIO);
  auto names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string& name = names[0];
  ASSERT_TRUE(name.starts_with(".vellox-write-check-") && name.ends_with(".tmp")) << name;
  // The prefix is 20 characters and ".tmp" is 4, so a 56-character name leaves the 32 of the
  // token.
  EXPECT_TRUE(is_token(name.substr(20, name.size() - 24))) << name;
  EXPECT_EQ(read_bytes(dir_.path() / name), "ok");
}

TEST_F(WriteProbeTest, FolderWithoutWritePermission) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // Others may list and enter the folder but not write, so the refusal comes from the missing
  // write permission.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last: once it is dropped, the process may no longer change its groups. Exit
    // code 2 marks a failed setup, 3 a wrong probe result.
    if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
    auto r = check_folder_writable(platform::outside, dir_.path());
    _exit(!r.ok() && r.error().kind() == IoKind::PermissionDenied ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

}  // namespace
}  // namespace vellox::storage
