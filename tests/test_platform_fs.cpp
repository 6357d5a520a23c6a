/*
 * Runs the platform helpers for files, text, time and digests against the real kernel and C
 * library, on temporary folders. Most file cases run twice through under(), once with paths
 * resolved by the kernel and once from an open root folder, and both must give the same results.
 * The fault plan and its counter of mutating calls are shared by the whole process, so the
 * fixtures clear them around each test, and tests that read the counter rely on it starting at
 * zero. The time zone tests likewise change TZ for the process and put it back. Where results can
 * be checked independently, the expected values come from lstat, statx, localtime_r or fixed
 * digests.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/text.h"
#include "platform/time.h"
#include "support/privileges.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellox::platform {
namespace {

using vellox::testing::read_bytes;
using vellox::testing::TempDir;
using vellox::testing::write_bytes;

// A plan belongs to no object, so one left behind would fail or end a call in a later test.
// Clearing before the test matters as well, because CounterIsExactUnderManyThreads sets no plan of
// its own and still expects an exact count.
class FaultPlanReset : public ::testing::Test {
 protected:
  void SetUp() override { clear_fault_plan(); }
  void TearDown() override { clear_fault_plan(); }
};

// The file calls take paths outside every storage as the kernel resolves
// them, and paths below a storage from its open root folder: the cases that
// hold for both run both ways, on a temporary folder that is the root in
// the second run.
enum class Placement { Outside, BeneathRoot };

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Placement. It
// only shapes how the parameter reads in failure messages.
void PrintTo(Placement placement, std::ostream* out) {
  *out << (placement == Placement::Outside ? "outside" : "beneath the root");
}

// gtest accepts only letters, digits and underscores in a parameter's name, so the spaced text of
// PrintTo cannot serve here. The names must also differ within one instantiation.
std::string placement_name(const ::testing::TestParamInfo<Placement>& info) {
  return info.param == Placement::Outside ? "Outside" : "BeneathRoot";
}

class PlacedTest : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override { clear_fault_plan(); }
  void TearDown() override { clear_fault_plan(); }
  // The root is opened in both placements, but only BeneathRoot hands it on. The fixture keeps it
  // alive for as long as a test uses the result.
  Under under() const { return GetParam() == Placement::Outside ? Under(outside) : Under(*root_); }
  TempDir dir;
  // Declared after dir because members are initialised in order: the folder must exist before it
  // can be opened as a root. Destruction runs the other way, so this reference is dropped before
  // the folder object goes.
  std::shared_ptr<const RootFolder> root_ = RootFolder::open(dir.path()).value();
};

// Empty subclasses give each group its own suite name. Each of them needs its own instantiation
// below, since gtest would otherwise report its tests as never instantiated.
class PlatformRead : public PlacedTest {};
class PlatformWrite : public PlacedTest {};
class PlatformFaultAt : public PlacedTest {};
INSTANTIATE_TEST_SUITE_P(Placements, PlatformRead, ::testing::Values(Placement::Outside, Placement::BeneathRoot),
                         placement_name);
INSTANTIATE_TEST_SUITE_P(Placements, PlatformWrite, ::testing::Values(Placement::Outside, Placement::BeneathRoot),
                         placement_name);
INSTANTIATE_TEST_SUITE_P(Placements, PlatformFaultAt, ::testing::Values(Placement::Outside, Placement::BeneathRoot),
                         placement_name);

// ---------------------------------------------------------------------------
// Reading

TEST_P(PlatformRead, ReadsWholeFileAndReportsMissingAsNotFound) {
  // The size and the NUL at offset 123456 catch a reader that stops after one short read or treats
  // the contents as a C string.
  std::string big(200000, 'x');
  big[123456] = '\0';
  write_bytes(dir / "big", big);
  auto got = read_file(under(), dir / "big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);

  auto missing = read_file(under(), dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // The kernel lets a folder be opened for reading, so a successful open is not enough; the error
  // has to come from the read or from a check of the type.
  auto folder = read_file(under(), dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), IoKind::IsADirectory);
}

TEST_P(PlatformRead, PathWithNulIsRefusedNotCutShort) {
  write_bytes(dir / "a", "x");
  // The explicit length 3 keeps the leading NUL, which a plain literal would end at. Cut short at
  // that NUL, the path would name the existing file a, and the read would succeed on something the
  // caller never asked for.
  std::string with_nul = (dir / "a").native() + std::string("\0/b", 3);
  auto got = read_file(under(), std::filesystem::path(with_nul));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), IoKind::InvalidInput);
  EXPECT_FALSE(platform::exists(under(), std::filesystem::path(with_nul)));
}

TEST_P(PlatformRead, StatListAndLinks) {
  write_bytes(dir / "b.md", "hello");
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_symlink(dir / "a", dir / "c");
  std::filesystem::create_symlink(dir / "gone", dir / "d");

  auto list = list_dir(under(), dir.path());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  // Comparing by index requires the listing to be sorted by name, as the kernel gives no order.
  // The types are those of the entries themselves: c leads to a folder and is still listed as a
  // link.
  const std::pair<const char*, EntryType> expected[] = {
      {"a", EntryType::Directory}, {"b.md", EntryType::File}, {"c", EntryType::Symlink}, {"d", EntryType::Symlink}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*list)[i].name, expected[i].first);
    EXPECT_EQ((*list)[i].type, expected[i].second) << expected[i].first;
  }

  auto followed = stat_path(under(), dir / "c");
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->type, EntryType::Directory);
  // With false as the last argument the link itself is described; the call above leaves it at its
  // default and gets the folder behind the link.
  auto link = stat_path(under(), dir / "c", false);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->type, EntryType::Symlink);
  auto file = stat_path(under(), dir / "b.md");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size, 5u);

  EXPECT_TRUE(platform::exists(under(), dir / "d"));  // a dangling link is still an entry
  // The two questions treat links differently. exists looks at the entry, so d counts, while
  // is_directory follows it: d has no target and is none, c reaches the folder a and is one.
  EXPECT_FALSE(platform::is_directory(under(), dir / "d"));
  EXPECT_TRUE(platform::is_directory(under(), dir / "c"));
  EXPECT_FALSE(platform::exists(under(), dir / "gone"));

  auto canon = platform::canonical(dir / "c");
  ASSERT_TRUE(canon.ok());
  // Both sides are resolved because the temporary folder may itself lie below a link, in which
  // case the plain path of a would not match.
  EXPECT_EQ(*canon, *platform::canonical(dir / "a"));
  auto dangling = platform::canonical(dir / "d");
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().kind(), IoKind::NotFound);
  // Reading a link returns its stored text without looking the target up, so it works on the
  // dangling link that canonical has just refused.
  auto target = read_link(under(), dir / "d");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, dir / "gone");

  auto not_a_dir = list_dir(under(), dir / "b.md");
  ASSERT_FALSE(not_a_dir.ok());
  EXPECT_EQ(not_a_dir.error().os_code(), ENOTDIR);
}

TEST_P(PlatformRead, ModifiedTimeRoundTrips) {
  write_bytes(dir / "f", "x");
  // The 123 at the end shows that the milliseconds survive; a time kept in whole seconds would
  // come back as 1700000000000.
  const FileTimeMs when = 1700000000123;
  ASSERT_TRUE(set_modified_time(under(), dir / "f", when).ok());
  auto times = file_times(under(), dir / "f");
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(times->modified, when);
  EXPECT_EQ(stat_path(under(), dir / "f")->modified, when);
  // Not every file system records a birth time, so its absence is accepted and only a present
  // value is checked.
  if (times->created) {
    EXPECT_GT(*times->created, 0);
  }

  // Before the epoch the milliseconds still count towards the past.
  ASSERT_TRUE(set_modified_time(under(), dir / "f", -1500).ok());
  // The kernel stores -1500 ms as second -2 plus 500000000 ns, because the nanoseconds always
  // count forward. Rounding the seconds towards zero while writing or reading would give a
  // different time.
  EXPECT_EQ(file_times(under(), dir / "f")->modified, -1500);

  EXPECT_EQ(file_times(under(), dir / "none").error().kind(), IoKind::NotFound);
}

// The times of an entry itself (links not followed), read apart from the
// code under test: the modified time from lstat, the birth time from statx.
FileTimes entry_times_by_stat(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  FileTimes out;
  // Seconds and nanoseconds simply add up, also before the epoch: -2 s and 500000000 ns give -2000
  // + 500 = -1500. A time of 1700000000 s and 123456789 ns gives 1700000000123 here and keeps its
  // last six digits only in modified_ns.
  out.modified = static_cast<FileTimeMs>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  struct statx sx {};
  // statx can succeed without knowing the birth time, and only the returned mask tells. Without
  // that check an unset field would be taken for a real time; as it is, created stays empty.
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    out.created = static_cast<FileTimeMs>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
  return out;
}

TEST_P(PlatformRead, ListingWithTimesReadsEachEntryItselfAsStatDoes) {
  write_bytes(dir / "a.md", "a");
  write_bytes(dir / "B.MD", "b");
  write_bytes(dir / "note.txt", "n");
  std::filesystem::create_directory(dir / "sub");
  // Gives sub/x a real file, so that entry_times leaving it empty further down cannot be explained
  // by a missing path.
  write_bytes(dir / "sub" / "x", "x");
  write_bytes(dir / "ns.md", "n");
  std::filesystem::create_symlink("a.md", dir / "link.md");
  // Opening a FIFO for reading normally blocks until a writer comes, so a listing that opened its
  // entries to get their times could hang here.
  ASSERT_EQ(mkfifo((dir / "pipe.md").c_str(), 0644), 0);
  ASSERT_TRUE(set_modified_time(under(), dir / "a.md", 1700000000123).ok());
  ASSERT_TRUE(set_modified_time(under(), dir / "B.MD", -1500).ok());
  // The link's own time differs from its target's.
  const struct timespec link_times[2] = {{1600000000, 0}, {1600000000, 456000000}};
  // The first element is the access time and the second the modified time, which becomes
  // 1600000000456 in milliseconds. Without AT_SYMLINK_NOFOLLOW this would overwrite the time just
  // given to a.md.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "link.md").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  // Two states within one millisecond differ only below it.
  const struct timespec ns_times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  // In milliseconds this equals the time of a.md, 1700000000123, so only modified_ns can tell the
  // two apart.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "ns.md").c_str(), ns_times, 0), 0);

  std::vector<std::pair<std::string, EntryType>> asked;
  // The callback decides for each entry whether its times are read. Returning false drops the
  // times but not the entry, so note.txt still appears in the list. The name is copied because the
  // view need not outlive the call.
  auto list = list_dir_with_times(under(), dir.path(), [&](std::string_view name, EntryType type) {
    asked.emplace_back(std::string(name), type);
    return name != "note.txt";
  });
  ASSERT_TRUE(list.ok());
  auto plain = list_dir(under(), dir.path());
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(list->size(), plain->size());
  // Entries may be asked about in any order. Names are unique within a folder, so sorting the
  // pairs puts them in the list's byte order, with B.MD before a.md, and index i then means the
  // same entry in all three vectors.
  std::sort(asked.begin(), asked.end());
  ASSERT_EQ(asked.size(), list->size());  // asked once per entry
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i];
    EXPECT_EQ(e.name, (*plain)[i].name);
    EXPECT_EQ(e.type, (*plain)[i].type) << e.name;
    EXPECT_EQ(asked[i], std::make_pair(e.name, e.type));
    if (e.name == "note.txt") {
      EXPECT_FALSE(e.times.has_value());
      continue;
    }
    // Has to be an ASSERT, since the lines below dereference the times.
    ASSERT_TRUE(e.times.has_value()) << e.name;
    const FileTimes expected = entry_times_by_stat(dir / e.name);
    EXPECT_EQ(e.times->modified, expected.modified) << e.name;
    EXPECT_EQ(e.times->created, expected.created) << e.name;
    EXPECT_EQ(e.times->modified_ns, expected.modified_ns) << e.name;
    EXPECT_EQ(e.times->changed_ns, expected.changed_ns) << e.name;
  }
  const auto find = [&](const char* name) {
    // The search result is dereferenced without a check, so this may be called only with names
    // created above. It returns a copy of the entry.
    return *std::find_if(list->begin(), list->end(), [&](const DirEntryWithTimes& e) { return e.name == name; });
  };
  EXPECT_EQ(find("a.md").times->modified, 1700000000123);
  EXPECT_EQ(find("B.MD").times->modified, -1500);
  EXPECT_EQ(find("ns.md").times->modified_ns, 1700000000123456789);
  EXPECT_EQ(find("link.md").type, EntryType::Symlink);
  EXPECT_EQ(find("link.md").times->modified, 1600000000456);
  EXPECT_EQ(find("pipe.md").type, EntryType::Other);

  // The same times by name; anything that is not a plain name of an entry
  // gets none, even where such a path exists.
  const std::vector<std::string> names = {"a.md", "link.md", "gone.md", "sub/x", "..", ".", "", "B.MD", "sub"};
  auto times = entry_times(under(), dir.path(), names);
  ASSERT_TRUE(times.ok());
  // Answers match the names by position. A name that cannot be read leaves an empty slot instead
  // of failing the call, and the remaining names are still answered.
  ASSERT_EQ(times->size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool readable = names[i] == "a.md" || names[i] == "link.md" || names[i] == "B.MD" || names[i] == "sub";
    ASSERT_EQ((*times)[i].has_value(), readable) << names[i];
    if (!readable) continue;
    const FileTimes expected = entry_times_by_stat(dir / names[i]);
    EXPECT_EQ((*times)[i]->modified, expected.modified) << names[i];
    EXPECT_EQ((*times)[i]->created, expected.created) << names[i];
  }

  const auto none = [](std::string_view, EntryType) { return false; };
  for (const auto& bad : {dir / "missing", dir / "a.md"}) {
    // When the folder itself cannot be listed the whole call fails, even with a filter that wants
    // no times at all.
    EXPECT_FALSE(list_dir_with_times(under(), bad, none).ok()) << bad;
    EXPECT_FALSE(entry_times(under(), bad, names).ok()) << bad;
  }
  EXPECT_EQ(list_dir_with_times(under(), dir / "missing", none).error().kind(), IoKind::NotFound);
  EXPECT_EQ(entry_times(under(), dir / "missing", names).error().kind(), IoKind::NotFound);
  const std::filesystem::path with_nul(std::string("a\0b", 3));
  EXPECT_EQ(list_dir_with_times(under(), with_nul, none).error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(entry_times(under(), with_nul, names).error().kind(), IoKind::InvalidInput);
}

TEST_P(PlatformRead, PermissionDeniedForAnotherUser) {
  // Only root can switch to another user, and root itself would read the file in spite of mode
  // 0600.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // The other user must be able to pass through the folder; otherwise the refusal would come from
  // the folder and not from the file's own mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_bytes(dir / "secret", "x");
  ASSERT_EQ(chmod((dir / "secret").c_str(), 0600), 0);
  int code = vellox::testing::run_as_nobody_code([&] {
    auto r = read_file(under(), dir / "secret");
    // The outcome leaves the other process as one number: 200 for a read that went through,
    // otherwise 10 plus the error kind, so a mismatch shows which kind came back.
    return r.ok() ? 200 : 10 + static_cast<int>(r.error().kind());
  });
  EXPECT_EQ(code, 10 + static_cast<int>(IoKind::PermissionDenied));
}

// A read must not write the inode (a save reads the memo first, and its
// flush would carry the new access time), yet a file of another owner,
// for whom the kernel refuses that wish, is still read.
TEST_P(PlatformRead, ReadingLeavesTheAccessTimeAlone) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  write_bytes(dir / "memo.md", "text");
  ASSERT_EQ(chmod((dir / "memo.md").c_str(), 0644), 0);
  // An access time older than the modification makes relatime update it.
  const struct timespec times[2] = {{1000000000, 0}, {UTIME_OMIT, UTIME_OMIT}};
  // UTIME_OMIT leaves the modified time as it is, so only the access time moves back to
  // 1000000000.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "memo.md").c_str(), times, 0), 0);

  auto got = read_file(under(), dir / "memo.md");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "text");
  struct stat st {};
  ASSERT_EQ(stat((dir / "memo.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);

  // Skipping here and not at the top keeps the access time check above for runs without root. From
  // here on the reader does not own the file, which is the case where the kernel refuses to leave
  // the access time alone.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  const std::string seen = vellox::testing::run_as_nobody([&] {
    auto r = read_file(under(), dir / "memo.md");
    // Success and failure both come back as text, so a failed read shows its error in the
    // comparison.
    return r.ok() ? *r : "error " + r.error().display();
  });
  EXPECT_EQ(seen, "text");
}

// ---------------------------------------------------------------------------
// Mutating

TEST_P(PlatformWrite, NewFileIsExclusiveAndNeverFollowsALink) {
  ASSERT_TRUE(write_new_file(under(), dir / "f", "abc").ok());
  EXPECT_EQ(read_bytes(dir / "f"), "abc");

  auto again = write_new_file(under(), dir / "f", "zzz");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(read_bytes(dir / "f"), "abc");

  // Links to an existing file and to a name that does not exist yet.
  write_bytes(dir / "outside", "keep");
  std::filesystem::create_symlink(dir / "outside", dir / "link1");
  std::filesystem::create_symlink(dir / "not-yet", dir / "link2");
  // Creation has to be exclusive in the kernel. A check that follows links would find link1 taken
  // but link2 free, and the write would then create not-yet through the link.
  EXPECT_FALSE(write_new_file(under(), dir / "link1", "evil").ok());
  EXPECT_FALSE(write_new_file(under(), dir / "link2", "evil").ok());
  EXPECT_EQ(read_bytes(dir / "outside"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-yet"));

  auto no_folder = write_new_file(under(), dir / "missing" / "f", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind(), IoKind::NotFound);
}

TEST_P(PlatformWrite, ModeIsUnderUmaskUnlessExact) {
  // A fixed mask makes the result independent of the environment: 0666 without the bits of 022 is
  // 0644. Under the same mask 0664 would also become 0644, so the group's write bit in 0664 proves
  // that the exact flag bypasses the mask.
  mode_t old = umask(022);
  ASSERT_TRUE(write_new_file(under(), dir / "plain", "x", 0666).ok());
  ASSERT_TRUE(write_new_file(under(), dir / "exact", "x", 0664, true).ok());
  umask(old);
  EXPECT_EQ(stat_path(under(), dir / "plain")->mode & 0777, 0644u);
  EXPECT_EQ(stat_path(under(), dir / "exact")->mode & 0777, 0664u);
}

TEST_P(PlatformWrite, ReplaceRenamesOverTheTarget) {
  write_bytes(dir / "new", "new");
  write_bytes(dir / "target", "old");
  ASSERT_TRUE(replace_file(under(), dir / "new", dir / "target").ok());
  EXPECT_EQ(read_bytes(dir / "target"), "new");
  EXPECT_FALSE(platform::exists(under(), dir / "new"));
  // The first call used up the source, so this one has nothing to rename and must leave the target
  // as it was.
  EXPECT_EQ(replace_file(under(), dir / "new", dir / "target").error().kind(), IoKind::NotFound);
  EXPECT_EQ(read_bytes(dir / "target"), "new");
}

TEST_P(PlatformWrite, MoveNeverReplaces) {
  write_bytes(dir / "a", "A");
  write_bytes(dir / "b", "B");
  std::filesystem::create_directory(dir / "empty");
  // Nothing else creates this folder, so the test relies on write_bytes making missing parents.
  write_bytes(dir / "folder" / "inner.md", "I");

  auto onto_file = move_no_replace(under(), dir / "a", dir / "b");
  ASSERT_FALSE(onto_file.ok());
  EXPECT_EQ(onto_file.error().kind(), IoKind::AlreadyExists);
  // An ordinary rename may replace an empty folder, so this case fails as wanted only when the
  // move itself forbids replacing.
  auto onto_empty_dir = move_no_replace(under(), dir / "folder", dir / "empty");
  ASSERT_FALSE(onto_empty_dir.ok());
  EXPECT_EQ(onto_empty_dir.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(read_bytes(dir / "a"), "A");
  EXPECT_EQ(read_bytes(dir / "b"), "B");
  EXPECT_EQ(read_bytes(dir / "folder" / "inner.md"), "I");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));

  // The parent exists and the name moved is free, so the folder goes there with its contents in
  // one step.
  ASSERT_TRUE(move_no_replace(under(), dir / "folder", dir / "empty" / "moved").ok());
  EXPECT_EQ(read_bytes(dir / "empty" / "moved" / "inner.md"), "I");
  EXPECT_FALSE(platform::exists(under(), dir / "folder"));
}

TEST_P(PlatformWrite, RemoveAndFolders) {
  ASSERT_TRUE(create_dirs(under(), dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(platform::is_directory(under(), dir / "x" / "y" / "z"));
  EXPECT_TRUE(create_dirs(under(), dir / "x" / "y").ok());  // existing is fine

  auto twice = create_dir(under(), dir / "x");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind(), IoKind::AlreadyExists);

  write_bytes(dir / "file", "f");
  // An existing name is accepted only when it is a folder; a file in its place is reported as a
  // clash.
  EXPECT_EQ(create_dirs(under(), dir / "file").error().kind(), IoKind::AlreadyExists);
  EXPECT_FALSE(create_dirs(under(), dir / "file" / "sub").ok());

  // remove_file never removes a folder, remove_empty_dir only an empty one.
  EXPECT_FALSE(remove_file(under(), dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(platform::is_directory(under(), dir / "x" / "y" / "z"));
  // x still holds y, and the refusal must leave the tree intact for the next line.
  EXPECT_EQ(remove_empty_dir(under(), dir / "x").error().kind(), IoKind::DirectoryNotEmpty);
  EXPECT_TRUE(remove_empty_dir(under(), dir / "x" / "y" / "z").ok());
  EXPECT_TRUE(remove_file(under(), dir / "file").ok());
  EXPECT_EQ(remove_file(under(), dir / "file").error().kind(), IoKind::NotFound);
  EXPECT_TRUE(fsync_dir(under(), dir.path()).ok());
}

// ---------------------------------------------------------------------------
// Fault injection

using PlatformFault = FaultPlanReset;

TEST_P(PlatformFaultAt, FailsOnlyTheChosenCallWithoutTouchingTheDisk) {
  // The plan names the action, which mutating call it hits, counted from 1 since the plan was set,
  // and the error code. Here one and three reach the disk, while two gets ENOSPC without being
  // tried.
  set_fault_plan({FaultPlan::Action::Fail, 2, ENOSPC});
  EXPECT_TRUE(create_dir(under(), dir / "one").ok());
  auto second = create_dir(under(), dir / "two");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().os_code(), ENOSPC);
  // The kind follows from the injected code just as for a real failure, so callers cannot tell the
  // two apart.
  EXPECT_EQ(second.error().kind(), IoKind::StorageFull);
  EXPECT_FALSE(platform::exists(under(), dir / "two"));
  EXPECT_TRUE(create_dir(under(), dir / "three").ok());
  EXPECT_EQ(mutating_call_count(), 3u);

  // Reads are not counted.
  (void)read_file(under(), dir / "none");
  (void)list_dir(under(), dir.path());
  (void)stat_path(under(), dir / "one");
  (void)platform::canonical(dir.path());
  EXPECT_EQ(mutating_call_count(), 3u);

  // A failed call still counts; a new plan starts counting afresh.
  set_fault_plan({FaultPlan::Action::Fail, 1, EIO});
  EXPECT_EQ(mutating_call_count(), 0u);
  EXPECT_EQ(write_new_file(under(), dir / "w", "x").error().os_code(), EIO);
  EXPECT_FALSE(platform::exists(under(), dir / "w"));
  EXPECT_EQ(mutating_call_count(), 1u);
}

TEST_P(PlatformFaultAt, EveryMutatingCallCountsOnce) {
  write_bytes(dir / "src", "s");
  struct Step {
    const char* name;
    std::function<bool()> call;
  };
  // The order matters, as each step needs what earlier ones left: n is written and replaces src,
  // src moves to m, and m is removed; then d is made, d/e/f below it, and f is removed again. A
  // new step must fit into this chain and succeed.
  const Step steps[] = {
      {"write_new_file", [&] { return write_new_file(under(), dir / "n", "x").ok(); }},
      {"replace_file", [&] { return replace_file(under(), dir / "n", dir / "src").ok(); }},
      {"move_no_replace", [&] { return move_no_replace(under(), dir / "src", dir / "m").ok(); }},
      {"remove_file", [&] { return remove_file(under(), dir / "m").ok(); }},
      {"create_dir", [&] { return create_dir(under(), dir / "d").ok(); }},
      {"create_dirs", [&] { return create_dirs(under(), dir / "d" / "e" / "f").ok(); }},
      {"remove_empty_dir", [&] { return remove_empty_dir(under(), dir / "d" / "e" / "f").ok(); }},
      {"fsync_dir", [&] { return fsync_dir(under(), dir.path()).ok(); }},
      {"set_modified_time", [&] { return set_modified_time(under(), dir / "d", 0).ok(); }},
  };
  std::uint64_t n = 0;
  for (const auto& s : steps) {
    EXPECT_TRUE(s.call()) << s.name;
    // The count goes up by one per call, not per system call: create_dirs makes both e and f, yet
    // moves the counter only from 5 to 6.
    EXPECT_EQ(mutating_call_count(), ++n) << s.name;
  }
}

TEST_F(PlatformFault, CrashEndsTheProcessRightBeforeTheCall) {
  TempDir dir;
  // The block runs in a child process, so neither its plan nor its end reaches this one, while the
  // folder it made stays on disk for the checks below. Exit code 0 would mean that the second call
  // returned.
  EXPECT_EXIT(
      {
        set_fault_plan({FaultPlan::Action::Crash, 2, 0});
        (void)create_dir(outside, dir / "first");
        (void)create_dir(outside, dir / "second");
        std::exit(0);
      },
      ::testing::ExitedWithCode(86), "");
  EXPECT_TRUE(platform::is_directory(outside, dir / "first"));
  EXPECT_FALSE(platform::exists(outside, dir / "second"));
}

TEST_F(PlatformFault, CounterIsExactUnderManyThreads) {
  TempDir dir;
  constexpr int kThreads = 8, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The file never exists, so every call fails and changes nothing, but failed calls count
      // too. An increment lost between threads would leave the total below 8 * 500 = 4000.
      for (int i = 0; i < kCalls; ++i) (void)remove_file(outside, dir / "never-there");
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
  // The test uses no clearing fixture, because the plan from the environment must still be in
  // force at this first call. Under the crash plan the process ends inside the second call and the
  // checks after it never run.
  EXPECT_TRUE(create_dir(outside, base / "one").ok());
  auto second = create_dir(outside, base / "two");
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
    // Each case needs both names free; a folder left by the previous case would make create_dir
    // fail with AlreadyExists.
    std::filesystem::remove_all(dir / "one");
    std::filesystem::remove_all(dir / "two");
    pid_t pid = fork();
    // A fork alone would inherit a plan state that this process may already have read. Executing
    // the same test program again starts fresh, so the variables set here are seen at its first
    // use.
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
      setenv("VELLOX_FAULT", c.plan, 1);
      setenv("VELLOX_TEST_FAULT_DIR", dir.path().c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=PlatformFaultEnvChild.Run", "--gtest_brief=1",
            static_cast<char*>(nullptr));
      // Reached only when the exec failed. 127 matches neither expected code, and _exit leaves
      // without running the exit handlers copied from the parent.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal exit; a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status)) << c.plan;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.plan;
    EXPECT_TRUE(platform::is_directory(outside, dir / "one")) << c.plan;
    EXPECT_EQ(platform::exists(outside, dir / "two"), c.second_exists) << c.plan;
  }
}

// ---------------------------------------------------------------------------
// Code page 949 and local time

TEST(PlatformText, AnsiDecodeIsStrict) {
  struct Case {
    std::string bytes;
    std::optional<std::string> utf8;
  };
  // An empty input decodes to an empty string, so nullopt stands only for refusal. One bad
  // sequence refuses the whole input, even after a valid letter. Whether a trail byte is valid
  // depends on its lead byte: 0x41 is accepted after 0x81 and refused after 0xC7.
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
  // Copied because the setenv below may invalidate the pointer. The pointer is afterwards used
  // only to tell a variable that was unset from one that was empty.
  std::string saved = old ? old : "";
  // The sign in a TZ rule is reversed: KST-9 lies nine hours east of UTC. The instant 23:59:59 on
  // 29 February therefore becomes 08:59:59 on 1 March, crossing the leap day.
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
  // Milliseconds have to round towards the past: -1 belongs to second -1, which is 23:59:59 in
  // 1969. Cutting towards zero would give 1970.
  EXPECT_EQ(before->year, 1969);
  EXPECT_EQ(before->second, 59);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // A plain lower bound, which a clock counting in seconds would miss by far.
  EXPECT_GT(now_ms(), 1700000000000);
}

// The C library's own answer for one instant; the reference for
// to_local_time.
std::optional<LocalTimeParts> library_local_time(std::int64_t ms) {
  std::int64_t sec = ms / 1000;
  // Division cuts towards zero, so a negative remainder takes one more second: -1 gives 0 and then
  // -1, -1500 gives -1 and then -2.
  if (ms % 1000 < 0) sec -= 1;
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  // Zone files with leap seconds can yield second 60, which is held at 59 here, so the conversion
  // under test must do the same.
  return LocalTimeParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min,         tm.tm_sec > 59 ? 59 : tm.tm_sec, tm.tm_gmtoff};
}

// One text for each result serves both to compare and to report. It covers every field, and a
// missing result cannot equal any date.
std::string parts_text(const std::optional<LocalTimeParts>& p) {
  if (!p) return "none";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d %+ld", p->year, p->month, p->day, p->hour, p->minute,
                p->second, p->utc_offset_seconds);
  return buf;
}

// Compares to_local_time with the library at every offset change from 1900
// to 2100 (a second before, at and after it) and at spread-out instants.
void expect_zone_converts_as_the_library(const std::string& zone) {
  const auto offset = [](std::int64_t sec) {
    const time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
  };
  int mismatches = 0;
  const auto check = [&](std::int64_t ms) {
    const auto got = to_local_time(ms);
    const auto want = library_local_time(ms);
    if (parts_text(got) == parts_text(want)) return;
    // Only the first five mismatches are reported, since one wrong rule could otherwise produce
    // thousands of lines. The first already fails the test.
    if (++mismatches <= 5) ADD_FAILURE() << zone << " at " << ms << ": " << parts_text(got) << " != " << parts_text(want);
  };
  // A change shows only when the offsets at both ends of a step differ, so two changes that cancel
  // out within one step pass unseen; the step has to stay short.
  constexpr std::int64_t kStep = 6 * 3600;
  std::int64_t sec = -2208988800;  // 1900-01-01
  long before = offset(sec);
  for (; sec < 4102444800; sec += kStep) {  // to 2100
    const long after = offset(sec + kStep);
    if (after == before) continue;
    std::int64_t lo = sec, hi = sec + kStep;
    // Throughout the search lo has the old offset and hi a different one. It ends with the two a
    // second apart, so hi is the second where the old offset stops. Six hours, or 21600 seconds,
    // take about 15 halvings.
    while (hi - lo > 1) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      (offset(mid) == before ? lo : hi) = mid;
    }
    // Each second is tried at its first and its last millisecond, as the part below a second must
    // not push the result across the change.
    for (std::int64_t s : {hi - 1, hi, hi + 1}) {
      check(s * 1000);
      check(s * 1000 + 999);
    }
    before = after;
  }
  std::uint64_t seed = 99;
  for (int i = 0; i < 3000; ++i) {
    // A fixed seed gives the same instants on each run, so a mismatch can be repeated. The
    // unsigned product wraps by definition.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 44 bits, and taking off 2^43 centres the range on the epoch. This also
    // covers years outside the span scanned above.
    check(static_cast<std::int64_t>(seed >> 20) - (std::int64_t(1) << 43));  // about 1691 to 2248
  }
  for (std::int64_t ms : {std::int64_t(0), std::int64_t(-1), std::int64_t(1709251199999)}) check(ms);
}

TEST(PlatformTime, ZoneFilesConvertExactlyAsTheLibraryDoes) {
  const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
  if (!std::filesystem::exists(zoneinfo / "Asia/Seoul")) GTEST_SKIP() << "no time zone data";
  // Zones with DST rules still in force, half-hour and 45-minute offsets, a
  // 30-minute DST, a zone that changed its side of the date line, and a
  // file with leap seconds (left to the library).
  for (const char* zone : {"Asia/Seoul", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu",
                           "America/St_Johns", "Africa/Casablanca", "Pacific/Apia", "Europe/Dublin",
                           "right/Asia/Seoul", "Etc/UTC"}) {
    // Installations differ in the zones they carry, so a missing one is passed over without
    // skipping the others.
    if (!std::filesystem::exists(zoneinfo / zone)) continue;
    vellox::testing::ScopedEnv tz("TZ", ":" + (zoneinfo / zone).string());
    expect_zone_converts_as_the_library(zone);
  }
  {
    // The system zone, as the app runs.
    vellox::testing::ScopedEnv tz("TZ", std::nullopt);
    expect_zone_converts_as_the_library("the system zone");
  }
  {
    // A zone given as a rule in TZ.
    vellox::testing::ScopedEnv tz("TZ", "EST5EDT,M3.2.0,M11.1.0");
    // No zone file is involved: daylight time runs from the second Sunday in March to the first
    // Sunday in November by the same rule in each year.
    expect_zone_converts_as_the_library("EST5EDT");
  }
}

TEST(PlatformTime, AReplacedZoneFileIsReadAgain) {
  const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
  if (!std::filesystem::exists(zoneinfo / "Asia/Seoul") || !std::filesystem::exists(zoneinfo / "America/New_York"))
    GTEST_SKIP() << "no time zone data";
  TempDir dir;
  const auto zone = dir / "zone";
  // A private copy can be swapped later, which the installed zone file cannot.
  write_bytes(zone, read_bytes(zoneinfo / "Asia/Seoul"));
  const std::int64_t when = 1700000000000;  // 2023-11-14 22:13:20 UTC
  {
    vellox::testing::ScopedEnv tz("TZ", ":" + zone.string());
    EXPECT_EQ(to_local_time(when)->utc_offset_seconds, 9 * 3600);
  }
  // Another file in its place; the library reads a zone again when TZ
  // changes, and so must the conversion.
  write_bytes(dir / "zone.new", read_bytes(zoneinfo / "America/New_York"));
  // The rename puts a different file under the same path, so TZ will read exactly as before. A
  // cache that went by the text of TZ alone would go on answering nine hours east.
  ASSERT_EQ(::rename((dir / "zone.new").c_str(), zone.c_str()), 0);
  {
    vellox::testing::ScopedEnv tz("TZ", "UTC0");
    EXPECT_EQ(to_local_time(when)->utc_offset_seconds, 0);
  }
  vellox::testing::ScopedEnv tz("TZ", ":" + zone.string());
  // The instant lies in November, when New York is on standard time, hence -5 and not -4 hours.
  EXPECT_EQ(to_local_time(when)->utc_offset_seconds, -5 * 3600);
  EXPECT_EQ(parts_text(to_local_time(when)), parts_text(library_local_time(when)));
}

TEST(PlatformPath, ExistsWithoutLinksOnlyWhenNoComponentIsALink) {
  TempDir dir;
  write_bytes(dir / "a" / "b.md", "x");
  std::filesystem::create_directory_symlink(dir / "a", dir / "link-dir");
  std::filesystem::create_symlink(dir / "a" / "b.md", dir / "a" / "link.md");
  std::filesystem::create_symlink(dir / "missing.md", dir / "dangling.md");
  // Links above the temporary folder would count as well and turn the expected true cases false,
  // so the base is resolved first.
  const auto real = *platform::canonical(dir.path());
  struct Case {
    std::filesystem::path path;
    bool expected;
  };
  // A link is refused in the middle of a path as well as at its end. In the NUL case the length 8
  // keeps all the bytes; cut at the NUL, the path would name the existing folder a and wrongly
  // pass.
  const Case cases[] = {
      {real / "a" / "b.md", true},
      {real / "a", true},
      {real / "link-dir" / "b.md", false},
      {real / "a" / "link.md", false},
      {real / "dangling.md", false},
      {real / "a" / "missing.md", false},
      {std::filesystem::path(real.native() + std::string("/a\0/b.md", 8)), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exists_without_links(c.path), c.expected) << c.path;
}

TEST(PlatformDigest, Sha256MatchesTheStandardVectorsAndCutsItsHexAtTheDigitsAsked) {
  struct Case {
    std::string bytes;
    std::string hex;
  };
  // The long input fills 15625 blocks of 64 bytes exactly, so the padding needs a block of its
  // own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.bytes), c.hex) << c.bytes.size();
    EXPECT_EQ(sha256_hex(c.bytes, 32), c.hex.substr(0, 32));
    EXPECT_EQ(sha256_hex(c.bytes, 16), c.hex.substr(0, 16));
    // Asking for more digits than the 64 there are gives the full text.
    EXPECT_EQ(sha256_hex(c.bytes, 500), c.hex);
    // Digits 62 and 63 spell byte 31, which ties the raw digest to its text: for abc the last two
    // are ad, or 173.
    EXPECT_EQ(static_cast<unsigned>(sha256(c.bytes)[31]), std::stoul(c.hex.substr(62), nullptr, 16));
  }
  // Bytes after a NUL count too.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0c", 3)));
}

}  // namespace
}  // namespace vellox::platform
