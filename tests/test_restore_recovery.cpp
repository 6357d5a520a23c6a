// The recovery of an interrupted restore: every state that a crash can leave,
// built by hand and then opened as the storage; and recoveries that are
// themselves interrupted at every step and run again.
#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/restore_record.h"
#include "storage/restore_recovery.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using storage::RestoreRecovery;

// The old content of a finished restore goes to the system trash.
[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

using Tree = std::map<std::string, std::string>;  // relative path -> bytes, or "<dir>"

const std::string kMarker = "{\n  \"storageId\": \"restored-storage\",\n  \"formatVersion\": 1\n}";

// The storage before the restore, and the content of the backup. Both hold
// the same marker and a folder "일기" of the same name with other content.
const Tree kOld = {{".vellox-storage", kMarker},
                   {"장보기.md", "old list"},
                   {"일기", "<dir>"},
                   {"일기/월요일.md", "old monday"},
                   {".assets", "<dir>"},
                   {".assets/00aa.png", "old image"},
                   {"Thumbs.db", "old thumbs"}};
const Tree kNew = {{".vellox-storage", kMarker},
                   {"계획.md", "new plan"},
                   {"일기", "<dir>"},
                   {"일기/화요일.md", "new tuesday"},
                   {".trash", "<dir>"},
                   {".trash/bundle", "<dir>"},
                   {".trash/bundle/x.md", "new trashed"}};

Tree snapshot(const fs::path& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : testing::read_bytes(it->path());
  }
  return out;
}

std::string top_of(const std::string& rel) { return rel.substr(0, rel.find('/')); }

// Writes the entries of `tree` whose top-level name is in `tops` (all when
// empty) into folder.
void write_tree(const fs::path& folder, const Tree& tree, const std::vector<std::string>& tops = {}) {
  fs::create_directories(folder);
  for (const auto& [rel, bytes] : tree) {
    if (!tops.empty() && std::find(tops.begin(), tops.end(), top_of(rel)) == tops.end()) continue;
    if (bytes == "<dir>") fs::create_directories(folder / rel);
    else testing::write_bytes(folder / rel, bytes);
  }
}

std::vector<std::string> tops_except(const Tree& tree, const std::vector<std::string>& except) {
  std::vector<std::string> out;
  for (const auto& [rel, bytes] : tree) {
    const std::string top = top_of(rel);
    if (std::find(except.begin(), except.end(), top) == except.end() &&
        std::find(out.begin(), out.end(), top) == out.end())
      out.push_back(top);
  }
  return out;
}

class RestoreRecoveryTest : public testing::AppTest {
 public:
  RestoreRecoveryTest() : testing::AppTest(testing::AppOptions().answering_at_once()) {}

