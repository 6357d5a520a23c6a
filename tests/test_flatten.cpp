// flatten_deep_folders through the dispatcher on a real storage: folders
// below the third level come up level by level under free names, their
// memos' image links follow, and folders that cannot move are reported once.
// The work runs off the main thread, behind the storage's write gate.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command_table.h"
#include "json/write.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/write_gate.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace stdfs = std::filesystem;

using Answer = testing::CommandReply;
using testing::app_error;
using testing::memo_bytes;

// Runs the flatten_deep_folders command on a storage folder on disk and checks both the answer and
// the tree it leaves. A test lays out folders and memos, sends the command, and compares the
// report as exact text, so the order of moves and failures counts too. A folder on the fourth
// level moves up beside its parent, which may bring the one inside it to the fourth level next;
// links to the image store lose one "../" for each level gained. Tests that need a failing call,
// or want to watch the calls, set a fault plan just before the command and clear it before they
// look at the result.
constexpr const char* kStorageId = "7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a21";
constexpr const char* kEmptyReport = R"j({"moved":[],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j";

class FlattenTest : public testing::StorageTest {
 protected:
  FlattenTest() : testing::StorageTest(testing::StorageOptions().recorded("저장소", kStorageId)) {}

  // The report as the page receives it.
  std::string flatten() {
    // Commands that are expected to fail go through call() directly, since this helper marks a
    // refused command as a test failure.
    Answer a = call("flatten_deep_folders");
    EXPECT_TRUE(a.ok);
    return json::dump(a.value);
  }
};

