/*
 * Checks the writers that put a file in place through a temporary one, and the move that refuses a
 * taken name. The fixture runs its cases once with paths outside any storage and once beneath an
 * open root folder, and most cases also loop over a table that gives the three writers one
 * signature. They look at what is on disk afterwards: the target holds its old or its new bytes
 * whole, and no temporary file is left except where a crash or another writer explains it.
 * Failures and crashes come from the platform layer's fault plan, which counts mutating calls.
 */
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/atomic.h"
#include "support/fault_sweep.h"
#include "support/privileges.h"
#include "support/temp_dir.h"

namespace vellox::storage {
namespace {

namespace pf = vellox::platform;
namespace stdfs = std::filesystem;
using vellox::testing::read_bytes;
using vellox::testing::TempDir;
using vellox::testing::write_bytes;

// Appends to the whole name instead of replacing the extension: "memo.md" with ".tmp" gives
// "memo.md.tmp".
stdfs::path with_suffix(const stdfs::path& p, const char* suffix) { return stdfs::path(p.native() + suffix); }

// Describes a link itself, not what it leads to. A failed call fails the test but goes on,
// returning a zeroed struct.
struct stat lstat_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The writers serve the app's own files, outside every storage, and the
// files of a storage, beneath its open root: every case runs both ways.
enum class Placement { Outside, BeneathRoot };

// googletest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages, so it has to stay in the namespace of Placement.
void PrintTo(Placement placement, std::ostream* out) {
  *out << (placement == Placement::Outside ? "outside" : "beneath the root");
}

// The fault plan is set through free functions and not held by the fixture, so it is cleared on
// both sides of a case; otherwise one case's plan could reach the next.
class AtomicTest : public ::testing::TestWithParam<Placement> {
 protected:
  void SetUp() override { pf::clear_fault_plan(); }
  void TearDown() override { pf::clear_fault_plan(); }
  // The root placement refers to the folder that root_ keeps open, so the result must not outlive
  // the fixture.
  pf::Under under() const { return GetParam() == Placement::Outside ? pf::Under(pf::outside) : pf::Under(*root_); }
  TempDir dir;
  // Declared after dir because its initializer opens dir's path; it is also closed before dir
  // removes the folder.
  std::shared_ptr<const pf::RootFolder> root_ = pf::RootFolder::open(dir.path()).value();
};

// The three writers that go through a temporary file, and the name a
// crash of each leaves: a memo's save "<path>.tmp", the writers of the
// app's own files one of each writer's own.
struct Writer {
  const char* name;
  // The common signature of the three, so that a case can loop over them.
  std::function<IoResult<void>(pf::Under, const stdfs::path&, std::string_view)> write;
  // Appended to the target's full name, it gives a name that the writer must recognise as a
  // leftover of its own kind.
  const char* leftover_suffix;
};
// ConcurrentWritersOfOnePathDoNotMix picks from this table with "% 3", so that number has to
// follow the count of entries.
const Writer kWriters[] = {
    {"atomic_write", [](pf::Under u, const stdfs::path& p, std::string_view b) { return atomic_write(u, p, b); },
     ".0123456789abcdef.tmp"},
    {"safe_save",
     [](pf::Under u, const stdfs::path& p, std::string_view b) -> IoResult<void> {
       // Whether the save was written or found unchanged is dropped here to fit the signature; the
       // cases that care call safe_save directly.
       auto r = safe_save(u, p, b);
       if (!r) return err(std::move(r).error());
       return {};
     },
     ".tmp"},
    {"replace_file_via_tmp",
     [](pf::Under u, const stdfs::path& p, std::string_view b) { return replace_file_via_tmp(u, p, b); },
     ".0123456789abcdef.tmp"},
};

// The temporary files beside path, whoever's: "<name>.tmp" and
// "<name>.<anything>.tmp".
std::vector<std::string> temporaries_beside(const stdfs::path& path) {
  // Beside "memo.md" this finds "memo.md.tmp" and "memo.md.0123456789abcdef.tmp", but not
  // "memo.md.bak". The names come back in directory order, so a caller expecting several would
  // have to sort them. A folder that cannot be opened gives an empty list, as the error goes to
  // ec.
  std::vector<std::string> out;
  const std::string name = path.filename().native();
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(path.parent_path(), ec)) {
    const std::string other = entry.path().filename().native();
    if (other.size() > name.size() + 3 && other.starts_with(name + ".") && other.ends_with(".tmp")) out.push_back(other);
  }
  return out;
}

// ---------------------------------------------------------------------------
// atomic_write

TEST_P(AtomicTest, AtomicWriteCreatesFoldersAndReplaces) {
  // Neither "a" nor "b" exists yet, so the first write has to make both; the second one finds a
  // file and replaces it.
  const auto path = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(atomic_write(under(), path, "{}").ok());
  EXPECT_EQ(read_bytes(path), "{}");
  ASSERT_TRUE(atomic_write(under(), path, "{\n  \"x\": 1\n}").ok());
  EXPECT_EQ(read_bytes(path), "{\n  \"x\": 1\n}");
  EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{});
}

