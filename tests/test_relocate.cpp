// Moving the storage to another folder: the copy, its check and the switch,
// the progress by step, the target checks, the clean-up of a failed copy
// (only what the copy made), the old folder afterwards, and the move beside
// other writers: another copy of the program saving (held off by the write
// gate), a program writing plain files (the look after the copy copies
// again what changed, or the move fails naming it).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "backup/flags.h"
#include "backup/relocate.h"
#include "index/search_index.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "storage/marker.h"
#include "storage/restore_recovery.h"
#include "support/invoke_apart.h"
#include "support/killed_move.h"
#include "support/path_swapper.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::app_error;
using testing::StorageTest;
using testing::kNoAnswerAfter;
using testing::wait_for;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

const std::string kId = "0123456789abcdef0123456789abcdef";

struct RelocateTest : StorageTest {
  RelocateTest() : StorageTest(testing::StorageOptions{}.recorded("store", kId)) {
    put("일기.md", testing::memo_bytes({"# 일기"}));
    put("여행/계획.md", testing::memo_bytes({"# 계획"}));
    put("old.tmp/in.md", "in a .tmp folder");
    put("draft.md.TMP", "left out");
    put(".assets/a.png", "png");
    put(".trash/b/x.md", "trashed");
    put(".Trash-1000/files/gone.md", "the volume's own trash");  // the storage is a volume's top
    mkdirs({"빈 폴더"});
    fs::create_symlink(root / "일기.md", root / "link.md");
  }
  fs::path target(const std::string& name = "new") const {
    const fs::path t = dirs.home() / name;
    fs::create_directories(t);
    return t;
  }
  std::map<std::string, std::string> expected_copy() const {
    auto s = snapshot();
    s.erase("draft.md.TMP");
    s.erase("link.md@");
    std::erase_if(s, [](const auto& e) { return e.first.starts_with(".Trash-1000"); });
    return s;
  }
  std::vector<Json> move_events() const {
    std::vector<Json> out;
    for (const auto& e : host->events())
      if (e.name == "vellox://storage-move-progress") out.push_back(e.payload);
    return out;
  }
};

TEST_F(RelocateTest, MovesCopiesChecksAndSwitches) {
  const auto expected = expected_copy();
  const auto before = snapshot();
  const auto old_time = fs::last_write_time(root / "여행/계획.md");
  const fs::path to = target();
  fs::create_directories(dirs.cache() / "Vellox" / "cache" / kId / "thumbs");
  auto reply = call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, (Json{{"path", to.string()}, {"id", kId}, {"oldPath", root.string()}, {"files", 6}}));
  EXPECT_EQ(testing::tree_snapshot(to), expected);
  EXPECT_EQ(fs::last_write_time(to / "여행/계획.md"), old_time);
  EXPECT_EQ(snapshot(), before);  // the old folder is only read
  EXPECT_EQ(config().current_storage, to);
  EXPECT_EQ(config().recent_storages.at(0), testing::recent_entry_of(to, kId));
  EXPECT_FALSE(fs::exists(dirs.cache() / "Vellox" / "cache" / kId));
  EXPECT_FALSE(backup::BACKUP_RUNNING.load());

  auto events = move_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (Json{{"stage", "backup"}, {"done", 0}, {"total", 0}, {"backupName", nullptr}}));
  EXPECT_EQ(events[1]["stage"], "copy");
  EXPECT_EQ(events[1]["done"], 0);
  EXPECT_TRUE(events[1]["backupName"].is_string());
  EXPECT_EQ(events.back()["stage"], "switch");
  EXPECT_EQ(events.back()["done"], 6);
  EXPECT_EQ(events[events.size() - 2]["stage"], "verify");

  auto pending = call("pending_old_storage");
  ASSERT_TRUE(pending.ok);
  EXPECT_EQ(pending.value, (Json{{"oldPath", root.string()}, {"newPath", to.string()}}));
  EXPECT_EQ(call("pending_old_storage").value, pending.value);  // written back while the old folder is there
}

