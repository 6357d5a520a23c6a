// Bundles that come back from the system trash: images into ".assets",
// memos and folders (their carried images first) back into their old folders,
// in name order, and what stays because it cannot be taken back.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "index/search_index.h"
#include "platform/root_folder.h"
#include "storage/write_gate.h"
#include "support/fault_sweep.h"
#include "support/path_swapper.h"
#include "support/index_state.h"
#include "support/storage_fixture.h"
#include "trash/bundle.h"
#include "trash/returned.h"
#include "watcher/own_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::StorageTest;

std::string record(const std::string& type, const std::string& original, bool emptied = true) {
  Json j = Json::object();
  j["type"] = type;
  if (!original.empty()) j["originalPath"] = original;
  j["deletedAt"] = "2024-05-01T09:05:07+09:00";
  j["emptied"] = emptied;
  return j.dump(2);
}

class TrashReturnedTest : public StorageTest {
 protected:
  TrashReturnedTest() {
    testing::serve_loaded_index(search_index, root, std::nullopt);
    // The index serves the storage's folder as the app connected it.
    std::lock_guard lock(search_index.mutex);
    search_index.current->place = connected_storage().folder->place();
  }
  // Inside the own-write scope, as the dispatcher or the watch runs it.
  std::string run() {
    watcher::OwnWriteScope own(root);
    const auto storage = connected_storage();
    return trash::serialize_returned_bundles(trash::restore_returned_bundles(storage.folder, root, search_index)).dump();
  }

  // The storage's open folder, as the watch holds it.
  std::shared_ptr<const platform::RootFolder> storage_folder() const { return connected_storage().folder; }

  index::SearchIndex search_index;
};

TEST_F(TrashReturnedTest, TakesBackBundlesInNameOrderIntoTheirOldFolders) {
  put(".trash/Vellox_c_20240603/c.md", testing::memo_bytes({"# c"}));
  put(".trash/Vellox_c_20240603/restore.json", record("memo", "x/y/c.md"));
  put(".trash/Vellox_a_20240603/a/inner.md", testing::memo_bytes({"![](../../.assets/p.png)"}));
  put(".trash/Vellox_a_20240603/assets/p.png", "p");
  put(".trash/Vellox_a_20240603/restore.json", record("folder", "top/a"));
  put(".trash/Vellox_b_20240603/b.md", "b");
  put(".trash/Vellox_b_20240603/restore.json", record("memo", "b.md"));
  put("b.md", "taken");
  fs::create_directories(root / "top");

  EXPECT_EQ(run(), R"x({"items":[{"type":"folder","path":"top/a"},{"type":"memo","path":"b (2).md"},)x"
                   R"x({"type":"memo","path":"x/y/c.md"}],"images":0})x");
  EXPECT_EQ(bytes_of("top/a/inner.md"), testing::memo_bytes({"![](../../.assets/p.png)"}));
  EXPECT_EQ(bytes_of(".assets/p.png"), "p");  // carried images come back, uncounted
  EXPECT_EQ(bytes_of("b (2).md"), "b");
  EXPECT_EQ(bytes_of("x/y/c.md"), testing::memo_bytes({"# c"}));  // its folders made again
  EXPECT_EQ(snapshot(".trash"), (std::map<std::string, std::string>{}));
  EXPECT_TRUE(index::holds_memos(search_index, storage_folder(), root, {"x/y/c.md"}).front());
  EXPECT_TRUE(index::holds_memos(search_index, storage_folder(), root, {"b (2).md"}).front());
  EXPECT_TRUE(testing::guarded("x/y/c.md"));
}

TEST_F(TrashReturnedTest, ImagesBundleReturnsEveryImageOnce) {
  const std::string bundle = ".trash/Vellox_정리된 이미지_20240603/";
  for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png"}) put(bundle + name, name);
  put(bundle + "restore.json", R"({"type":"images","emptied":true,"cleanedAt":"2024-06-03T09:00:00+09:00"})");
  put(".assets/1.png", "1.png");
  put(".assets/2.png", "2.png");
  EXPECT_EQ(run(), R"({"items":[],"images":5})");
  for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png"})
    EXPECT_EQ(bytes_of(std::string(".assets/") + name), name);
  EXPECT_FALSE(exists(".trash/Vellox_정리된 이미지_20240603"));
}

