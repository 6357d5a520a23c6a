// The machine dies in the middle of a backup, a restore or a storage move.
// For every mutating file call k of a clean run, the command runs again on
// a fresh copy of the same storage in a child that dies right before call k.
// The child runs the command's blocking work, where every file operation
// happens (a forked child has none of the parent's worker threads). Then
// the app starts again and opens its storage: the storage holds the
// complete old content or the complete new content, nothing of the restore's
// reserved names is left, and the backup folder holds only whole archives
// (a half-written "….zip.tmp" is never listed, and the next backup sweeps it).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/move_record.h"
#include "backup/relocate.h"
#include "backup/restore.h"
#include "backup/zip_reader.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "support/fault_sweep.h"
#include "support/invoke_apart.h"
#include "support/killed_move.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "support/temp_dir.h"
#include "text/hex.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;
using testing::StorageFixture;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";

class CrashBackup : public ::testing::Test, public StorageFixture {
 protected:
  CrashBackup() : StorageFixture(testing::StorageOptions{}.recorded("store", kId)) {}
  ~CrashBackup() override { platform::clear_fault_plan(); }

  fs::path backups() const { return dirs.home() / "Documents" / "Vellox 백업"; }
  fs::path folder() const { return backups() / ("store_" + kId.substr(0, 8)); }
  fs::path target() const { return dirs.home() / "moved"; }