TEST_F(RelocateTest, TargetChecks) {
  struct Case {
    std::string name;
    fs::path path;
    bool in_subfolder;
    Json answer;  // {"kind"} or an error
  };
  const fs::path busy = target("busy");
  testing::write_bytes(busy / "desktop.ini", "hidden");
  const fs::path other = target("other-storage");
  testing::make_storage(other, "another");
  fs::create_directories(other / "inside");
  testing::write_bytes(dirs.home() / "file.txt", "x");
  const Json overlap = app_error("INVALID_INPUT", "현재 저장 폴더와 겹치는 위치는 고를 수 없습니다", "새 폴더가 현재 저장 폴더와 겹침");
  const std::vector<Case> cases = {
      {"empty", target("empty"), false, Json{{"kind", "ready"}}},
      {"holds files", busy, false, Json{{"kind", "otherFiles"}}},
      {"holds files, subfolder", busy, true, Json{{"kind", "ready"}}},
      {"the root", root, false, overlap},
      {"inside the root", root / "여행", false, overlap},
      {"contains the root", dirs.home(), false, overlap},
      {"inside another storage", other / "inside", false,
       app_error("INVALID_INPUT", "다른 저장소(" + other.string() + ") 안의 폴더입니다",
                 "다른 저장소(" + other.string() + ") 안의 폴더입니다")},
      {"a file", dirs.home() / "file.txt", false, Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call("check_move_target", Json{{"path", c.path.string()}, {"inSubfolder", c.in_subfolder}});
    if (c.answer.is_null()) {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value["detail"], "폴더가 아닙니다");
    } else {
      EXPECT_EQ(reply.value, c.answer);
    }
  }
  testing::write_bytes(busy / "Vellox" / "x.md", "occupied");
  EXPECT_EQ(call("check_move_target", Json{{"path", busy.string()}, {"inSubfolder", true}}).value,
            app_error("INVALID_INPUT", "빈 폴더를 골라 주세요", "새 폴더가 비어 있지 않음"));
  EXPECT_EQ(call("check_open_target", Json{{"path", (root / "여행").string()}}).value, overlap);
  EXPECT_TRUE(call("check_open_target", Json{{"path", busy.string()}}).value.is_null());
  auto moved = call("move_storage", Json{{"path", busy.string()}, {"inSubfolder", false}});
  EXPECT_EQ(moved.value, app_error("INVALID_INPUT", "빈 폴더를 골라 주세요", "새 폴더가 비어 있지 않음"));
}

TEST_F(RelocateTest, IntoASubfolderThatFailsRemovesTheSubfolderAgain) {
  const fs::path to = target("parent");
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 10, ENOSPC});
  auto reply = call("move_storage", Json{{"path", to.string()}, {"inSubfolder", true}});
  platform::clear_fault_plan();
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(fs::is_empty(to));
  EXPECT_EQ(config().current_storage, root);
  auto ok = call("move_storage", Json{{"path", to.string()}, {"inSubfolder", true}});
  ASSERT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(ok.value["path"], (to / "Vellox").string());
}

TEST_F(RelocateTest, AFailedCopyRemovesOnlyWhatItMade) {
  const fs::path to = target();
  // Someone else writes into the target while the copy runs; then the copy
  // fails.
  int copied = 0;
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage != backup::MoveStage::Copy || p.done == 0) return;
    if (++copied == 2) {
      testing::write_bytes(to / "stranger.txt", "someone else's");
      if (fs::exists(to / "여행")) testing::write_bytes(to / "여행" / "theirs.txt", "theirs");
      platform::set_fault_plan({platform::FaultPlan::Action::Fail, 3, EIO});
    }
  };
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  platform::clear_fault_plan();
  ASSERT_FALSE(moved.ok());
  auto left = testing::tree_snapshot(to);
  EXPECT_EQ(left.at("stranger.txt"), "someone else's");
  for (const auto& [rel, bytes] : left)
    EXPECT_TRUE(rel == "stranger.txt" || rel == "여행/" || rel == "여행/theirs.txt") << rel;
  EXPECT_EQ(config().current_storage, root);
  EXPECT_FALSE(backup::read_pending_move(app_data()));
}

