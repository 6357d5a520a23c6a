// Moving the storage to another folder: the copy, its check and the switch,
// the progress by step, the target checks, the clean-up of a failed copy
// (only what the copy made), and the old folder afterwards.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
#include "support/path_swapper.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::app_error;
using testing::StorageTest;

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
  EXPECT_EQ(config().recent_storages.at(0), (storage::RecentStorage{to, kId}));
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

TEST_F(RelocateTest, AChangedCopyIsACountMismatch) {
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
  EXPECT_EQ(moved.error(), (AppError{ErrorCode::Io, "복사한 파일 수·크기가 맞지 않습니다", "복사한 파일 수·크기가 다름"}));
  EXPECT_EQ(testing::tree_snapshot(to), (std::map<std::string, std::string>{{"extra.md", "put there meanwhile"}}));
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
  struct Case {
    std::string name;
    std::string bytes;
    bool read;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"oldPath": "/a", "newPath": "/b", "id": "x"})", true, false},
      {"other keys skipped", R"({"x": 1, "oldPath": "/a", "newPath": "/b", "id": "x"})", true, false},
      {"null id", R"({"oldPath": "/a", "newPath": "/b", "id": null})", false, false},
      {"syntax error", R"({"oldPath": "/a", )", false, true},
      {"repeated key", R"({"oldPath": "/a", "oldPath": "/c", "newPath": "/b", "id": "x"})", false, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"oldPath\": \"/a\", \"newPath\": \"/b\", \"id\": \"x\"}", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_bytes(app_data() / "pending-move.json", c.bytes);
    EXPECT_EQ(backup::read_pending_move(app_data()).has_value(), c.read);
    EXPECT_EQ(fs::exists(app_data() / "pending-move.json"), c.kept);
  }
  ASSERT_TRUE(backup::write_pending_move(app_data(), {"/a", "/b", "x"}).ok());
  EXPECT_EQ(testing::read_bytes(app_data() / "pending-move.json"),
            "{\n  \"oldPath\": \"/a\",\n  \"newPath\": \"/b\",\n  \"id\": \"x\"\n}");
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

}  // namespace
}  // namespace vellox