TEST_F(FlattenTest, AStorageWithinThreeLevelsIsLeftAsItIs) {
  // a/b/c ends exactly on the third level, the deepest allowed. The trash goes down five levels
  // and still gives no moves.
  mkdirs({"a/b/c", "x", ".trash/old/deep/er/still"});
  put("a/b/c/m.md", "![](../../../.assets/x.png)\r\n");
  const auto before = snapshot();
  EXPECT_EQ(flatten(), kEmptyReport);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(FlattenTest, AFiveLevelTreeComesUpInTwoPasses) {
  put("a/b/c/keep.md", "![](../../../.assets/k.png)\r\n");
  // A memo on level n needs n times "../" to reach the root: four here, five for n.md one folder
  // further down.
  put("a/b/c/d/m.md", memo_bytes({"# 메모", "![](../../../../.assets/x.png)"}, "2024-01-02 03:04"));
  put("a/b/c/d/e/n.md", memo_bytes({"![](../../../../../.assets/y.png)"}, "2023-12-31"));
  const std::string keep = bytes_of("a/b/c/keep.md");
  // Taken before the command, so that entries already in the self-write registry can be told apart
  // below.
  const auto t0 = watcher::monotonic_now();

  const std::string report = flatten();
  // Versions are worked out from the bytes now on disk, so the report has to describe the files as
  // finally written.
  const std::string versions = json::dump(Json{{"a/b/d/m.md", memo::memo_version(bytes_of("a/b/d/m.md"))},
                                               {"a/b/e/n.md", memo::memo_version(bytes_of("a/b/e/n.md"))}});
  // n.md comes up two levels but is written once, for its last place.
  EXPECT_EQ(report,
            R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"},{"from":"a/b/d/e","to":"a/b/e"}],)j"
            R"j("updatedMemos":2,"failedMemos":[],"failedFolders":[],"versions":)j" + versions + "}");

  // m.md went from level four to three and loses one "../"; n.md went from five to three and loses
  // two. The creation stamps are kept.
  EXPECT_EQ(bytes_of("a/b/d/m.md"), memo_bytes({"# 메모", "![](../../../.assets/x.png)"}, "2024-01-02 03:04"));
  EXPECT_EQ(bytes_of("a/b/e/n.md"), memo_bytes({"![](../../../.assets/y.png)"}, "2023-12-31"));
  EXPECT_EQ(bytes_of("a/b/c/keep.md"), keep);
  EXPECT_TRUE(stdfs::is_directory(root / "a/b/c"));
  EXPECT_FALSE(stdfs::exists(root / "a/b/c/d"));
  EXPECT_FALSE(stdfs::exists(root / "a/b/d/e"));
  EXPECT_EQ(call("find_deep_folders").value, Json::array());

  // The places it moved are the app's own, under their old and new paths;
  // the rest of the storage is not.
  std::set<std::string> keys;
  for (const auto& e : watcher::self_write_registry().entries())
    if (e.start >= t0) keys.insert(e.key);
  // e was moved from a/b/d/e, not from a/b/c/d/e, because d had already come up by then.
  for (const char* key : {"a/b/c/d", "a/b/d", "a/b/d/e", "a/b/e"}) EXPECT_TRUE(keys.contains(key)) << key;
  EXPECT_FALSE(keys.contains(""));
  EXPECT_FALSE(keys.contains("a/b/c/keep.md"));

  EXPECT_EQ(flatten(), kEmptyReport) << "a second run finds nothing";
}

TEST_F(FlattenTest, RaisedFoldersTakeFreeNames) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    const char* report;
    std::vector<std::string> present;
  };
  // Names are compared without regard to case, so the file D blocks d and the folder becomes "d
  // (2)". The hidden .D is a different name and blocks nothing. In the third case the parent c
  // still stands in a/b, and in the last the first d raised takes the name from the second.
  const Case cases[] = {
      {"a file of that name in any case",
       {"a/b/c/d"},
       {"a/b/D"},
       R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d (2)"}],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j",
       {"a/b/d (2)", "a/b/D"}},
      {"a hidden folder of that name",
       {"a/b/c/d", "a/b/.D"},
       {},
       R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"}],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j",
       {"a/b/d", "a/b/.D"}},
      {"its own parent's name",
       {"a/b/c/c"},
       {},
       R"j({"moved":[{"from":"a/b/c/c","to":"a/b/c (2)"}],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j",
       {"a/b/c", "a/b/c (2)"}},
      {"two deep folders of one name in one grandparent",
       {"a/b/c1/d", "a/b/c2/d"},
       {},
       R"j({"moved":[{"from":"a/b/c1/d","to":"a/b/d"},{"from":"a/b/c2/d","to":"a/b/d (2)"}],)j"
       R"j("updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j",
       {"a/b/d", "a/b/d (2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one storage; an a/b/d left from the case before would change the number the
    // next folder gets.
    stdfs::remove_all(root / "a");
    mkdirs(c.folders);
    for (const auto& f : c.files) put(f, "");
    EXPECT_EQ(flatten(), c.report);
    for (const auto& p : c.present) EXPECT_TRUE(stdfs::exists(root / p)) << p;
  }
}

TEST_F(FlattenTest, AFolderThatCannotMoveIsReportedOnceAndTheOthersStillMove) {
  // Two chains reach the fourth level, at a/b/c/d and x/y/z/w, so one can fail while the other
  // shows that the work goes on.
  mkdirs({"a/b/c/d/e", "x/y/z/w"});
  // The first move (a/b/c/d) meets a folder that another program holds.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EBUSY});
  EXPECT_EQ(flatten(),
            R"j({"moved":[{"from":"x/y/z/w","to":"x/y/w"}],"updatedMemos":0,"failedMemos":[],)j"
            R"j("failedFolders":["a/b/c/d"],"versions":{}})j");
  platform::clear_fault_plan();
  // It keeps its place with everything below it; what lies inside was not tried.
  EXPECT_TRUE(stdfs::is_directory(root / "a/b/c/d/e"));
  // The search lists both folders, as both still lie too deep, whereas the report names only the
  // one whose move was tried.
  EXPECT_EQ(call("find_deep_folders").value, (Json{"a/b/c/d", "a/b/c/d/e"}));
}

TEST_F(FlattenTest, WhatStaysBelowAFolderThatCannotMoveFollowsTheMovesAboveIt) {
  mkdirs({"a/b/c/d/e/f"});
  put("a/b/c/d/e/m.md", memo_bytes({"![](../../../../../.assets/x.png)"}, "2024-01-02"));
  // The second link leads from f to its parent e. Both travel together, so it must come out
  // unchanged while the first one is shortened.
  put("a/b/c/d/e/f/n.md", memo_bytes({"![](../../../../../../.assets/y.png)", "![](../pic.png)"}, "2024-01-03"));
  // d comes up; e, next, is held by another program.
  int folder_moves = 0;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view op) {
    // A nonzero return fails the call with that errno, and 0 lets it through. The counter goes up
    // only for folder moves, so the memo writes in between cannot shift which move fails.
    return op == "move_no_replace" && ++folder_moves == 2 ? EBUSY : 0;
  };
  platform::set_fault_plan(plan);
  const std::string report = flatten();
  platform::clear_fault_plan();
  // e stays on the fourth level with f inside; their memos came up one level
  // with d.
  EXPECT_EQ(bytes_of("a/b/d/e/m.md"), memo_bytes({"![](../../../../.assets/x.png)"}, "2024-01-02"));
  // f went from level six to five, so five "../" remain of six.
  EXPECT_EQ(bytes_of("a/b/d/e/f/n.md"),
            memo_bytes({"![](../../../../../.assets/y.png)", "![](../pic.png)"}, "2024-01-03"));
  // The failed folder is named by its place after d came up, a/b/d/e, as are the memos below it.
  EXPECT_EQ(report, R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"}],"updatedMemos":2,"failedMemos":[],)j"
                    R"j("failedFolders":["a/b/d/e"],"versions":)j" +
                        json::dump(Json{{"a/b/d/e/f/n.md", memo::memo_version(bytes_of("a/b/d/e/f/n.md"))},
                                        {"a/b/d/e/m.md", memo::memo_version(bytes_of("a/b/d/e/m.md"))}}) +
                        "}");
  EXPECT_EQ(call("find_deep_folders").value, (Json{"a/b/d/e", "a/b/d/e/f"}));
}