// Another program puts a file into the new folder while the storage is
// copied there: the move is undone, its answer names that cause, and the
// other program's file stays.
TEST_F(RelocateTest, AFilePutIntoTheNewFolderDuringTheCopyUndoesTheMove) {
  const fs::path to = target();
  bool planted = false;
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage == backup::MoveStage::Verify && !planted) {
      planted = true;
      testing::write_bytes(to / "extra.md", "put there meanwhile");
    }
  };
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), (AppError{ErrorCode::FileInUse, "다른 프로그램이 새 폴더에 파일을 넣어 옮기기를 되돌렸습니다",
                                     "복사하는 동안 새 폴더에 복사하지 않은 파일이 생김"}));
  EXPECT_EQ(testing::tree_snapshot(to), (std::map<std::string, std::string>{{"extra.md", "put there meanwhile"}}));
  EXPECT_EQ(config().current_storage, root);
}

const AppError kForeignFiles{ErrorCode::FileInUse, "다른 프로그램이 새 폴더에 파일을 넣어 옮기기를 되돌렸습니다",
                             "복사하는 동안 새 폴더에 복사하지 않은 파일이 생김"};

// Another program (a sync tool writing into the folder the user chose) puts
// a file of its own at a memo's name in the new folder: renamed over the
// memo's copy once the copy has written it (of the copy's size, or of
// another), or there before the copy came to that name. The move fails
// naming the other program, its undo takes back only its own files, the
// other program's file stays with its bytes, and the storage stays where
// it was.
TEST_F(RelocateTest, AnotherProgramsFileAtACopiedMemosNameUndoesTheMoveAndStays) {
  const std::string memo = testing::read_bytes(root / "일기.md");
  std::string same_size = memo;
  same_size.replace(same_size.size() - 3, 3, "XYZ");
  ASSERT_NE(same_size, memo);
  struct Case {
    const char* what;
    bool before_the_copy;  // else renamed over the copy, before the copy is checked
    std::string theirs;
  };
  const std::vector<Case> cases = {
      {"renamed over the copy, another size", false, "다른 프로그램의 글"},
      {"renamed over the copy, the same size", false, same_size},
      {"there before the copy came to it", true, "다른 프로그램의 글"},
  };
  const auto before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path to = target(std::string("new-") + (c.before_the_copy ? "b" : "a") + std::to_string(c.theirs.size()));
    auto put_theirs = [&] {
      const fs::path temp = to / ".sync-1234";
      testing::write_bytes(temp, c.theirs);
      fs::rename(temp, to / "일기.md");
    };
    bool put = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (c.before_the_copy && operation == "copy_file_new" && !put) {
        put = true;
        put_theirs();
      }
      return 0;
    };
    auto emit = [&](const backup::MoveProgress& p) {
      if (!c.before_the_copy && p.stage == backup::MoveStage::Verify && !put) {
        put = true;
        put_theirs();
      }
    };
    platform::set_fault_plan(plan);
    auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
    platform::clear_fault_plan();
    ASSERT_TRUE(put);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), kForeignFiles);
    EXPECT_EQ(testing::tree_snapshot(to), (std::map<std::string, std::string>{{"일기.md", c.theirs}}));
    EXPECT_EQ(config().current_storage, root);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(testing::move_records(app_data()), std::set<std::string>{});
    if (HasFailure()) return;
  }
}

// The configuration cannot be written at the switch (another copy of the
// program holds the app's records): the move is refused naming that, and
// takes its copy back as any failed move does, so that trying again into
// the same folder moves the storage.
TEST_F(RelocateTest, AMoveRefusedAtItsSwitchTakesItsCopyBackAndMovesWhenTriedAgain) {
  const fs::path to = target();
  std::unique_ptr<testing::LockHeldApart> other;
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage == backup::MoveStage::Switch && !other)
      other = std::make_unique<testing::LockHeldApart>(app_data() / "records.lock");
  };
  auto refused = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  ASSERT_TRUE(other && other->held());
  other.reset();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::FileInUse) << refused.error().message;
  EXPECT_EQ(refused.error().message, "다른 프로그램이 앱 설정을 쓰고 있습니다");
  EXPECT_TRUE(fs::is_empty(to)) << testing::tree_snapshot(to).size() << " left in the new folder";
  EXPECT_EQ(config().current_storage, root);

  auto again = call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(config().current_storage, to);
  EXPECT_EQ(testing::tree_snapshot(to), expected_copy());
}