TEST_F(TrashReturnedTest, LeavesWhatCannotBeTakenBackWhereItIs) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Vellox_broken/b.md", "b"},         {"Vellox_broken/restore.json", "{"},
      {"Vellox_dot/d.md", "d"},            {"Vellox_dot/restore.json", record("memo", ".hidden/d.md")},
      {"Vellox_up/u.md", "u"},             {"Vellox_up/restore.json", record("memo", "../u.md")},
      {"Vellox_missing/restore.json", record("memo", "gone.md")},
      {"Vellox_sort/s.md/x", "x"},         {"Vellox_sort/restore.json", record("memo", "s.md")},
      {"20240501-090507_kept/k.md", "k"},  {"20240501-090507_kept/restore.json", record("memo", "k.md", false)},
  };
  for (const auto& [rel, bytes] : files) put(".trash/" + rel, bytes);
  fs::create_directories(root / "real");
  put("real/restore.json", record("memo", "r.md"));
  put("real/r.md", "r");
  fs::create_directory_symlink(root / "real", root / ".trash/Vellox_link");
  const auto before = snapshot();

  EXPECT_EQ(run(), R"({"items":[],"images":0})");
  EXPECT_EQ(trash::returned_bundles_notice(storage_folder(), root, search_index), std::nullopt) << "nothing came back: no event";
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TrashReturnedTest, CommandAnswersWhatCameBack) {
  put(".trash/Vellox_m_20240603/m.md", "m");
  put(".trash/Vellox_m_20240603/restore.json", record("memo", "m.md"));
  auto reply = call("process_returned_bundles");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"items":[{"type":"memo","path":"m.md"}],"images":0})");
  EXPECT_EQ(bytes_of("m.md"), "m");

  reply = call("process_returned_bundles");
  EXPECT_EQ(reply.value.dump(), R"({"items":[],"images":0})");
}

// Another copy of the program empties this trash right now: a bundle it
// has marked as emptied and is about to hand over is no bundle the user
// took back out of the system trash. Nothing is taken back until that
// emptying is over.
TEST_F(TrashReturnedTest, NothingIsTakenBackWhileAnotherCopyEmptiesTheTrash) {
  put(".trash/Vellox_m_20240603/m.md", "m");
  put(".trash/Vellox_m_20240603/restore.json", record("memo", "m.md"));
  const auto before = snapshot();
  {
    // The other copy holds the storage's long work for as long as its
    // emptying runs: its lock on the storage folder.
    auto other = platform::RootFolder::open(root);
    ASSERT_TRUE(other.ok());
    auto lock = platform::lock_folder_until(**other, std::chrono::steady_clock::now());
    ASSERT_TRUE(lock.ok() && lock->has_value());
    EXPECT_EQ(run(), R"({"items":[],"images":0})");
    EXPECT_EQ(snapshot(), before);
  }
  // Once that emptying is over, a bundle that came back meanwhile is taken back.
  EXPECT_EQ(run(), R"({"items":[{"type":"memo","path":"m.md"}],"images":0})");
}

TEST_F(TrashReturnedTest, NothingMovesWhileARestoreOrAMoveRewritesTheStorage) {
  put("m.md", "m");
  put(".trash/Vellox_r_20240603/r.md", "r");
  put(".trash/Vellox_r_20240603/restore.json", record("memo", "r.md"));
  put(".trash/20240501-090507_k/k.md", "k");
  put(".trash/20240501-090507_k/restore.json", record("memo", "k.md", false));
  const auto before = snapshot();
  {
    storage::StorageWriteLock closed("백업에서 복원하는 중");
    const Json refused = testing::app_error("IO", "저장소를 바꾸는 작업이 진행 중이라 지금은 고칠 수 없습니다", "백업에서 복원하는 중");
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"move_to_trash", Json{{"path", "m.md"}}},
             {"restore_from_trash", Json{{"entry", ".trash/20240501-090507_k"}}},
             {"process_returned_bundles", Json::object()},
         }) {
      auto reply = call(command, args);
      EXPECT_FALSE(reply.ok) << command;
      EXPECT_EQ(reply.value, refused) << command;
    }
    EXPECT_EQ(trash::returned_bundles_notice(storage_folder(), root, search_index), std::nullopt);
    EXPECT_TRUE(call("list_trash").ok) << "reading goes on";
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(trash::returned_bundles_notice(storage_folder(), root, search_index)->dump(),
            R"({"items":[{"type":"memo","path":"r.md"}],"images":0})");
}