TEST_F(FlattenTest, ANameTakenDuringTheMoveIsPickedAgain) {
  mkdirs({"a/b/c/d"});
  // The rename meets an entry that appeared since the listing.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, EEXIST});
  // EEXIST leads to another try, where EBUSY above was reported as a failure. Nothing really holds
  // the name, so the second pick is plain "d" again and not "d (2)".
  EXPECT_EQ(flatten(),
            R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"}],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j");
  platform::clear_fault_plan();
  EXPECT_TRUE(stdfs::is_directory(root / "a/b/d"));
}

TEST_F(FlattenTest, MemosThatCannotBeRewrittenAreReportedUnderTheirNewPaths) {
  put("a/b/c/d/m.md", memo_bytes({"![](../../../../.assets/x.png)"}, "2024-01-02"));
  // Write 1 is the folder's rename, write 2 the memo's temporary file.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 2, EIO});
  // The move stands although the memo inside could not be written. A memo that failed gets no
  // version and is not counted as updated.
  EXPECT_EQ(flatten(),
            R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"}],"updatedMemos":0,"failedMemos":["a/b/d/m.md"],)j"
            R"j("failedFolders":[],"versions":{}})j");
  platform::clear_fault_plan();
  // The old bytes are whole, still with four "../".
  EXPECT_EQ(bytes_of("a/b/d/m.md"), memo_bytes({"![](../../../../.assets/x.png)"}, "2024-01-02"));
}