// What a killed restore left in the storage (its staging, old and done
// folders) is the app's own, no content of the storage: the move leaves it
// out of the copy, as the next opening's recovery would take it away.
TEST_F(RelocateTest, AKilledRestoresFoldersStayOutOfTheCopy) {
  const auto expected = expected_copy();
  for (const auto name : {storage::kRestoreStagingName, storage::kRestoreOldName, storage::kRestoreDoneName})
    put(std::string(name) + "/일기.md", "left by a restore");
  const fs::path to = target();
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, nullptr);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(testing::tree_snapshot(to), expected);
}

TEST_F(RelocateTest, TheOldFolderAfterwards) {
  const fs::path to = target();
  ASSERT_TRUE(call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}}).ok);

  // Kept as a storage of its own: a new id.
  auto keep = call("finish_old_storage", Json{{"recycle", false}});
  ASSERT_TRUE(keep.ok) << keep.value;
  // The old folder is no storage of the app's any more: read from outside.
  auto marker = storage::read_storage_marker(platform::outside, root);
  ASSERT_TRUE(marker);
  EXPECT_NE(marker->storage_id, kId);
  EXPECT_EQ(call("finish_old_storage", Json{{"recycle", false}}).value,
            app_error("INVALID_INPUT", "처리할 기존 폴더가 없습니다", "처리할 기존 폴더가 없습니다"));
  EXPECT_TRUE(call("pending_old_storage").value.is_null());
}

// The old folder could be neither handed to the system trash nor given a
// marker of its own: it still passes for the moved storage, so the question
// about it stays for a later start, kept or sent alike. Once the marker can
// be written, the folder is kept as a storage of its own and the question
// goes.
TEST_F(RelocateTest, TheQuestionStaysWhileTheOldFolderStillPassesForTheMovedStorage) {
  const fs::path to = target();
  ASSERT_TRUE(call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}}).ok);
  for (const bool recycle : {false, true}) {
    SCOPED_TRACE(recycle ? "sent to the system trash" : "kept");
    platform::FaultPlan plan;
    plan.before_call = [](std::uint64_t, std::string_view operation) {
      return operation == "write_new_file" || operation == "send_to_trash" ? EIO : 0;
    };
    platform::set_fault_plan(plan);
    auto failed = call("finish_old_storage", Json{{"recycle", recycle}});
    platform::clear_fault_plan();
    EXPECT_FALSE(failed.ok) << failed.value;
    auto marker = storage::read_storage_marker(platform::outside, root);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->storage_id, kId);
    EXPECT_TRUE(fs::exists(root / "일기.md"));
    EXPECT_FALSE(call("pending_old_storage").value.is_null()) << "the question was dropped";
  }
  auto keep = call("finish_old_storage", Json{{"recycle", false}});
  ASSERT_TRUE(keep.ok) << keep.value;
  EXPECT_TRUE(call("pending_old_storage").value.is_null());
}