TEST_P(AtomicTest, PathsWithoutParentAreRefused) {
  // A bare "config.json" is refused like the empty path and the root: it has no folder part, and
  // none is assumed from the working directory.
  for (const char* p : {"", "/", "config.json", "//"}) {
    for (const auto& w : kWriters) {
      auto r = w.write(under(), p, "x");
      ASSERT_FALSE(r.ok()) << w.name << " " << p;
      EXPECT_EQ(r.error().kind(), IoKind::InvalidInput) << w.name << " " << p;
      EXPECT_EQ(r.error().display(), "상위 폴더가 없는 경로") << w.name << " " << p;
    }
  }
  // A trailing separator still names the file, never "<folder>/.tmp".
  ASSERT_TRUE(atomic_write(under(), dir.path().native() + "/c.json/", "1").ok());
  EXPECT_EQ(read_bytes(dir / "c.json"), "1");
  EXPECT_FALSE(pf::exists(under(), dir / ".tmp"));
  // A path ending in ".." names a folder position and no file, so there is nothing to write.
  EXPECT_FALSE(atomic_write(under(), dir / "x" / "..", "1").ok());
}

TEST_P(AtomicTest, TargetThatIsAFolderFailsAndLeavesNoTmp) {
  // The inner folder makes the target non-empty and shows afterwards that its content was left
  // alone.
  stdfs::create_directories(dir / "folder" / "inside");
  for (const auto& w : kWriters) {
    EXPECT_FALSE(w.write(under(), dir / "folder", "x").ok()) << w.name;
    EXPECT_TRUE(stdfs::is_directory(dir / "folder" / "inside")) << w.name;
    EXPECT_EQ(temporaries_beside(dir / "folder"), std::vector<std::string>{}) << w.name;
  }
}

// ---------------------------------------------------------------------------
// safe_save

TEST_P(AtomicTest, SafeSaveOfIdenticalBytesTouchesNothing) {
  const auto path = dir / "memo.md";
  write_bytes(path, "same\r\n");
  // An unusual mode and a modification time set by hand make a rewrite visible, since a fresh file
  // would get the current time.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(pf::set_modified_time(under(), path, 1600000000000).ok());
  const struct stat before = lstat_of(path);

  // The count read below must cover safe_save alone, so the plan is cleared after the set-up
  // calls.
  pf::clear_fault_plan();
  auto r = safe_save(under(), path, "same\r\n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SaveOutcome::Unchanged);
  EXPECT_EQ(pf::mutating_call_count(), 0u);

  const struct stat after = lstat_of(path);
  // A file replaced through a rename would have another inode even with equal bytes, mode and
  // time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp")));
}

TEST_P(AtomicTest, SafeSaveWritesNewAndChangedFiles) {
  const auto path = dir / "memo.md";
  auto created = safe_save(under(), path, "first");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(*created, SaveOutcome::Written);
  EXPECT_EQ(read_bytes(path), "first");

  // Only the length differs.
  auto longer = safe_save(under(), path, "first!");
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(*longer, SaveOutcome::Written);
  EXPECT_EQ(read_bytes(path), "first!");
  // Empty content is content like any other: the file is emptied and reported as written, not
  // removed or skipped.
  auto emptied = safe_save(under(), path, "");
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, SaveOutcome::Written);
  EXPECT_EQ(read_bytes(path), "");
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp")));
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".bak")));
}