TEST_F(FlattenTest, AMemoWhoseOnlyRewriteFailsKeepsItsBytesAndNoVersion) {
  put("a/b/c/d/e/n.md", memo_bytes({"![](../../../../../.assets/y.png)"}, "2023-12-31"));
  // e comes up second; every write after that move fails, so n.md, which
  // is rewritten once it has reached its last place, is not written at all.
  int folder_moves = 0;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view op) {
    if (op == "move_no_replace") {
      ++folder_moves;
      return 0;
    }
    // Writes before the second move would succeed. Had n.md been rewritten after the first move,
    // it would now hold four "../", so finding all five below shows that no such write took place.
    return folder_moves == 2 ? EIO : 0;
  };
  platform::set_fault_plan(plan);
  const std::string report = flatten();
  platform::clear_fault_plan();
  EXPECT_EQ(bytes_of("a/b/e/n.md"), memo_bytes({"![](../../../../../.assets/y.png)"}, "2023-12-31"));
  EXPECT_EQ(report,
            R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"},{"from":"a/b/d/e","to":"a/b/e"}],)j"
            R"j("updatedMemos":0,"failedMemos":["a/b/e/n.md"],"failedFolders":[],"versions":{}})j");
}

TEST_F(FlattenTest, AStorageWhoseFolderIsGoneFailsTheCommand) {
  // The connected folder was replaced by a file.
  stdfs::remove_all(root);
  testing::write_bytes(root, "");
  Answer a = call("flatten_deep_folders");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, (Json{{"code", "STORAGE_MISSING"},
                           {"detail", root.string()},
                           {"message", "저장 폴더를 찾을 수 없습니다"}}));
}

TEST_F(FlattenTest, WithoutAConnectedStorageTheCommandFails) {
  mkdirs({"a/b/c/d"});
  auto app_data = storage::app_data_dir();
  ASSERT_TRUE(app_data.ok());
  // An empty configuration disconnects the storage while its folder stays on disk, so the command
  // could still do harm if it went by the folder alone.
  ASSERT_TRUE(storage::update_config(*app_data, storage::AppConfig{}).ok());
  Answer a = call("flatten_deep_folders");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, app_error("STORAGE_MISSING", "저장 폴더를 찾을 수 없습니다", "연결된 저장소가 없습니다"));
  EXPECT_TRUE(stdfs::is_directory(root / "a/b/c/d"));
}

TEST_F(FlattenTest, TheWorkRunsOffTheMainThread) {
  // Registered to answer later, not on the window's thread.
  const CommandEntry* entry = context->commands->find("flatten_deep_folders");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->kind, ExecKind::Sync);

  mkdirs({"a/b/c/d/e"});
  std::mutex mutex;
  std::set<std::thread::id> movers;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view op) {
    if (op == "move_no_replace") {
      // The hook runs on whichever thread makes the call, so the set is guarded.
      std::lock_guard lock(mutex);
      movers.insert(std::this_thread::get_id());
    }
    return 0;
  };
  platform::set_fault_plan(plan);
  const std::string report = flatten();
  platform::clear_fault_plan();
  EXPECT_EQ(report, R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"},{"from":"a/b/d/e","to":"a/b/e"}],)j"
                    R"j("updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j");
  // Both moves were made by one thread, and the next check shows it is not the one that sent the
  // command.
  ASSERT_EQ(movers.size(), 1u);
  EXPECT_NE(*movers.begin(), std::this_thread::get_id());
}

TEST_F(FlattenTest, WhileTheStorageIsBeingReplacedNothingMoves) {
  mkdirs({"a/b/c/d"});
  {
    storage::StorageWriteLock closed("백업에서 복원하는 중");
    // The command must answer at once with an error. This thread holds the gate, so waiting for it
    // to open would never end. The text given to the lock comes back as the detail.
    Answer a = call("flatten_deep_folders");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              app_error("IO", "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다", "백업에서 복원하는 중"));
    EXPECT_TRUE(stdfs::is_directory(root / "a/b/c/d"));
  }
  // The lock ended with the block above, and the same command now goes through, so the refusal
  // left nothing behind.
  EXPECT_EQ(flatten(),
            R"j({"moved":[{"from":"a/b/c/d","to":"a/b/d"}],"updatedMemos":0,"failedMemos":[],"failedFolders":[],"versions":{}})j");
}

}  // namespace
}  // namespace vellox