  Json open(const fs::path& path) {
    const testing::CommandReply reply = call("open_storage", Json{{"path", path.native()}, {"createIfEmpty", false}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }

  fs::path root() const { return dirs.home() / "storage"; }
  // The storage folder as it is now, opened as the app opens a storage
  // before it recovers it: the recovery runs beneath it.
  std::shared_ptr<const platform::RootFolder> opened() const { return platform::RootFolder::open(root()).value(); }
  fs::path staging() const { return root() / ".vellox-restore.tmp"; }
  fs::path old() const { return root() / ".vellox-restore-old.tmp"; }
  fs::path done() const { return root() / ".vellox-restore-done.tmp"; }
  void phase_file() const { testing::write_bytes(old() / ".vellox-restore-phase2", ""); }
  // Each file, by the end of its path, holds its bytes somewhere in the
  // system trash.
  static void expect_in_the_system_trash(const Tree& files) {
    const Tree trashed = snapshot(testing::program_system_trash() / "files");
    for (const auto& [rel, bytes] : files) {
      bool found = false;
      for (const auto& [path, held] : trashed) found = found || (path.ends_with("/" + rel) && held == bytes);
      EXPECT_TRUE(found) << rel << " is not in the system trash";
    }
  }
};

// Where a crash can stop a restore, what it leaves on disk, and what the
// next opening of the storage makes of it.
struct CrashCase {
  const char* name;
  void (*build)(const RestoreRecoveryTest&);
  bool recovered;
  const Tree* expected;
};

const CrashCase kCrashCases[] = {
    {"before-anything",
     [](const RestoreRecoveryTest& t) { write_tree(t.root(), kOld); }, false, &kOld},
    {"during-extraction",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.root(), kOld);
       write_tree(t.staging(), kNew, {"계획.md", "일기"});
     },
     false, &kOld},
    {"phase-1-halfway",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.root(), kOld, {".assets", "Thumbs.db", ".vellox-storage"});
       write_tree(t.old(), kOld, {"장보기.md", "일기"});
       write_tree(t.staging(), kNew);
     },
     true, &kOld},
    {"phase-1-moved-all-no-phase-file",
     [](const RestoreRecoveryTest& t) {
       fs::create_directories(t.root());
       write_tree(t.old(), kOld);
       write_tree(t.staging(), kNew);
     },
     true, &kOld},
    {"phase-file-written",
     [](const RestoreRecoveryTest& t) {
       fs::create_directories(t.root());
       write_tree(t.old(), kOld);
       t.phase_file();
       write_tree(t.staging(), kNew);
     },
     true, &kOld},
    {"phase-2-halfway",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.old(), kOld);
       t.phase_file();
       write_tree(t.root(), kNew, {"일기", ".vellox-storage"});
       write_tree(t.staging(), kNew, {"계획.md", ".trash"});
     },
     true, &kOld},
    // An earlier restore left its done folder (no system trash took it),
    // holding a folder of a name the root holds too.
    {"phase-2-halfway-beside-a-done-folder-left-before",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.done(), kOld, {"일기"});
       write_tree(t.old(), kOld);
       t.phase_file();
       write_tree(t.root(), kNew, {"일기", ".vellox-storage"});
       write_tree(t.staging(), kNew, {"계획.md", ".trash"});
     },
     true, &kOld},
    {"phase-2-all-moved",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.old(), kOld);
       t.phase_file();
       write_tree(t.root(), kNew);
       fs::create_directories(t.staging());
     },
     true, &kOld},
    {"after-the-final-rename",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.root(), kNew);
       write_tree(t.done(), kOld);
       fs::create_directories(t.staging());
     },
     false, &kNew},
    {"clean-up-halfway-done-folder-left",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.root(), kNew);
       write_tree(t.done(), kOld, {"일기"});
     },
     false, &kNew},
    {"clean-up-halfway-staging-left",
     [](const RestoreRecoveryTest& t) {
       write_tree(t.root(), kNew);
       fs::create_directories(t.staging());
     },
     false, &kNew},
};

TEST_F(RestoreRecoveryTest, EveryCrashStateOpensAsTheWholeOldOrTheWholeRestoredStorage) {
  for (const auto& c : kCrashCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    c.build(*this);
    const Json reply = open(root());
    EXPECT_EQ(reply.value("kind", ""), "opened");
    EXPECT_EQ(reply.value("id", ""), "restored-storage");
    EXPECT_EQ(reply.value("recovered", !c.recovered), c.recovered);
    EXPECT_EQ(reply.value("regenerated", true), false);
    EXPECT_EQ(snapshot(root()), *c.expected);
  }
}

TEST_F(RestoreRecoveryTest, TheResultTellsWhatWasFound) {
  for (const auto& c : kCrashCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    c.build(*this);
    const bool leftovers = fs::exists(staging()) || fs::exists(done());
    auto result = storage::recover_interrupted_restore(*opened(), root());
    ASSERT_TRUE(result.ok()) << result.error().display();
    const RestoreRecovery expected =
        c.recovered ? RestoreRecovery::RolledBack : leftovers ? RestoreRecovery::CleanedUp : RestoreRecovery::Nothing;
    EXPECT_EQ(*result, expected);
    // A second run finds nothing more to do.
    auto again = storage::recover_interrupted_restore(*opened(), root());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, RestoreRecovery::Nothing);
    EXPECT_EQ(snapshot(root()), *c.expected);
  }
}