TEST_F(RelocateTest, TheOldFolderGoesToTheSystemTrashOnlyWhileItIsStillTheOldCopy) {
  const fs::path to = target();
  ASSERT_TRUE(call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}}).ok);
  // The old folder was reused as another storage meanwhile: left alone.
  testing::make_storage(root, "someone-elses");
  auto refused = call("finish_old_storage", Json{{"recycle", true}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(fs::exists(root / "일기.md"));

  testing::make_storage(root, kId);
  ASSERT_TRUE(backup::write_pending_move(app_data(), {root.string(), to.string(), kId}).ok());
  auto sent = call("finish_old_storage", Json{{"recycle", true}});
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(fs::exists(testing::program_system_trash() / "files" / "store" / "일기.md"));
}

// Another program exchanges the old folder with a folder of its own beside
// it, over and over, while the old folder is handed to the system trash.
// Whatever the timing, the other folder never reaches the system trash: the
// old folder goes there whole, to be restored to its own path, or stays.
TEST_F(RelocateTest, AnExchangedOldFolderNeverSendsTheOtherFolderToTheSystemTrash) {
  const fs::path to = target();
  ASSERT_TRUE(call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}}).ok);
  const std::string marker = testing::read_bytes(root / ".vellox-storage");
  const std::string memo = testing::read_bytes(root / "일기.md");
  const fs::path other = root.parent_path() / "other";
  const std::string other_mark = "the other folder's own file";
  const std::string trashed_path = "Path=" + platform::trash_parts::escape_trash_path(root.native()) + "\n";
  // On a busy machine the exchanging thread may get no turn while the
  // command runs: the rounds go on, up to the last, until one did.
  constexpr int kRounds = 40;
  constexpr int kMostRounds = 400;
  long swaps_during_commands = 0;
  int rounds = 0;
  for (; rounds < kMostRounds && (rounds < kRounds || swaps_during_commands == 0); ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    testing::clear_program_system_trash();
    fs::remove_all(root);
    fs::remove_all(other);
    testing::write_bytes(root / ".vellox-storage", marker);
    testing::write_bytes(root / "일기.md", memo);
    testing::write_bytes(other / "other.md", other_mark);
    ASSERT_TRUE(backup::write_pending_move(app_data(), {root.string(), to.string(), kId}).ok());
    testing::CommandReply reply;
    {
      testing::PathSwapper swapper(root, other, static_cast<unsigned>(rounds));
      const long swaps_before = swapper.swaps();
      reply = call("finish_old_storage", Json{{"recycle", true}});
      swaps_during_commands += swapper.swaps() - swaps_before;
    }
    std::vector<std::string> in_trash;
    for (const auto& entry : fs::directory_iterator(testing::program_system_trash() / "files")) {
      const std::string name = entry.path().filename();
      in_trash.push_back(name);
      EXPECT_FALSE(fs::exists(entry.path() / "other.md")) << "the other folder went to the system trash as " << name
                                                          << "; the command answered " << reply.value.dump();
      EXPECT_EQ(testing::read_bytes(entry.path() / ".vellox-storage"), marker) << name;
      EXPECT_EQ(testing::read_bytes(entry.path() / "일기.md"), memo) << name;
      const std::string info =
          testing::read_bytes(testing::program_system_trash() / "info" / (name + ".trashinfo"));
      EXPECT_NE(info.find(trashed_path), std::string::npos) << info;
    }
    EXPECT_LE(in_trash.size(), 1u);
    // The other folder is where it was; the old one is where it was, or in
    // the system trash.
    EXPECT_EQ(testing::read_bytes(other / "other.md"), other_mark);
    if (in_trash.empty()) {
      EXPECT_EQ(testing::read_bytes(root / "일기.md"), memo) << reply.value.dump();
    } else {
      EXPECT_FALSE(fs::exists(root));
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(swaps_during_commands, 0) << "the folders were never exchanged while the command ran";
}

TEST_F(RelocateTest, PendingRecordFileRules) {
  // Reading never removes the record: it goes only once it is judged.
  struct Case {
    std::string name;
    std::string bytes;
    bool read;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"oldPath": "/a", "newPath": "/b", "id": "x"})", true},
      {"other keys skipped", R"({"x": 1, "oldPath": "/a", "newPath": "/b", "id": "x"})", true},
      {"null id", R"({"oldPath": "/a", "newPath": "/b", "id": null})", false},
      {"syntax error", R"({"oldPath": "/a", )", false},
      {"repeated key", R"({"oldPath": "/a", "oldPath": "/c", "newPath": "/b", "id": "x"})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"oldPath\": \"/a\", \"newPath\": \"/b\", \"id\": \"x\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(app_data() / "pending-move.json", c.bytes);
    EXPECT_EQ(backup::read_pending_move(app_data()).has_value(), c.read);
    EXPECT_EQ(testing::read_bytes(app_data() / "pending-move.json"), c.bytes);
  }
  // Dropped only while it is still the record that was judged: another
  // move's record written meanwhile stays.
  const backup::PendingMove judged{"/a", "/b", "x"};
  testing::write_bytes(app_data() / "pending-move.json", R"({"oldPath": "/c", "newPath": "/a", "id": "x"})");
  EXPECT_FALSE(backup::drop_pending_move(app_data(), judged));
  EXPECT_TRUE(backup::read_pending_move(app_data()));
  testing::write_bytes(app_data() / "pending-move.json", R"({"id": "x", "oldPath": "/a", "newPath": "/b"})");
  EXPECT_TRUE(backup::drop_pending_move(app_data(), judged));
  EXPECT_FALSE(fs::exists(app_data() / "pending-move.json"));
  ASSERT_TRUE(backup::write_pending_move(app_data(), {"/a", "/b", "x"}).ok());
  EXPECT_EQ(testing::read_bytes(app_data() / "pending-move.json"),
            "{\n  \"oldPath\": \"/a\",\n  \"newPath\": \"/b\",\n  \"id\": \"x\"\n}");
}

