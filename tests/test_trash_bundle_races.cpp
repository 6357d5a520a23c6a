// Another program exchanges a bundle's name in ".trash" with a link to a
// folder of the user's inside the storage ("../여행"), while the trash works
// on that bundle: the emptying, the take-back of bundles returned from the
// system trash, the settling of a hand-off note (before a take-back), a
// restore, a deletion and the images bundle of the unused images. Whatever the name leads to at each step, the
// user's folder stays as it was and no memo is lost.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "index/search_index.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "support/fault_sweep.h"
#include "support/index_state.h"
#include "support/path_swapper.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/hand_off.h"
#include "trash/move.h"
#include "trash/restore.h"
#include "trash/returned.h"
#include "watcher/own_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

enum class Work { Emptying, TakeBack, Settling, Restore, Deletion, ImageCleanUp };

void PrintTo(Work work, std::ostream* out) {
  const char* names[] = {"Emptying", "TakeBack", "Settling", "Restore", "Deletion", "ImageCleanUp"};
  *out << names[static_cast<int>(work)];
}

constexpr platform::FileTimeMs kDay = 24LL * 60 * 60 * 1000;
// What must stay somewhere: the memo, or the unused image.
constexpr std::string_view kKeep = "KEEP-m";
// The bundle as a deletion names it, and as an emptying renames it.
constexpr std::string_view kDeleted = "20240501-090507_m";
constexpr std::string_view kReturned = "Vellox_m_20240603";

std::string yyyymmdd(platform::FileTimeMs at) {
  auto local = platform::to_local_time(at);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", local->year, local->month, local->day);
  return buf;
}

std::string record(bool emptied) {
  trash::RestoreInfo info;
  info.original_path = "m.md";
  info.deleted_at = "2024-05-01T09:05:07+09:00";
  info.emptied = emptied;
  return trash::serialize_restore_info(info);
}

class TrashBundleRace : public testing::StorageTest, public ::testing::WithParamInterface<Work> {
 protected:
  TrashBundleRace() {
    testing::serve_loaded_index(search_index_, root, std::nullopt);
    std::lock_guard lock(search_index_.mutex);
    search_index_.current->place = connected_storage().folder->place();
  }

  // The user's folder, holding an image of the name the bundle carries, a
  // memo of the name the bundle holds and a file of the name of its record;
  // the link to it in the trash; and the bundle the work acts on.
  void lay_out() {
    put("여행/메모.md", testing::memo_bytes({"# 여행"}));
    put("여행/m.md", testing::memo_bytes({"# 여행의 m"}));
    put("여행/restore.json", "the user's own notes");
    put("여행/assets/a.png", "the user's own a.png");
    put(".assets/a.png", "the app's a.png");
    const std::string memo = testing::memo_bytes({"# m", "![](.assets/a.png)", std::string(kKeep)});
    const bool returned = GetParam() == Work::TakeBack || GetParam() == Work::Settling;
    const std::string bundle = ".trash/" + std::string(returned ? kReturned : kDeleted) + "/";
    switch (GetParam()) {
      case Work::Emptying:
        put(bundle + "m.md", memo);
        put(bundle + "restore.json", record(false));
        break;
      case Work::Restore:
        // Still carrying an image, as a hand-off that went back can leave it.
        put(bundle + "m.md", memo);
        put(bundle + "assets/a.png", "a carried copy");
        put(bundle + "restore.json", record(false));
        break;
      case Work::TakeBack:
      case Work::Settling:
        put(bundle + "m.md", memo);
        put(bundle + "assets/a.png", "a carried copy");
        put(bundle + "restore.json", record(true));
        if (GetParam() == Work::Settling) {
          put(".trash/.handing-over",
              trash::serialize_hand_off_note({{std::string(kDeleted), std::string(kReturned)}}));
        }
        break;
      case Work::Deletion:
        put("m.md", memo);
        put(".trash/.keep", "");
        break;
      case Work::ImageCleanUp:
        put(".assets/old.png", std::string(kKeep) + "\r\n");
        put(".trash/.keep", "");
        break;
    }
    fs::create_directory_symlink("../여행", link());
  }

  fs::path link() const { return root / ".trash/.link"; }

  // The names the bundle lies under, in the order the work gives them.
  std::vector<std::string> bundle_names() const {
    switch (GetParam()) {
      case Work::Emptying:
        return {std::string(kDeleted), "Vellox_m_" + yyyymmdd(now_)};
      case Work::TakeBack:
        return {std::string(kReturned)};
      case Work::Settling:
        return {std::string(kReturned), std::string(kDeleted)};
      case Work::Restore:
        return {std::string(kDeleted)};
      case Work::Deletion:
        return {trash::format_bundle_stamp(*platform::to_local_time(now_)) + "_m"};
      case Work::ImageCleanUp:
        return {"Vellox_정리된 이미지_" + yyyymmdd(later_)};
    }
    return {};
  }

  std::string run() {
    watcher::OwnWriteScope own(root);
    const storage::ConnectedStorage storage = connected_storage();
    switch (GetParam()) {
      case Work::Emptying: {
        auto emptied = trash::empty_bundles(storage, {".trash/" + std::string(kDeleted)}, now_);
        return emptied ? trash::serialize_empty_result(*emptied).dump() : app_error_diagnostic(emptied.error());
      }
      case Work::TakeBack:
      case Work::Settling:
        return trash::serialize_returned_bundles(trash::restore_returned_bundles(storage.folder, root, search_index_))
            .dump();
      case Work::Restore: {
        auto restored =
            trash::restore_from_trash(storage, ".trash/" + std::string(kDeleted), search_index_, now_);
        return restored ? trash::trash_restore_result_to_json(*restored).dump() : app_error_diagnostic(restored.error());
      }
      case Work::Deletion: {
        auto moved = trash::move_to_trash(storage, "m.md", search_index_, now_);
        return moved ? trash::trash_move_result_to_json(*moved).dump() : app_error_diagnostic(moved.error());
      }
      case Work::ImageCleanUp: {
        auto cleaned = trash::recycle_unused_images(storage.folder, root, {"a.png"}, later_);
        return cleaned ? Json(*cleaned).dump() : cleaned.error().display();
      }
    }
    return {};
  }