// A recovery may stop at any of its own steps (a crash, a full disk, a
// device error) and is then run again from whatever it left. Every step is
// made to fail in turn; the rerun must still give a whole storage, and the
// same one that an uninterrupted run gives.
TEST_F(RestoreRecoveryTest, ARecoveryInterruptedAtAnyStepAndRunAgainLosesNothing) {
  for (const auto& c : kCrashCases) {
    SCOPED_TRACE(c.name);
    testing::sweep_calls(
        "the recovery", testing::failing(EIO),
        [&] {
          fs::remove_all(root());
          c.build(*this);
        },
        [&] { return storage::recover_interrupted_restore(*opened(), root()); },
        [&](std::uint64_t k, const std::string& operation, const auto& interrupted) {
          if (k == 0) {
            ASSERT_TRUE(interrupted.ok());
            return;
          }
          // A refused hand-off to the system trash leaves the old content
          // where it is and the recovery goes on; every other step stops it.
          if (!testing::is_system_trash_step(operation)) {
            EXPECT_FALSE(interrupted.ok());
          }
          // Nothing is lost in between either: every entry is somewhere.
          auto rerun = storage::recover_interrupted_restore(*opened(), root());
          ASSERT_TRUE(rerun.ok()) << rerun.error().display();
          EXPECT_EQ(snapshot(root()), *c.expected);
        });
  }
}

TEST_F(RestoreRecoveryTest, AnInterruptedRollBackKeepsTheOldEntriesAlreadyBack) {
  // Phase 2 had begun; the recovery put some old entries back into the root
  // and stopped there. The next opening must keep them.
  auto build = [this] {
    fs::remove_all(root());
    write_tree(old(), kOld);
    phase_file();
    write_tree(root(), kNew, {"일기"});
    write_tree(staging(), kNew, tops_except(kNew, {"일기"}));
  };
  bool some_back = false;
  for (std::uint64_t k = 1; !some_back; ++k) {
    build();
    platform::set_fault_plan({platform::FaultPlan::Action::Fail, k, EIO});
    auto stopped = storage::recover_interrupted_restore(*opened(), root());
    platform::clear_fault_plan();
    ASSERT_FALSE(stopped.ok()) << "the recovery never stopped with old entries back";
    some_back = fs::exists(root() / ".assets") && fs::exists(old() / "장보기.md");
  }
  const Json reply = open(root());
  EXPECT_EQ(reply.value("recovered", false), true);
  EXPECT_EQ(snapshot(root()), kOld);
}

// An earlier version wrote an empty phase file, which cannot tell the
// archive's entries from others: what the root holds is taken for restored
// content as before, but it goes to the system trash, never deleted.
TEST_F(RestoreRecoveryTest, AnEmptyPhaseFileSendsTheRootsEntriesToTheSystemTrash) {
  testing::clear_program_system_trash();
  write_tree(old(), kOld);
  phase_file();
  write_tree(root(), kNew, {"일기", ".vellox-storage"});
  write_tree(staging(), kNew, {"계획.md", ".trash"});
  testing::write_bytes(root() / "받은 파일.md", "someone else's");
  const Json reply = open(root());
  EXPECT_EQ(reply.value("recovered", false), true);
  EXPECT_EQ(snapshot(root()), kOld);
  expect_in_the_system_trash({{"일기/화요일.md", "new tuesday"}, {"받은 파일.md", "someone else's"}});
}

