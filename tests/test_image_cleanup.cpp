// The daily clean-up of unused images: once a day per storage, only images
// no memo links that arrived at least a day ago, with their previews.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/images.h"
#include "images/thumbnail.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/time.h"
#include "storage/state_file.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

class ImageCleanup : public testing::StorageTest {
 protected:
  ImageCleanup() : testing::StorageTest(testing::StorageOptions{}.recorded("store", "cleanup-test-id")) {}
  AppResult<CleanupResult> clean(std::int64_t now) {
    return clean_unused_images(app_data(), connected_storage(), now);
  }
  std::optional<std::string> last_cleanup() {
    return storage::load_storage_state(app_data(), "cleanup-test-id")->state.last_image_cleanup;
  }
  std::vector<std::string> system_trash() const {
    std::vector<std::string> names;
    const fs::path files = dirs.data() / "Trash/files";
    if (fs::exists(files))
      for (const auto& e : fs::directory_iterator(files)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(ImageCleanup, UnlinkedOldImagesGoOnceADay) {
  put(".assets/used.png", "u");
  put(".assets/trashed.png", "t");
  put(".assets/old1.png", "1");
  put(".assets/old2.png", "2");
  put(".assets/pending.png.tmp", "p");
  put("memo.md", testing::memo_bytes({"x", "![](.assets/used.png)"}));
  put(".trash/bundle/memo.md", testing::memo_bytes({"y", "![](../../.assets/trashed.png)"}));
  const auto cache = images::thumbnail_cache_folder("cleanup-test-id");
  testing::write_bytes(*cache / "old1_1600.webp", "thumb");

  // Three days on, every file here is old enough.
  const std::int64_t later = platform::now_ms() + 3 * kDay;
  auto result = clean(later);
  ASSERT_TRUE(result) << app_error_diagnostic(result.error());
  EXPECT_EQ(*result, (CleanupResult{true, 2, false}));
  EXPECT_TRUE(exists(".assets/used.png"));
  EXPECT_TRUE(exists(".assets/trashed.png"));
  EXPECT_TRUE(exists(".assets/pending.png.tmp"));
  EXPECT_FALSE(exists(".assets/old1.png"));
  EXPECT_FALSE(fs::exists(*cache / "old1_1600.webp"));
  const auto bin = system_trash();
  ASSERT_EQ(bin.size(), 1u);
  EXPECT_TRUE(bin[0].starts_with("Vellox_정리된 이미지_")) << bin[0];
  const auto local = platform::to_local_time(later);
  char today[16];
  std::snprintf(today, sizeof today, "%04d-%02d-%02d", local->year, local->month, local->day);
  EXPECT_EQ(last_cleanup(), std::string(today));

  EXPECT_EQ(*clean(later), (CleanupResult{false, 0, false}));
  EXPECT_EQ(cleanup_result_to_json({true, 2, false}).dump(), R"({"ran":true,"cleaned":2,"skipped":false})");
}

// The images bundle lies in ".trash" marked emptied until the system trash
// takes it: another copy of the program taking back returned bundles
// meanwhile would move its images back. The storage's long work is held as
// an emptying holds it: at every step that moves the images or hands them
// over, no other copy could hold it (its lock on the storage folder).
TEST_F(ImageCleanup, TheTrashIsHeldWhileTheImagesLeave) {
  put(".assets/old.png", "o");
  fs::create_directories(root / ".trash");
  std::vector<std::string> unheld;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    if (operation == "move_no_replace" || operation == "send_to_trash") {
      auto other = platform::RootFolder::open(root);
      auto lock = other ? platform::lock_folder_until(**other, std::chrono::steady_clock::now())
                        : IoResult<std::optional<platform::FolderLock>>(std::optional<platform::FolderLock>());
      if (!lock || *lock) unheld.emplace_back(operation);
    }
    return 0;
  };
  platform::set_fault_plan(plan);
  auto result = clean(platform::now_ms() + 3 * kDay);
  platform::clear_fault_plan();
  ASSERT_TRUE(result) << app_error_diagnostic(result.error());
  EXPECT_EQ(*result, (CleanupResult{true, 1, false}));
  EXPECT_EQ(unheld, std::vector<std::string>{});
}

// The age comes from the birth time where the file system keeps one, else
// from the status change, which is never earlier: an image that arrived a
// moment ago is never taken, on any file system.
TEST_F(ImageCleanup, AJustImportedImageStays) {
  put(".assets/new.png", "n");
  auto result = clean(platform::now_ms());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (CleanupResult{true, 0, false}));
  EXPECT_TRUE(exists(".assets/new.png"));
  // An old modification time changes nothing: it is no arrival.
  const auto storage = connected_storage();
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / ".assets/new.png", platform::now_ms() - 30 * kDay));
  fs::remove(dirs.config() / "Vellox/storages/cleanup-test-id/state.json");
  EXPECT_EQ(clean(platform::now_ms())->cleaned, 0u);
  EXPECT_TRUE(exists(".assets/new.png"));
  const auto times = platform::file_times(storage.folder, root / ".assets/new.png");
  EXPECT_GE(times->arrived(), times->created.value_or(0));
  EXPECT_GT(times->arrived(), platform::now_ms() - kDay);
}

TEST_F(ImageCleanup, AnUnreadableMemoStopsItAndTheNextCallTriesAgain) {
  put(".assets/old.png", "o");
  put("bad.md", "![](.assets/old.png)\r\nabc\xC7");  // no decoder takes it
  const std::int64_t later = platform::now_ms() + 3 * kDay;
  EXPECT_EQ(*clean(later), (CleanupResult{true, 0, true}));
  EXPECT_TRUE(exists(".assets/old.png"));
  EXPECT_EQ(last_cleanup(), std::nullopt);
  fs::remove(root / "bad.md");
  EXPECT_EQ(clean(later)->cleaned, 1u);
}

TEST_F(ImageCleanup, WithoutAssetsOrAStorage) {
  auto reply = call("daily_image_cleanup");
  EXPECT_EQ(reply.value, (Json{{"ran", true}, {"cleaned", 0}, {"skipped", false}}));
  fs::remove(config_file());
  EXPECT_EQ(call("daily_image_cleanup").value["code"], "STORAGE_MISSING");
}

}  // namespace
}  // namespace vellox