TEST_P(AtomicTest, ReplacementKeepsTheModeOfTheReplacedFile) {
  // Fixed so that the expected bits do not depend on the caller's mask. A file created with 0662
  // under 022 would end up as 0640, so seeing 0662 again proves that the mode was carried over
  // from the old file. The new file gets 0666 without 022, which is 0644.
  mode_t old_mask = umask(022);
  for (const auto& w : kWriters) {
    const auto path = dir / (std::string(w.name) + ".md");
    write_bytes(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0662), 0);
    ASSERT_TRUE(w.write(under(), path, "new").ok()) << w.name;
    EXPECT_EQ(read_bytes(path), "new") << w.name;
    EXPECT_EQ(lstat_of(path).st_mode & 0777, 0662u) << w.name;
  }
  // A new file gets the usual bits.
  ASSERT_TRUE(safe_save(under(), dir / "fresh.md", "x").ok());
  EXPECT_EQ(lstat_of(dir / "fresh.md").st_mode & 0777, 0644u);
  // The mask belongs to the whole process, so later tests would otherwise inherit it.
  umask(old_mask);
}

// A memo's folder that has gone is an error for safe_save, while atomic_write makes the missing
// folder for the very same path.
TEST_P(AtomicTest, SafeSaveDoesNotCreateAMissingFolder) {
  const auto path = dir / "gone" / "memo.md";
  auto r = safe_save(under(), path, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  EXPECT_FALSE(pf::exists(under(), dir / "gone"));
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp")));

  ASSERT_TRUE(atomic_write(under(), path, "x").ok());
  EXPECT_EQ(read_bytes(path), "x");
}

TEST_P(AtomicTest, SafeSaveOfANewFileNeverReplacesOneThatAppeared) {
  // A dangling link reads as no old file, but the name is taken by the time
  // the new file would move in.
  const auto path = dir / "memo.md";
  stdfs::create_symlink(dir / "elsewhere", path);
  auto r = safe_save(under(), path, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::AlreadyExists);
  EXPECT_TRUE(stdfs::is_symlink(path));
  // Had the bytes been written through the link, its target would exist now.
  EXPECT_FALSE(pf::exists(under(), dir / "elsewhere"));
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp")));
}

TEST_P(AtomicTest, SafeSaveReadErrorWritesNothing) {
  // Permission bits do not hold root back, so the refusals can be seen only from a process that
  // has given up its privileges, which takes root to begin with.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  // mkdtemp makes the folder with mode 0700. The unprivileged user needs to pass through it to
  // reach the files, but still may not create anything in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto locked = dir / "locked.md";
  write_bytes(locked, "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  const auto readonly = dir / "readonly.md";
  write_bytes(readonly, "old");
  ASSERT_EQ(::chmod(readonly.c_str(), 0644), 0);

  // Unreadable old file: the read error, nothing written. Readable file in a
  // folder the user cannot write: permission denied, old bytes kept.
  for (const auto& path : {locked, readonly}) {
    // The outcome has to travel back as one number: 200 for a save that went through, otherwise
    // ten plus the error kind, which keeps a kind of 0 distinct from a plain 0.
    int code = vellox::testing::run_as_nobody_code([&] {
      auto r = safe_save(under(), path, "new");
      return r.ok() ? 200 : 10 + static_cast<int>(r.error().kind());
    });
    EXPECT_EQ(code, 10 + static_cast<int>(IoKind::PermissionDenied)) << path;
    EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp"))) << path;
  }
  EXPECT_EQ(read_bytes(locked), "secret");
  EXPECT_EQ(read_bytes(readonly), "old");
}

// ---------------------------------------------------------------------------
// Temporary files are never written through a planted link

TEST_P(AtomicTest, PlantedLinkAtTmpIsNotFollowed) {
  struct Plant {
    const char* name;
    bool target_exists;
  };
  // Each writer meets a link at the very name its leftover would have, once leading to a file and
  // once to nothing. The first would show an overwrite of the file, the second the creation of a
  // new one.
  for (const auto& w : kWriters) {
    for (const Plant plant : {Plant{"existing", true}, Plant{"dangling", false}}) {
      // A second folder, so the link leads out of the root that the writer works beneath.
      TempDir outside;
      const auto victim = outside / "victim.txt";
      if (plant.target_exists) write_bytes(victim, "victim");
      const auto path = dir / (std::string(w.name) + "-" + plant.name + ".md");
      write_bytes(path, "old");
      stdfs::create_symlink(victim, with_suffix(path, w.leftover_suffix));

      ASSERT_TRUE(w.write(under(), path, "new").ok()) << w.name << " " << plant.name;
      EXPECT_EQ(read_bytes(path), "new") << w.name << " " << plant.name;
      // The link must not have been moved into place as if it were the new file.
      EXPECT_FALSE(stdfs::is_symlink(path)) << w.name;
      EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{}) << w.name;
      if (plant.target_exists) {
        EXPECT_EQ(read_bytes(victim), "victim") << w.name;
      } else {
        // Looked up as an outside path because the victim does not lie beneath the fixture's root.
        EXPECT_FALSE(pf::exists(pf::outside, victim)) << w.name;
      }
    }
  }
}

TEST_P(AtomicTest, StaleTmpFileIsReplaced) {
  for (const auto& w : kWriters) {
    const auto path = dir / (std::string(w.name) + ".marker");
    // Being longer than "fresh", the leftover would show through as a tail if it were overwritten
    // without being emptied first.
    write_bytes(with_suffix(path, w.leftover_suffix), "stale leftover from a crash, longer than the new bytes");
    ASSERT_TRUE(w.write(under(), path, "fresh").ok()) << w.name;
    EXPECT_EQ(read_bytes(path), "fresh") << w.name;
    EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{}) << w.name;
  }
}