// The question about the old folder judges a record that parses but names
// no move (a field null or missing, as a hand or another program may leave
// it): it asks nothing, and goes. One that does not parse stays as it is.
TEST_F(RelocateTest, ARecordOfTheOldFolderThatNamesNoMoveIsJudgedAndGoes) {
  struct Case {
    std::string name;
    std::string bytes;
    bool goes;
  };
  const std::vector<Case> cases = {
      {"null id", R"({"oldPath": "/a", "newPath": "/b", "id": null})", true},
      {"null old path", R"({"oldPath": null, "newPath": "/b", "id": "x"})", true},
      {"no new path", R"({"oldPath": "/a", "id": "x"})", true},
      {"syntax error", R"({"oldPath": "/a", )", false},
      {"repeated key", R"({"oldPath": "/a", "oldPath": "/c", "newPath": "/b", "id": null})", false},
      {"a number for the id", R"({"oldPath": "/a", "newPath": "/b", "id": 7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(app_data() / "pending-move.json", c.bytes);
    auto asked = call("pending_old_storage");
    ASSERT_TRUE(asked.ok) << asked.value;
    EXPECT_TRUE(asked.value.is_null()) << asked.value;
    EXPECT_EQ(fs::exists(app_data() / "pending-move.json"), !c.goes);
  }
}

// Another program swaps a folder the copy made in the target with a link to
// a folder outside, over and over, while the files are copied. Nothing is
// written outside the target, whatever the move answers; a move that
// answers success has the whole storage in the target.
TEST_F(RelocateTest, AFolderOfTheTargetSwappedForALinkTakesNoFileOutside) {
  for (int i = 0; i < 400; ++i) put("d/m" + std::to_string(i) + ".md", testing::memo_bytes({"# " + std::to_string(i)}));
  const auto expected = expected_copy();
  const fs::path to = target();
  const fs::path outside = target("outside");
  const fs::path link = dirs.home() / "d-swap";
  fs::create_directory_symlink(outside, link);

  // The files are copied on several threads at once. The swapping ends with
  // the copy, so that a clean-up of a failed move finds things as the copy
  // left them.
  std::mutex starting;
  std::unique_ptr<testing::PathSwapper> swapper;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    std::lock_guard lock(starting);
    if (operation == "copy_file_new" && !swapper && fs::is_directory(to / "d"))
      swapper = std::make_unique<testing::PathSwapper>(to / "d", link);
    // The copy is over: whatever it wrote stays where it went.
    if (operation != "copy_file_new" && swapper) swapper->stop();
    return 0;
  };
  platform::set_fault_plan(plan);
  auto reply = call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}});
  platform::clear_fault_plan();
  ASSERT_TRUE(swapper) << "the copy made no folder d";
  swapper->stop();

  std::vector<std::string> written_outside;
  for (const auto& [rel, bytes] : testing::tree_snapshot(outside)) written_outside.push_back(rel);
  EXPECT_EQ(written_outside, std::vector<std::string>{})
      << "written outside the target; the move answered " << reply.value.dump();
  if (reply.ok) {
    EXPECT_EQ(testing::tree_snapshot(to), expected);
  }
}

std::string read_or_empty(const fs::path& file) { return fs::exists(file) ? testing::read_bytes(file) : ""; }

const AppError kOtherWriter{ErrorCode::FileInUse, "다른 프로그램이 저장소에 쓰고 있어 옮기지 못했습니다",
                            "옮기는 동안 저장소의 파일이 5번 살펴볼 때마다 바뀜"};