// A phase file far larger than any the app writes (another program's,
// or a disk's damage): 1 TiB, sparse, of zeros or beginning as a record
// does. It is not read: it cannot tell which entries came from the archive,
// so the opening answers as for an empty one, the old content back and
// what the root held in the system trash.
TEST_F(RestoreRecoveryTest, APhaseFileFarLargerThanAnyTheAppWritesIsNotReadAndLosesNothing) {
  const std::pair<const char*, std::string> heads[] = {{"zeros", ""}, {"a record's head", "vellox-restore-phase2 3\n"}};
  for (const auto& [name, head] : heads) {
    SCOPED_TRACE(name);
    fs::remove_all(root());
    testing::clear_program_system_trash();
    write_tree(old(), kOld);
    write_tree(root(), kNew, {"일기", ".vellox-storage"});
    write_tree(staging(), kNew, {"계획.md", ".trash"});
    testing::write_bytes(root() / "받은 파일.md", "someone else's");
    const fs::path phase = old() / ".vellox-restore-phase2";
    testing::write_bytes(phase, head);
    if (::truncate(phase.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";

    const auto began = std::chrono::steady_clock::now();
    const Json reply = open(root());
    // Liveness only: an answer at all, not a read of the whole file.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    EXPECT_EQ(reply.value("recovered", false), true);
    // Never read here either, should the opening have left it.
    ASSERT_EQ(reply.value("kind", ""), "opened") << reply.dump();
    ASSERT_FALSE(fs::exists(phase));
    EXPECT_EQ(snapshot(root()), kOld);
    expect_in_the_system_trash({{"일기/화요일.md", "new tuesday"}, {"받은 파일.md", "someone else's"}});
  }
}

// The other side of that bound: an exchange whose record would be longer
// than the recovery reads (thousands of files with paths near the longest
// a system allows) never writes it. It stops before its second phase, and
// the storage holds its old content.
TEST_F(RestoreRecoveryTest, AnExchangeWhoseRecordTheRecoveryWouldNotReadStopsBeforeItsSecondPhase) {
  write_tree(root(), kOld);
  std::string deep;
  for (int level = 0; level < 15; ++level) deep += (level ? "/" : "") + std::string(240, 'd') + std::to_string(level);
  const fs::path folder = staging() / deep;
  fs::create_directories(folder);
  const std::string long_name(100, 'f');
  // A file's line holds twice its path's bytes beside its numbers.
  const std::size_t line = 2 * (deep.size() + 1 + long_name.size());
  const std::size_t files = storage::kMostPhaseRecordBytes / line + 1;
  storage::ArchiveChecksums checksums;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = long_name + std::to_string(i);
    testing::write_bytes(folder / name, "x");
    checksums[deep + "/" + name] = 0;
  }
  auto storage_folder = opened();
  auto staged = platform::RootFolder::open_beneath(*storage_folder, ".vellox-restore.tmp");
  ASSERT_TRUE(staged.ok());
  auto swapped = storage::swap_in_restored_tree(*storage_folder, root(), **staged, {}, checksums);
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().display().find("너무 많습니다"), std::string::npos) << swapped.error().display();
  EXPECT_EQ(snapshot(root()), kOld);
}

TEST_F(RestoreRecoveryTest, AFolderInTheWayStopsTheRecoveryAndKeepsBothForTheNextRun) {
  // Another program made a folder of an old entry's name in the root after a
  // crash in phase 1: nothing is put over it and nothing is deleted.
  write_tree(root(), kOld, {".vellox-storage"});
  write_tree(old(), kOld, tops_except(kOld, {".vellox-storage"}));
  testing::write_bytes(root() / "일기/stranger.txt", "someone else's");
  auto result = storage::recover_interrupted_restore(*opened(), root());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(testing::read_bytes(root() / "일기/stranger.txt"), "someone else's");
  for (const auto& [rel, bytes] : kOld) {
    const std::string in_old = std::string(".vellox-restore-old.tmp/") + rel;
    EXPECT_TRUE(fs::exists(root() / rel) || fs::exists(root() / in_old)) << rel;
  }
  EXPECT_TRUE(fs::exists(old() / "일기/월요일.md"));

  // Once the folder is out of the way, the next run finishes the job.
  fs::rename(root() / "일기", dirs.home() / "stranger");
  auto rerun = storage::recover_interrupted_restore(*opened(), root());
  ASSERT_TRUE(rerun.ok());
  EXPECT_EQ(*rerun, RestoreRecovery::RolledBack);
  EXPECT_EQ(snapshot(root()), kOld);
}