// Another copy of the program writes the same file meanwhile: its
// temporary file, held by its writer, is never touched; a leftover of a
// writer that was killed (held by none) goes.
TEST_P(AtomicTest, AnotherWritersTemporaryFileStaysAndALeftoverGoes) {
  for (const auto& w : kWriters) {
    if (std::string_view(w.leftover_suffix) == ".tmp") continue;  // a memo's save
    const auto path = dir / (std::string(w.name) + ".json");
    write_bytes(path, "old");
    // Has the same form as the leftover below, so the name cannot tell the two apart; the lock is
    // what does.
    const auto at_work = with_suffix(path, ".00000000000000aa.tmp");
    // held keeps the lock until the end of this round, which covers the write under test.
    auto held = pf::FileLock::take_on_file_now(at_work, /*exclusive=*/true);
    ASSERT_TRUE(held.ok() && *held && (*held)->holds()) << w.name;
    // Truncates and refills the same file instead of replacing it, so the lock still applies to
    // what lies at that name.
    write_bytes(at_work, "being written");
    write_bytes(with_suffix(path, w.leftover_suffix), "left by a killed writer");

    ASSERT_TRUE(w.write(under(), path, "new").ok()) << w.name;
    EXPECT_EQ(read_bytes(path), "new") << w.name;
    EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{at_work.filename().native()}) << w.name;
    EXPECT_EQ(read_bytes(at_work), "being written") << w.name;
  }
}

// ---------------------------------------------------------------------------
// Injected failures and crashes