// Another copy of the program saving 일기.md every 50 ms, in processes of
// its own, until stopped: each save "판 <n>", and what it was answered.
class SavingCopy {
 public:
  SavingCopy() {
    thread_ = std::thread([this] {
      for (int n = 1; !stop_ && n < 2000; ++n) {
        const Json lines = {"# 일기", "판 " + std::to_string(n)};
        auto r = testing::invoke_apart(VELLOX_INVOKE_PATH, "save_memo_content",
                                       Json{{"path", "일기.md"}, {"lines", lines}, {"version", nullptr}}, {},
                                       kNoAnswerAfter);
        auto answer = testing::answer_of(r, kNoAnswerAfter);
        {
          std::lock_guard lock(mutex_);
          answers_.emplace_back(n, answer);
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~SavingCopy() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t answered() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  std::vector<std::pair<int, Json>> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<int, Json>> answers_;
};

// Which save of SavingCopy a memo's bytes hold: n of "판 <n>", 0 for none.
int save_in(const std::string& memo) {
  const std::string mark = "판 ";
  const auto at = memo.find(mark);
  if (at == std::string::npos) return 0;
  int n = 0;
  for (auto i = at + mark.size(); i < memo.size() && memo[i] >= '0' && memo[i] <= '9'; ++i)
    n = n * 10 + (memo[i] - '0');
  return n;
}

// Every save another copy of the program was answered ok is in the storage
// in use after the move; those it made while the storage was being copied
// are refused (FILE_IN_USE), and once moved it saves into the new folder.
TEST_F(RelocateTest, AnotherCopySavingDuringTheMoveKeepsEverySaveItWasAnsweredOk) {
  const fs::path to = target();
  SavingCopy saving;
  ASSERT_TRUE(wait_for([&] { return saving.answered() >= 2; }));
  std::size_t during_from = 0, during_to = 0;
  // Held with every file copied until the other copy has tried three
  // more saves.
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage != backup::MoveStage::Copy || p.done != p.total || during_from != 0) return;
    during_from = saving.answered();
    EXPECT_TRUE(wait_for([&] { return saving.answered() >= during_from + 3; }));
    during_to = saving.answered();
  };
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  // What the storage in use holds as the move answers, and the saves
  // answered by then.
  const std::string held = read_or_empty(to / "일기.md");
  const auto answers = saving.answers();
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  ASSERT_EQ(config().current_storage, to);
  int last_ok = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& [n, answer] = answers[i];
    SCOPED_TRACE("판 " + std::to_string(n) + ": " + answer.dump());
    if (i >= during_from && i < during_to) {
      const Json refusal = answer.contains("err") ? answer.at("err") : answer;
      EXPECT_EQ(refusal.value("code", ""), "FILE_IN_USE");
      EXPECT_EQ(refusal.value("message", ""), "다른 프로그램이 이 저장소에서 작업하고 있습니다");
    }
    if (answer.contains("ok")) last_ok = n;
  }
  ASSERT_GT(last_ok, 0);
  EXPECT_GE(save_in(held), last_ok) << held;  // that save, or one after it
  // Afterwards its saves go through, into the new folder.
  const std::size_t after = saving.answered();
  ASSERT_TRUE(wait_for([&] { return saving.answered() >= after + 2; }));
  saving.stop();
  const auto last = saving.answers().back();
  EXPECT_TRUE(last.second.contains("ok")) << last.second.dump();
  EXPECT_EQ(save_in(read_or_empty(to / "일기.md")), last.first);
}

// A program that writes 일기.md again and again (as a sync tool does: a
// temporary file renamed over it), in a process of its own, until told to
// stop; each write the same size, "쓰기 <n>".
class PlainWriter {
 public:
  explicit PlainWriter(const fs::path& memo) : stop_file_(memo.parent_path().parent_path() / "stop-writer") {
    // The child only makes system calls: the test's other threads may hold
    // any lock at the fork.
    const std::string memo_path = memo.string(), temp = (memo.parent_path() / ".sync.tmp").string(),
                      stop = stop_file_.string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    for (int n = 0; n < 100000 && ::access(stop.c_str(), F_OK) != 0; ++n) {
      char text[] = "쓰기 00000000\n";
      char* digit = text + sizeof text - 3;
      for (int left = n; left > 0; left /= 10) *digit-- = static_cast<char>('0' + left % 10);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, text, sizeof text - 1);
        ::close(fd);
        ::rename(temp.c_str(), memo_path.c_str());
      }
      ::usleep(5000);
    }
    ::_exit(0);
  }
  ~PlainWriter() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    testing::write_bytes(stop_file_, "");
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  fs::path stop_file_;
  pid_t pid_ = -1;
};

