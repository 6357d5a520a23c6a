// The machine dies in the middle of a backup, a restore or a storage move.
// For every mutating file call k of a clean run, the command runs again on
// a fresh copy of the same storage in a child that dies right before call k.
// The child runs the command's blocking work, where every file operation
// happens (a forked child has none of the parent's worker threads). Then
// the app starts again and opens its storage: the storage holds the
// complete old content or the complete new content, nothing of the restore's
// reserved names is left, and the backup folder holds only whole archives
// (a half-written "….zip.tmp" is never listed, and the next backup sweeps it).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/archive.h"
#include "backup/relocate.h"
#include "backup/restore.h"
#include "backup/zip_reader.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "support/temp_dir.h"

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
    fs::remove(app_data() / "move-in-progress.json");
    for (const auto& e : fs::directory_iterator(app_data()))
      if (e.path().extension() == ".tmp") fs::remove(e.path());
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

}  // namespace
}  // namespace vellox