TEST_P(AtomicTest, InjectedFailureKeepsOldBytesAndLeavesNoTmp) {
  // Every call fails in turn: the folder (atomic_write makes it first), the
  // "<path>.tmp" write, the step that puts it in place.
  struct Case {
    int errnum;
    ErrorCode code;
  };
  // A full disk and an exhausted quota both reach the user as DiskFull; another device error stays
  // a general Io.
  const Case cases[] = {{ENOSPC, ErrorCode::DiskFull}, {EIO, ErrorCode::Io}, {EDQUOT, ErrorCode::DiskFull}};
  const auto path = dir / "memo.md";
  for (const auto& w : kWriters) {
    for (const auto& c : cases) {
      for (bool had_old : {true, false}) {
        const auto label = std::string(w.name) + " errno " + std::to_string(c.errnum) + (had_old ? " over old" : " new");
        testing::sweep_calls(
            label, testing::failing(c.errnum),
            [&] {
              // Each run starts from the same state, as the run before may have left new bytes in
              // place.
              stdfs::remove(path);
              if (had_old) write_bytes(path, "old bytes");
            },
            [&] { return w.write(under(), path, "new bytes"); },
            [&](std::uint64_t k, const auto& r) {
              // Once the new bytes are in place only a clean-up is left to
              // fail, and what it leaves is the recovery's to remove.
              if (k == 0 || r.ok()) {
                ASSERT_TRUE(r.ok());
                EXPECT_EQ(read_bytes(path), "new bytes");
                return;
              }
              // The injected errno must come through unchanged, since the error code shown to the
              // user is derived from it.
              EXPECT_EQ(r.error().os_code(), c.errnum);
              EXPECT_EQ(app_error_from_io(r.error()).code, c.code);
              if (had_old) {
                EXPECT_EQ(read_bytes(path), "old bytes");
              } else {
                // Without an old file, a failed write must not leave an empty or partial one
                // behind.
                EXPECT_FALSE(pf::exists(under(), path));
              }
              EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{});
              EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".bak")));
            });
      }
    }
  }
}

TEST_P(AtomicTest, CrashBeforeTheRenameLeavesOldFileAndCompleteTmp) {
  const auto path = dir / "memo.md";
  write_bytes(path, "old bytes");
  // The block runs in a child process, so its fault plan does not touch this one, while the files
  // it leaves can be read here. The crash comes at the second mutating call: the first has written
  // the temporary file, the second would move it into place. Reaching exit(0) means no crash
  // happened and fails the check for 86.
  EXPECT_EXIT(
      {
        pf::set_fault_plan({pf::FaultPlan::Action::Crash, 2, 0});
        (void)safe_save(under(), path, "new bytes");
        std::exit(0);
      },
      ::testing::ExitedWithCode(86), "");
  EXPECT_EQ(read_bytes(path), "old bytes");
  // The temporary file is already complete at this point, so the rename can never expose
  // half-written bytes.
  EXPECT_EQ(read_bytes(with_suffix(path, ".tmp")), "new bytes");

  // The next save takes over the leftover name.
  ASSERT_TRUE(safe_save(under(), path, "newer").ok());
  EXPECT_EQ(read_bytes(path), "newer");
  EXPECT_FALSE(pf::exists(under(), with_suffix(path, ".tmp")));
}

TEST_P(AtomicTest, MarkerReplacementNeverLeavesTheTargetMissing) {
  const auto path = dir / ".vellox-storage";
  write_bytes(path, "{\"storageId\": \"old\"}");
  // Crash right before the step that puts the new file in place.
  EXPECT_EXIT(
      {
        pf::set_fault_plan({pf::FaultPlan::Action::Crash, 2, 0});
        (void)replace_file_via_tmp(under(), path, "{\"storageId\": \"new\"}");
        std::exit(0);
      },
      ::testing::ExitedWithCode(86), "");
  // The old marker is still there, so the replacement does not remove the target first and then
  // fill the name again.
  EXPECT_EQ(read_bytes(path), "{\"storageId\": \"old\"}");
  // Has to succeed although the crashed run may have left its temporary file beside the marker.
  ASSERT_TRUE(replace_file_via_tmp(under(), path, "{\"storageId\": \"new\"}").ok());
  EXPECT_EQ(read_bytes(path), "{\"storageId\": \"new\"}");
}

// ---------------------------------------------------------------------------
// Writers of one file at once