// Another program renames the storage folder away at some step of taking
// back a memo whose old folders are gone. Those folders are made again only
// inside the storage: never the storage folder at its old place.
TEST_F(TrashReturnedTest, AStorageRenamedAwayMidwayIsNotMadeAgain) {
  put(".trash/Vellox_c_20240603/c.md", testing::memo_bytes({"# c"}));
  put(".trash/Vellox_c_20240603/restore.json", record("memo", "x/y/c.md"));
  const auto seeded = testing::tree_snapshot(root);
  testing::RenameAway rename_away(root, root.parent_path() / "store-away");
  auto prepare = [&] {
    rename_away.put_back();
    testing::restore_tree(root, seeded);
  };
  auto work = [&] { return run(); };
  auto check = [&](std::uint64_t k, const std::string&) {
    EXPECT_EQ(rename_away.renamed(), k > 0);
    if (rename_away.renamed()) {
      EXPECT_FALSE(fs::exists(root)) << "the storage folder was made again";
    }
    int copies = 0;
    for (const auto& [rel, bytes] : testing::tree_snapshot(rename_away.folder_now()))
      if (fs::path(rel).filename() == "c.md") ++copies;
    EXPECT_EQ(copies, 1);
  };
  testing::sweep_calls("taking back with the storage renamed away", rename_away.plan_at(), prepare, work, check);
}

// Another program swaps the storage folder with a link to a folder outside,
// over and over, from the first change a take-back makes on. The outside
// folder holds the folder the memos return to, with the same names taken.
// Nothing is written outside, and every memo the command answers as
// returned is really back in the storage.
TEST_F(TrashReturnedTest, AStorageSwappedForALinkMidwayWritesNothingOutside) {
  constexpr int kBundles = 150;
  const std::string secret = "OUTSIDE-SECRET";
  const fs::path outside = place("outside");
  mkdirs({"d"});
  for (int i = 0; i < kBundles; ++i) {
    const std::string name = "m" + std::to_string(i);
    put(".trash/Vellox_" + name + "_20240603/" + name + ".md", testing::memo_bytes({"# 메모", "KEEP-" + name}));
    put(".trash/Vellox_" + name + "_20240603/restore.json", record("memo", "d/" + name + ".md"));
    testing::write_bytes(outside / "d" / (name + ".md"), testing::memo_bytes({"# " + secret}));
  }
  const fs::path link = dirs.home() / "store-swap";
  fs::create_directory_symlink(outside, link);
  const auto outside_before = testing::tree_snapshot(outside);

  std::mutex starting;
  std::unique_ptr<testing::PathSwapper> swapper;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view) {
    std::lock_guard lock(starting);
    if (!swapper) swapper = std::make_unique<testing::PathSwapper>(root, link);
    return 0;
  };
  platform::set_fault_plan(plan);
  auto reply = call("process_returned_bundles");
  platform::clear_fault_plan();
  ASSERT_TRUE(swapper) << "nothing was taken back";
  swapper->stop();
  ASSERT_FALSE(fs::is_symlink(root));

  std::vector<std::string> written_outside;
  for (const auto& [rel, bytes] : testing::tree_snapshot(outside))
    if (!outside_before.contains(rel) || outside_before.at(rel) != bytes) written_outside.push_back(rel);
  EXPECT_EQ(written_outside, std::vector<std::string>{}) << "written outside the storage";
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump().find(secret), std::string::npos);
  std::vector<std::string> answered_not_back;
  for (const auto& item : reply.value.at("items")) {
    const std::string path = item.at("path");
    if (bytes_of(path).find("KEEP-m") == std::string::npos) answered_not_back.push_back(path);
  }
  EXPECT_EQ(answered_not_back, std::vector<std::string>{}) << "answered as returned, not in the storage";
  std::string inside;
  for (const auto& [rel, bytes] : snapshot()) inside += bytes + "\n";
  std::vector<std::string> lost;
  for (int i = 0; i < kBundles; ++i)
    if (inside.find("KEEP-m" + std::to_string(i) + "\r\n") == std::string::npos) lost.push_back("m" + std::to_string(i));
  EXPECT_EQ(lost, std::vector<std::string>{}) << "memos no longer in the storage";
}

}  // namespace
}  // namespace vellox