// Where no system trash takes the content a restore replaced, each file
// of it that the automatic backup holds is deleted. Another program puts a
// file of its own at the name of such a file right after its bytes were
// compared: that file is never deleted with it.
TEST_F(RestoreRecoveryTest, AFilePutAtAKeptFilesNameAfterItsComparisonIsNeverDeleted) {
  write_tree(root(), kOld);
  write_tree(staging(), kNew);
  const fs::path theirs = dirs.home() / "theirs.md";
  testing::write_bytes(theirs, "someone else's");
  const auto folder = opened();
  const auto staged = platform::RootFolder::open_beneath(*folder, staging()).value();
  testing::HomeTrashLink no_trash(root());
  bool compared = false;
  bool put = false;
  const storage::KeptElsewhere kept = [&](const platform::RootFolder& in, const std::string& name,
                                          const std::string& rel) {
    const auto bytes = platform::read_regular_file_no_follow(in, name);
    const bool same = rel == "장보기.md" && bytes.ok() && *bytes == "old list";
    compared = compared || same;
    return same;
  };
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view) {
    if (!compared || put) return 0;
    put = true;
    const fs::path at = done() / "장보기.md";
    if (fs::exists(at))
      EXPECT_EQ(::renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE), 0);
    else
      fs::rename(theirs, at);
    return 0;
  };
  platform::set_fault_plan(plan);
  auto swapped = storage::swap_in_restored_tree(*folder, root(), *staged, kept, {});
  platform::clear_fault_plan();
  ASSERT_TRUE(swapped.ok()) << swapped.error().display();
  ASSERT_TRUE(put) << "no file was compared";
  // The other program's file stays, and so does what no backup holds; the
  // folder the files were compared in is gone.
  Tree expected = kOld;
  expected["장보기.md"] = "someone else's";
  EXPECT_EQ(snapshot(done()), expected);
}

TEST_F(RestoreRecoveryTest, ListingLeavesOutOnlyTheReservedNames) {
  write_tree(root(), kOld);
  for (const char* name : {".vellox-restore.tmp", ".vellox-restore-old.tmp", ".vellox-restore-done.tmp",
                           ".vellox-restore-phase2"})
    fs::create_directories(root() / name);
  for (const char* near : {".Vellox-restore.tmp", ".vellox-restore.tmp2", "vellox-restore-old.tmp"})
    testing::write_bytes(root() / near, "keep");
  auto names = storage::list_entries_except_restore_temps(*opened(), root());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{".Vellox-restore.tmp", ".assets", ".vellox-restore.tmp2",
                                              ".vellox-storage", "Thumbs.db", "vellox-restore-old.tmp",
                                              "일기", "장보기.md"}));
  auto missing = storage::list_entries_except_restore_temps(*opened(), root() / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST_F(RestoreRecoveryTest, DeletingATemporaryFolderNeverFollowsLinks) {
  const fs::path outside = dirs.home() / "outside";
  write_tree(outside, kOld);
  write_tree(root(), kNew);
  write_tree(done(), kOld, {"일기"});
  fs::create_directory_symlink(outside, done() / "link-to-folder");
  fs::create_symlink(outside / "장보기.md", done() / "link-to-file");
  auto result = storage::recover_interrupted_restore(*opened(), root());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, RestoreRecovery::CleanedUp);
  EXPECT_FALSE(fs::exists(done()));
  EXPECT_EQ(snapshot(outside), kOld);
  // Handed to the system trash whole, links and all, never deleted.
  bool trashed = false;
  for (const auto& e : fs::directory_iterator(testing::program_system_trash() / "files"))
    trashed = trashed || (fs::is_symlink(e.path() / "link-to-folder") && fs::exists(e.path() / "일기/월요일.md"));
  EXPECT_TRUE(trashed);
}

}  // namespace
}  // namespace vellox