TEST_F(RelocateTest, AWriterThatNeverStopsFailsTheMoveNamingItAndLosesNothing) {
  const fs::path to = target();
  auto before = snapshot();
  before.erase("일기.md");
  PlainWriter writer(root / "일기.md");
  ASSERT_TRUE(wait_for([&] { return read_or_empty(root / "일기.md").starts_with("쓰기"); }));
  // Every look of the move meets a write made since the one before.
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage != backup::MoveStage::Verify) return;
    const std::string was = read_or_empty(root / "일기.md");
    EXPECT_TRUE(wait_for([&] { return read_or_empty(root / "일기.md") != was; }));
  };
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  writer.stop();
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), kOtherWriter);
  EXPECT_EQ(config().current_storage, root);
  EXPECT_FALSE(backup::read_pending_move(app_data()));
  EXPECT_TRUE(fs::is_empty(to));
  auto after = snapshot();
  EXPECT_TRUE(after.at("일기.md").starts_with("쓰기"));
  after.erase("일기.md");
  EXPECT_EQ(after, before);
  // Once the writer has stopped, the move goes through.
  auto again = backup::relocate_storage(app_data(), connected_storage(), to, nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(testing::tree_snapshot(to), expected_copy());
}

// Files another program removes once listed, before their copy: the move
// goes on without them, and does not fail as a copy that went wrong.
TEST_F(RelocateTest, FilesGoneBeforeTheirCopyAreLeftOut) {
  const fs::path to = target();
  bool removed = false;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "copy_file_new" && !removed) {
      removed = true;
      fs::remove(root / "일기.md");
      fs::remove(root / "여행/계획.md");
    }
    return 0;
  };
  platform::set_fault_plan(plan);
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, nullptr);
  platform::clear_fault_plan();
  ASSERT_TRUE(removed);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(testing::tree_snapshot(to), expected_copy());
}

// The look after the copy finds what another program changed in the
// storage once its file was copied, and copies it again.
struct ChangeAfterTheCopy {
  std::string name;
  std::function<void(const fs::path& root)> change;
};

void PrintTo(const ChangeAfterTheCopy& c, std::ostream* os) { *os << c.name; }

struct RelocateLookTest : RelocateTest, ::testing::WithParamInterface<ChangeAfterTheCopy> {};

TEST_P(RelocateLookTest, TheLookAfterTheCopyFindsWhatChanged) {
  const fs::path to = target();
  bool changed = false;
  auto emit = [&](const backup::MoveProgress& p) {
    if (p.stage != backup::MoveStage::Verify || changed) return;
    changed = true;
    GetParam().change(root);
  };
  auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_EQ(testing::tree_snapshot(to), expected_copy());
  EXPECT_EQ(config().current_storage, to);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RelocateLookTest,
    ::testing::Values(
        ChangeAfterTheCopy{"SameSizeWithItsTimePutBack",
                           [](const fs::path& root) {
                             const auto time = fs::last_write_time(root / "일기.md");
                             std::string bytes = testing::read_bytes(root / "일기.md");
                             bytes.back() = bytes.back() == 'X' ? 'Y' : 'X';
                             testing::write_bytes(root / "일기.md", bytes);
                             fs::last_write_time(root / "일기.md", time);
                           }},
        ChangeAfterTheCopy{"Grown",
                           [](const fs::path& root) { testing::write_bytes(root / "여행/계획.md", "# 계획\n더\n"); }},
        ChangeAfterTheCopy{"NewFile",
                           [](const fs::path& root) { testing::write_bytes(root / "새 메모.md", "새"); }},
        ChangeAfterTheCopy{"NewFolderWithAFile",
                           [](const fs::path& root) { testing::write_bytes(root / "새 폴더/안.md", "안"); }},
        ChangeAfterTheCopy{"GoneFile", [](const fs::path& root) { fs::remove(root / ".assets/a.png"); }},
        ChangeAfterTheCopy{"GoneFolder", [](const fs::path& root) { fs::remove_all(root / "여행"); }},
        ChangeAfterTheCopy{"FileBecameAFolder",
                           [](const fs::path& root) {
                             fs::remove(root / "여행/계획.md");
                             testing::write_bytes(root / "여행/계획.md/안.md", "안");
                           }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vellox