TEST_P(AtomicTest, ConcurrentWritersOfOnePathDoNotMix) {
  constexpr int kThreads = 6, kRounds = 30;
  const auto path = dir / "shared.md";
  std::vector<std::string> contents;
  // Each thread has its own letter and length, from 200000 times "a" to 205000 times "f", so a
  // blend of two writers or a wrong length matches none of them.
  for (int t = 0; t < kThreads; ++t) contents.push_back(std::string(200000 + t * 1000, static_cast<char>('a' + t)));
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The writers rotate: thread 0 starts with the first, thread 1 with the second, and each
        // moves on by one per round, so different writers meet on the same path.
        const auto& w = kWriters[(t + i) % 3];
        // Different spellings of the same file share one lock.
        auto target = (i % 2) ? path : stdfs::path(dir.path().native() + "/./shared.md");
        // A thread touches just its own counter, and the counters are read after the joins, so
        // they need no lock.
        if (!w.write(under(), target, contents[t]).ok()) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const std::string final_bytes = read_bytes(path);
  // Which thread comes last is open; what counts is that its content is there whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end());
  EXPECT_EQ(temporaries_beside(path), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// moves that never replace

TEST_P(AtomicTest, MoveNeverReplacesAFileOrAnEmptyFolder) {
  write_bytes(dir / "a.md", "A");
  write_bytes(dir / "b.md", "B");
  stdfs::create_directory(dir / "empty");
  write_bytes(dir / "folder" / "inner.md", "I");

  struct Case {
    const char* from;
    const char* to;
  };
  // A plain rename would replace "b.md" with "a.md" and the empty folder with "folder" without an
  // error, so these pairs tell the refusing move from an ordinary one.
  const Case cases[] = {{"a.md", "b.md"}, {"a.md", "empty"}, {"folder", "empty"}, {"folder", "b.md"}};
  for (const auto& c : cases) {
    auto r = pf::move_no_replace(under(), dir / c.from, dir / c.to);
    ASSERT_FALSE(r.ok()) << c.from << " -> " << c.to;
    EXPECT_EQ(r.error().kind(), IoKind::AlreadyExists) << c.from << " -> " << c.to;
    EXPECT_EQ(app_error_from_io(r.error()).code, ErrorCode::Io);
  }
  EXPECT_EQ(read_bytes(dir / "a.md"), "A");
  EXPECT_EQ(read_bytes(dir / "b.md"), "B");
  EXPECT_TRUE(stdfs::is_empty(dir / "empty"));
  EXPECT_EQ(read_bytes(dir / "folder" / "inner.md"), "I");

  // The same sources move once the target name is free, which shows that the refusals above came
  // from the taken names.
  ASSERT_TRUE(pf::move_no_replace(under(), dir / "folder", dir / "empty" / "folder").ok());
  EXPECT_EQ(read_bytes(dir / "empty" / "folder" / "inner.md"), "I");
  ASSERT_TRUE(pf::move_no_replace(under(), dir / "a.md", dir / "c.md").ok());
  EXPECT_EQ(read_bytes(dir / "c.md"), "A");
  // The file moved to "c.md" just before, so the source is gone and the error speaks of it, not of
  // the target.
  EXPECT_EQ(pf::move_no_replace(under(), dir / "a.md", dir / "d.md").error().kind(), IoKind::NotFound);
}

TEST(AtomicMove, AcrossDevicesFailsInsteadOfCopying) {
  TempDir dir;
  const stdfs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // The case needs two file systems; with equal device numbers the move would simply succeed.
  if (::stat(shm.c_str(), &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  // The process id keeps test programs running at the same time from using one name in this shared
  // folder.
  const auto target = shm / ("vellox-move-test-" + std::to_string(getpid()));
  write_bytes(dir / "a.md", "A");
  auto r = pf::move_no_replace(pf::outside, dir / "a.md", target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoKind::CrossesDevices);
  // A refused move leaves the source whole and, as checked next, no partial copy on the other
  // side.
  EXPECT_EQ(read_bytes(dir / "a.md"), "A");
  EXPECT_FALSE(pf::exists(pf::outside, target));
}

// Test names may hold only letters, digits and underscores, so the spaced wording of PrintTo
// cannot serve here.
INSTANTIATE_TEST_SUITE_P(Writers, AtomicTest, ::testing::Values(Placement::Outside, Placement::BeneathRoot),
                         [](const auto& info) { return info.param == Placement::Outside ? "Outside" : "BeneathRoot"; });

}  // namespace
}  // namespace vellox::storage