  // What the work does without another program in its way.
  void expect_done(const std::string& answer) const {
    switch (GetParam()) {
      case Work::Emptying:
        EXPECT_EQ(answer, R"({"emptied":1,"failed":[],"cleanedImages":0})");
        break;
      case Work::TakeBack:
        EXPECT_EQ(answer, R"({"items":[{"type":"memo","path":"m.md"}],"images":0})");
        EXPECT_EQ(bytes_of(".assets/a.png"), "the app's a.png");
        break;
      case Work::Settling:
        EXPECT_EQ(answer, R"({"items":[],"images":0})");
        EXPECT_EQ(trash::read_restore_info(platform::outside, root / ".trash" / std::string(kDeleted)),
                  trash::parse_restore_info(record(false)));
        EXPECT_FALSE(exists(".trash/.handing-over"));
        break;
      case Work::Restore:
        EXPECT_EQ(answer, R"({"type":"memo","path":"m.md","movedToTop":false})");
        break;
      case Work::Deletion:
        EXPECT_EQ(answer, R"({"type":"memo","originalPath":"m.md","entry":".trash/)" + bundle_names().front() + R"("})");
        break;
      case Work::ImageCleanUp:
        EXPECT_EQ(answer, R"(["old.png"])");
        break;
    }
  }

  // Where the bundle's memo (or the unused image) is now: anywhere in the
  // storage or in the system trash, as long as it is somewhere.
  bool memo_kept() const {
    std::string everywhere;
    for (const auto& [rel, bytes] : snapshot()) everywhere += bytes;
    for (const auto& [rel, bytes] : testing::tree_snapshot(testing::program_system_trash())) everywhere += bytes;
    return everywhere.find(std::string(kKeep) + "\r\n") != std::string::npos;
  }

  // Exchanges the first name the bundle lies under as a real folder now
  // with the link.
  void exchange_bundle_with_link() const {
    for (const auto& name : bundle_names()) {
      const fs::path bundle = root / ".trash" / name;
      struct stat st {};
      if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      ASSERT_EQ(::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, link().c_str(), RENAME_EXCHANGE), 0);
      return;
    }
  }

  const platform::FileTimeMs now_ = platform::now_ms();
  // When the image put there now is old enough to be cleaned up.
  const platform::FileTimeMs later_ = now_ + 3 * kDay;
  index::SearchIndex search_index_;
};

// The exchange over and over (as in the field): each round from the same
// layout, the user's folder compared before and after.
TEST_P(TrashBundleRace, AnExchangeInALoopNeverChangesTheUsersFolder) {
  constexpr int kRounds = 100;
  lay_out();
  const auto seeded = testing::tree_snapshot(root);
  const auto users_before = snapshot("여행");
  int changed = 0;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    testing::restore_tree(root, seeded);
    testing::clear_program_system_trash();
    {
      // A bundle the work makes is exchanged from the moment it is there.
      const bool made = GetParam() == Work::Deletion || GetParam() == Work::ImageCleanUp;
      testing::PathSwapper swapper(root / ".trash" / bundle_names().front(), link(), 1000u + static_cast<unsigned>(round),
                                   made ? testing::PathSwapper::Start::WhenBothExist
                                        : testing::PathSwapper::Start::AfterFirstExchange);
      (void)run();
    }
    if (snapshot("여행") != users_before) ++changed;
    if (!memo_kept()) ++lost;
  }
  EXPECT_EQ(changed, 0) << "the user's folder changed in " << changed << " of " << kRounds << " rounds";
  EXPECT_EQ(lost, 0) << "the memo was lost in " << lost << " of " << kRounds << " rounds";
}

// The exchange at exactly one step of the work, every step in turn: right
// before each change the work makes, the name the bundle lies under leads to
// the user's folder from then on.
TEST_P(TrashBundleRace, AnExchangeBeforeAnyStepNeverChangesTheUsersFolder) {
  lay_out();
  const auto seeded = testing::tree_snapshot(root);
  const auto users_before = snapshot("여행");
  auto plan_at = [&](std::uint64_t k) {
    platform::FaultPlan plan;
    plan.before_call = [this, k](std::uint64_t call, std::string_view) {
      if (call == k) exchange_bundle_with_link();
      return 0;
    };
    return plan;
  };
  auto prepare = [&] {
    testing::restore_tree(root, seeded);
    testing::clear_program_system_trash();
  };
  auto check = [&](std::uint64_t k, const std::string& answer) {
    if (k == 0) expect_done(answer);
    EXPECT_EQ(snapshot("여행"), users_before) << answer;
    EXPECT_TRUE(memo_kept()) << answer;
  };
  testing::sweep_calls("the bundle exchanged with a link", plan_at, prepare, [&] { return run(); }, check);
}

INSTANTIATE_TEST_SUITE_P(Trash, TrashBundleRace,
                         ::testing::Values(Work::Emptying, Work::TakeBack, Work::Settling, Work::Restore,
                                           Work::Deletion, Work::ImageCleanUp),
                         [](const auto& info) {
                           std::ostringstream out;
                           PrintTo(info.param, &out);
                           return out.str();
                         });

}  // namespace
}  // namespace vellox