  void seed_old() {
    fs::remove_all(root);
    fs::create_directories(root);
    testing::make_storage(root, kId);
    put("일기.md", testing::memo_bytes({"# 일기", "비"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획", "![지도](../.assets/map.png)"}));
    put(".assets/map.png", "\x89PNG map");
    put(".trash/2024-01-01_0000_x/x.md", "trashed");
  }

  // The storage and its surroundings as every run starts them.
  void reset(const std::function<void()>& extra) {
    seed_old();
    fs::remove_all(backups());
    fs::remove_all(target());
    fs::create_directories(target());
    set_current_storage(root, kId);
    // The storage seeded anew is another folder than the one connected
    // before: the app connects it, as an opening does.
    ASSERT_TRUE(storage::connect_storage_at(root, kId).ok());
    // What the last run left in the app's own folder would change the calls
    // of the next: a move that finds its record already written skips
    // writing it, and a configuration write that finds the temporary file
    // of one that died first removes it.
    fs::remove(app_data() / "pending-move.json");
    for (const auto& e : fs::directory_iterator(app_data()))
      if (e.path().extension() == ".tmp" || e.path().filename().native().starts_with("move-in-progress"))
        fs::remove(e.path());
    if (extra) extra();
  }

  // A new start: the app sets itself up and opens the storage that its
  // configuration names.
  fs::path start_again() {
    restart();
    context->hooks.setup();
    const auto current = config().current_storage;
    EXPECT_TRUE(current);
    auto reply = call("open_storage", Json{{"path", current->string()}, {"createIfEmpty", false}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return *current;
  }

  // Every archive in the backup folder is whole: it opens, and every entry
  // reads to its end with the right size and CRC.
  std::string judge_backup_folder() const {
    if (!fs::exists(folder())) return {};
    for (const auto& e : fs::directory_iterator(folder())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".zip.tmp")) continue;
      auto reader = backup::ZipReader::open(e.path());
      if (!reader) return name + ": " + reader.error().text;
      for (std::size_t i = 0; i < reader->entries().size(); ++i) {
        auto stream = reader->open_entry(i);
        if (!stream) return name + ": " + stream.error().text;
        if (auto r = stream->skip_to_end(); !r) return name + ": " + r.error().text;
      }
    }
    return {};
  }

  // After each stop: whichever of the acceptable contents the storage now
  // holds, and the archives whole.
  void for_every_stop(const std::string& command, const std::function<bool()>& work,
                      const std::function<void()>& extra,
                      const std::function<std::string(const fs::path& current)>& judge) {
    testing::sweep_calls_in_child(
        command + " dying", testing::crashing(), [&] { reset(extra); },
        [&] { return std::string(work() ? "ok" : "failed"); },
        [&](std::uint64_t k, const testing::ChildRun& run) {
          if (k == 0) {
            EXPECT_EQ(run.answer, "ok") << command << " failed without a fault";
            ASSERT_GT(run.calls, 0u);
            return;
          }
          const fs::path current = start_again();
          EXPECT_EQ(judge(current), "");
          EXPECT_EQ(judge_backup_folder(), "");
        });
    if (HasFatalFailure()) return;
    // The next backup after the last stop sweeps what was left half written.
    ASSERT_TRUE(backup_now());
    for (const auto& e : fs::directory_iterator(folder())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
  }

  std::set<std::string> move_records() const { return testing::move_records(app_data()); }

  // A move of the connected storage into `to`, killed as it comes to its
  // n-th file to copy.
  void kill_move(const fs::path& to, int at_copy) {
    const auto run = testing::kill_move(app_data(), to, /*into_folder=*/false, at_copy);
    ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
  }

  // A start that sets the app up and opens nothing.
  void start() {
    restart();
    context->hooks.setup();
  }

  bool backup_now() {
    std::atomic<bool> never{false};
    const auto config = this->config();
    // Looked up as the dispatcher does for the command: the storage seeded
    // anew, beneath its open folder.
    auto connected = storage::connected_storage_root(app_data());
    if (!connected) return false;
    return backup::write_backup_archive(connected->folder, connected->root, *backup::resolve_backup_location(config), kId,
                                        {config.backup.keep_count, {}}, never, nullptr)
        .ok();
  }

  Snapshot old_content() {
    seed_old();
    return snapshot();
  }
};

TEST_F(CrashBackup, BackupStart) {
  const Snapshot before = old_content();
  for_every_stop(
      "backup_start", [&] { return backup_now(); }, nullptr,
      [&](const fs::path& current) { return testing::tree_snapshot(current) == before ? "" : "the storage changed"; });
}

TEST_F(CrashBackup, BackupRestore) {
  // The archive to restore: another content of the same storage, kept
  // outside the backup folder.
  seed_old();
  put("새 메모.md", testing::memo_bytes({"# 새 메모"}));
  fs::remove_all(root / "여행");
  ASSERT_TRUE(backup_now());
  const Snapshot restored = snapshot();
  auto listed = backup::list_storage_backups(folder(), kId);
  ASSERT_TRUE(listed.ok() && listed->size() == 1);
  const fs::path archive = dirs.home() / "saved.zip";
  fs::copy_file(listed->front().path, archive, fs::copy_options::overwrite_existing);
  const Snapshot before = old_content();

  for_every_stop(
      "backup_restore",
      [&] {
        auto connected = storage::connected_storage_root(app_data());
        return connected && backup::restore_from_backup(app_data(), *connected, archive).ok();
      },
      nullptr,
      [&](const fs::path& current) -> std::string {
        const Snapshot now = testing::tree_snapshot(current);
        if (now == before || now == restored) return {};
        std::string out = "neither the old nor the restored content:";
        for (const auto& [k, v] : now)
          if (!before.count(k) && !restored.count(k)) out += " +" + k;
        return out;
      });
}

TEST_F(CrashBackup, MoveStorage) {
  const Snapshot before = old_content();
  for_every_stop(
      "move_storage",
      [&] {
        auto connected = storage::connected_storage_root(app_data());
        return connected && backup::relocate_storage(app_data(), *connected, target(), nullptr).ok();
      },
      nullptr,
      [&](const fs::path& current) -> std::string {
        // The old folder is only ever read.
        if (testing::tree_snapshot(root) != before) return "the old folder changed";
        if (testing::tree_snapshot(current) != before) return "the connected storage is not whole: " + current.string();
        return {};
      });
}

// A move dies before its copy, in the middle of it, after it before the
// configuration names the new folder, or after that: the next start leaves
// no copy of the storage where it was going, unless the storage is there
// now, and what the chosen folder held before stays as it was.
TEST_F(CrashBackup, KilledMoveLeavesNoCopyBehind) {
  const Snapshot before = old_content();
  const fs::path chosen = dirs.home() / "chosen";
  const Snapshot users = {{"내 파일.txt", "mine"}, {"사진/", ""}, {"사진/a.jpg", "jpg"}};
  Snapshot with_empty = users;
  with_empty["Vellox/"] = "";
  struct Case {
    const char* what;
    bool into_folder;  // into "Vellox" inside the chosen folder, as the command's choice
    Snapshot there;    // what the chosen folder holds before
  };
  const std::vector<Case> cases = {
      {"an empty folder", false, {}},
      {"a folder made beside the user's files", true, users},
      {"an empty folder there before beside the user's files", true, with_empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = c.into_folder ? chosen : target();
    const fs::path dest = c.into_folder ? chosen / "Vellox" : target();
    for_every_stop(
        "move_storage",
        [&] {
          auto connected = storage::connected_storage_root(app_data());
          if (!connected) return false;
          auto moved = c.into_folder
                           ? backup::relocate_storage_into_folder(app_data(), *connected, dest, nullptr)
                           : backup::relocate_storage(app_data(), *connected, dest, nullptr);
          return moved.ok();
        },
        [&] {
          fs::remove_all(chosen);
          fs::create_directories(folder);
          testing::restore_tree(folder, c.there);
        },
        [&](const fs::path& current) -> std::string {
          if (testing::tree_snapshot(root) != before) return "the old folder changed";
          if (testing::tree_snapshot(current) != before) return "the connected storage is not whole: " + current.string();
          if (!move_records().empty()) return "the move's record is left: " + *move_records().begin();
          if (current == dest && folder == dest) return {};
          Snapshot left = testing::tree_snapshot(folder);
          if (current == dest)
            for (auto it = left.begin(); it != left.end();)
              it = it->first.starts_with("Vellox/") && !c.there.count(it->first) ? left.erase(it) : std::next(it);
          if (left == c.there) return {};
          std::string out = "the chosen folder holds";
          for (const auto& [k, v] : left)
            if (!c.there.count(k)) out += " +" + k;
          for (const auto& [k, v] : c.there)
            if (!left.count(k)) out += " -" + k;
          return out;
        });
    if (HasFatalFailure()) return;
  }
}

// Another copy of the app starts while the first one moves the storage:
// the start leaves that move's copy alone. Once the first one is killed,
// the next start takes its copy away.
TEST_F(CrashBackup, AStartLeavesAMoveAtWorkInAnotherCopyAlone) {
  const Snapshot before = old_content();
  reset(nullptr);
  const fs::path reached = dirs.home() / "reached";
  const fs::path go = dirs.home() / "go";
  auto wait_for = [](const fs::path& file) {
    for (int i = 0; i < 6000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(file);
  };
  // The first copy holds at its second file until it is told, then dies.
  std::atomic<int> copies{0};
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "copy_file_new" && ++copies == 2) {
      testing::write_bytes(reached, "");
      wait_for(go);
      _exit(testing::kCrashExitCode);
    }
    return 0;
  };
  testing::ChildRun run;
  std::thread first([&] {
    run = testing::run_in_child(plan, [&] {
      auto connected = storage::connected_storage_root(app_data());
      return std::string(connected && backup::relocate_storage(app_data(), *connected, target(), nullptr).ok()
                             ? "ok"
                             : "failed");
    });
  });
  const bool held = wait_for(reached);
  Snapshot copied;
  if (held) {
    copied = testing::tree_snapshot(target());
    restart();
    context->hooks.setup();
  }
  testing::write_bytes(go, "");
  first.join();
  ASSERT_TRUE(held) << "the move never reached its second file";
  EXPECT_FALSE(copied.empty());
  EXPECT_EQ(testing::tree_snapshot(target()), copied) << "the start touched the copy of a move at work";
  EXPECT_EQ(run.exit_code, testing::kCrashExitCode);

  const fs::path current = start_again();
  EXPECT_EQ(current, root);
  EXPECT_EQ(testing::tree_snapshot(root), before);
  EXPECT_EQ(testing::tree_snapshot(target()), Snapshot{}) << "the killed move's copy is left";
}

// The user puts something into the target of a killed move before the next
// start: at a memo's place an empty file, or the memo's first line (what a
// copy cut short holds), or a file of their own. The start takes the move's
// copy away; what the user put there is where they put it, or in the system
// trash, with its bytes.
TEST_F(CrashBackup, AKilledMovesCleanUpLosesNoFileOfTheUsers) {
  struct Case {
    const char* what;
    std::string rel;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"an empty file at a memo's place", "일기.md", ""},
      {"a memo's first line at its place", "일기.md", "# 일기\r\n"},
      {"a file of the user's own", "내 파일.txt", "mine"},
      {"an empty file of the user's own in a folder", "여행/빈 파일.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::clear_program_system_trash();
    reset(nullptr);
    kill_move(target(), 3);
    if (HasFatalFailure()) return;
    fs::remove(target() / c.rel);
    testing::write_bytes(target() / c.rel, c.bytes);
    start();
    // Where the user's file may still be: at its place, in its folders.
    Snapshot in_place = {{c.rel, c.bytes}};
    for (fs::path up = fs::path(c.rel).parent_path(); !up.empty(); up = up.parent_path())
      in_place[up.string() + "/"] = "";
    const Snapshot left = testing::tree_snapshot(target());
    const auto trashed = testing::program_system_trash_file(target() / c.rel);
    EXPECT_TRUE((left.count(c.rel) && left.at(c.rel) == c.bytes) || trashed == c.bytes)
        << "the user's file is neither in the target nor in the system trash";
    for (const auto& [rel, bytes] : left) EXPECT_TRUE(in_place.count(rel)) << "left of the copy: " << rel;
    EXPECT_EQ(move_records(), std::set<std::string>{});
  }
}

// A killed move's folder the user opened as a storage of its own before
// the next start (the app gives it an id of its own beside the storage's),
// worked in (a memo edited, one written), and then left for the storage,
// the folder gone from the recent list. The start takes nothing of it,
// neither the memos the user did not touch, and the record goes.
TEST_F(CrashBackup, AKilledMovesFolderOpenedAsAStorageOfItsOwnKeepsEveryFile) {
  const Snapshot before = old_content();
  reset(nullptr);
  // Killed at its last file: the marker and the memos before it copied.
  kill_move(target(), 5);
  if (HasFatalFailure()) return;
  int untouched = 0;
  for (const auto& [rel, bytes] : testing::tree_snapshot(target()))
    untouched += !rel.ends_with("/") && rel != "일기.md" && rel != ".vellox-storage" && before.count(rel);
  ASSERT_GT(untouched, 0) << "the move copied no memo the user leaves as it is";

  auto opened = call("open_storage", Json{{"path", target().string()}, {"createIfEmpty", false}});
  ASSERT_TRUE(opened.ok) << opened.value;
  ASSERT_EQ(opened.value.value("duplicateOf", Json()), Json(root.string())) << opened.value;
  testing::write_bytes(target() / "일기.md", testing::memo_bytes({"# 일기", "고친 글"}));
  testing::write_bytes(target() / "새 메모.md", testing::memo_bytes({"# 새 메모"}));
  auto back = call("open_storage", Json{{"path", root.string()}, {"createIfEmpty", false}});
  ASSERT_TRUE(back.ok) << back.value;
  ASSERT_TRUE(call("remove_recent_storage", Json{{"path", target().string()}}).ok);
  // All but the move's own file, which goes.
  Snapshot users = testing::tree_snapshot(target());
  ASSERT_EQ(std::erase_if(users, [](const auto& e) { return e.first.starts_with(".vellox-move-"); }), 1u);

  start();
  EXPECT_EQ(testing::tree_snapshot(target()), users);
  EXPECT_EQ(testing::tree_snapshot(root), before);
  EXPECT_EQ(move_records(), std::set<std::string>{});
}

// A start that cannot judge a killed move (the storage away) keeps its
// record; the user then puts a whole copy of their own storage at the
// target's place. The next start takes nothing of it: it is not the folder
// the move wrote into.
TEST_F(CrashBackup, AUsersOwnCopyAtAKilledMovesPlaceIsNotTakenForItsCopy) {
  const Snapshot before = old_content();
  reset(nullptr);
  kill_move(target(), 3);
  if (HasFatalFailure()) return;
  const fs::path away = dirs.home() / "away";
  fs::rename(root, away);
  start();
  EXPECT_EQ(move_records().size(), 1u) << "the record went though the storage was away";
  fs::rename(away, root);
  fs::remove_all(target());
  fs::copy(root, target(), fs::copy_options::recursive);
  testing::write_bytes(target() / "내 메모.md", testing::memo_bytes({"# 내 메모"}));
  const Snapshot users = testing::tree_snapshot(target());
  start();
  EXPECT_EQ(testing::tree_snapshot(target()), users);
  EXPECT_EQ(testing::tree_snapshot(root), before);
}

// A record of the earlier form (one file for every move, as an earlier
// version of the app wrote it) names its target by its path alone: nothing
// tells that the folder there is the one the move wrote into. The start
// takes only the app's own files there (a write probe), never a copy of
// the storage that may be the user's, and the record goes.
TEST_F(CrashBackup, ARecordOfTheEarlierFormTakesNothingButTheAppsOwnFiles) {
  reset(nullptr);
  fs::copy(root, target(), fs::copy_options::recursive);
  const Snapshot copy = testing::tree_snapshot(target());
  testing::write_bytes(target() / ".vellox-write-check-0123456789abcdef0123456789abcdef.tmp", "ok");
  testing::write_bytes(app_data() / "move-in-progress.json",
                       Json{{"storage", text::hex_of(root.native())},
                            {"target", text::hex_of(target().native())},
                            {"madeTarget", false},
                            {"checked", true}}
                           .dump());
  start();
  EXPECT_EQ(testing::tree_snapshot(target()), copy);
  EXPECT_EQ(move_records(), std::set<std::string>{});
}

// The record of a killed move stays until a start has judged that move's
// copy. Another copy of the program moving the storage, refused while it is
// held, or a later move that goes through (after a start that could not
// judge it, the storage being away) leaves it as it was, and the next
// start takes the killed move's copy away.
TEST_F(CrashBackup, TheRecordOfAKilledMoveOutlivesTheMovesAfterIt) {
  const fs::path later = dirs.home() / "later";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "a move refused" : "a later move");
    reset(nullptr);
    fs::remove_all(later);
    fs::create_directories(later);
    kill_move(target(), 3);
    if (HasFatalFailure()) return;
    const auto killed = move_records();
    ASSERT_EQ(killed.size(), 1u);
    if (refused) {
      testing::LockHeldApart other(root);
      ASSERT_TRUE(other.held());
      auto moved = backup::relocate_storage(app_data(), connected_storage(), later, nullptr);
      ASSERT_FALSE(moved.ok());
      EXPECT_EQ(moved.error().code, ErrorCode::FileInUse) << moved.error().message;
    } else {
      const fs::path away = dirs.home() / "away";
      fs::rename(root, away);
      start();
      fs::rename(away, root);
      ASSERT_TRUE(storage::connect_storage_at(root, kId).ok());
      auto moved = backup::relocate_storage(app_data(), connected_storage(), later, nullptr);
      ASSERT_TRUE(moved.ok()) << moved.error().message;
    }
    const auto now = move_records();
    EXPECT_TRUE(std::includes(now.begin(), now.end(), killed.begin(), killed.end()))
        << "the killed move's record is gone";
    start();
    EXPECT_EQ(testing::tree_snapshot(target()), Snapshot{}) << "the killed move's copy is left";
    EXPECT_EQ(move_records(), std::set<std::string>{});
  }
}

// The move into a folder of its own inside the chosen folder, asked for as
// the page asks (the command, in a process of its own), killed before each
// of its file calls in turn until one run goes through: after the next
// start the chosen folder holds what it held, and the storage where the
// configuration names it; no record is left.
TEST_F(CrashBackup, AMoveIntoASubfolderKilledAtAnyCallLeavesTheChosenFolderAsItWas) {
  const Snapshot before = old_content();
  const fs::path chosen = dirs.home() / "chosen";
  const Snapshot users = {{"내 파일.txt", "mine"}};
  bool went_through = false;
  for (int k = 1; k < 200 && !went_through; ++k) {
    SCOPED_TRACE("killed before file call " + std::to_string(k));
    reset([&] {
      fs::remove_all(chosen);
      fs::create_directories(chosen);
      testing::restore_tree(chosen, users);
    });
    const auto run = testing::invoke_apart(VELLOX_INVOKE_PATH, "move_storage",
                                           Json{{"path", chosen.string()}, {"inSubfolder", true}},
                                           {"VELLOX_FAULT=crash:" + std::to_string(k)}, testing::kNoAnswerAfter);
    went_through = run.exit_code == 0;
    if (!went_through) ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.out << run.err;
    start();
    const auto current = config().current_storage;
    ASSERT_TRUE(current);
    EXPECT_EQ(testing::tree_snapshot(*current), before);
    Snapshot left = testing::tree_snapshot(chosen);
    if (*current == chosen / "Vellox") std::erase_if(left, [](const auto& e) { return e.first.starts_with("Vellox/"); });
    EXPECT_EQ(left, users);
    EXPECT_EQ(move_records(), std::set<std::string>{});
    if (HasFailure()) return;
  }
  EXPECT_TRUE(went_through);
}

// The start compares a killed move's copy of a large file with the
// storage's in pieces: its memory does not grow with the file. The peak is
// printed (a figure, not a check).
TEST_F(CrashBackup, AKilledMovesCopyOfALargeFileGoes) {
  reset(nullptr);
  kill_move(target(), 2);
  if (HasFatalFailure()) return;
  constexpr std::uintmax_t kSize = std::uintmax_t{512} << 20;
  for (const fs::path& file : {root / "큰 파일.bin", target() / "큰 파일.bin"}) {
    std::ofstream(file).close();
    fs::resize_file(file, kSize);
  }
  const auto kib = [](const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size() + 1));
    return 0L;
  };
  const auto run = testing::run_in_child({}, [&] {
    const long at_start = kib("VmRSS");
    (void)backup::clean_up_killed_moves(app_data());
    return std::to_string(kib("VmHWM") - at_start);
  });
  ASSERT_TRUE(run.answered);
  std::printf("the clean-up of a 512 MiB copy: peak memory %s KiB above the start's\n", run.answer.c_str());
  EXPECT_FALSE(fs::exists(target() / "큰 파일.bin"));
  EXPECT_EQ(move_records(), std::set<std::string>{});
}

}  // namespace
}  // namespace vellox
