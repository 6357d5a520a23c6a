// The home trash behind a link the user made. A link that leads into the
// storage makes it no trash: whatever the app hands to the system trash from
// the storage would only move inside it again (an emptied memo back among
// the memos), so every hand-off is refused there and the item stays.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "commands/images.h"
#include "platform/time.h"
#include "storage/restore_recovery.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "trash/bundle.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

using testing::HomeTrashLink;

// One way the app hands something from the storage to the system trash.
struct Way {
  const char* what;
  // Puts the item in place; answers the storage connected when it goes (a
  // moved storage's new folder for its old one).
  std::function<fs::path(testing::StorageFixture&)> prepare;
  // The item, as long as it has not gone.
  std::function<fs::path(testing::StorageFixture&)> item;
  // Hands it over; whether the app says it went.
  std::function<bool(testing::StorageFixture&)> hand_over;
};

const Way kWays[] = {
    {"an emptied memo",
     [](testing::StorageFixture& f) {
       f.put(".trash/20240501-090507_note/note.md", testing::memo_bytes({"# note"}));
       trash::RestoreInfo info;
       info.original_path = "note.md";
       info.deleted_at = "2024-05-01T09:05:07+09:00";
       f.put(".trash/20240501-090507_note/restore.json", trash::serialize_restore_info(info));
       return f.root;
     },
     [](testing::StorageFixture& f) { return f.root / ".trash/20240501-090507_note/note.md"; },
     [](testing::StorageFixture& f) {
       auto reply = f.call("empty_trash");
       return reply.ok && reply.value.value("emptied", 0) == 1;
     }},
    {"an image no memo links",
     [](testing::StorageFixture& f) {
       f.put(".assets/unused.png", "png");
       f.mkdirs({".trash"});
       return f.root;
     },
     [](testing::StorageFixture& f) { return f.root / ".assets/unused.png"; },
     [](testing::StorageFixture& f) {
       auto cleaned = clean_unused_images(f.app_data(), f.connected_storage(), platform::now_ms() + 3 * kDay);
       return cleaned && cleaned->cleaned == 1;
     }},
    {"the content a restore replaced",
     [](testing::StorageFixture& f) {
       f.put(std::string(storage::kRestoreDoneName) + "/before.md", testing::memo_bytes({"# before"}));
       return f.root;
     },
     [](testing::StorageFixture& f) { return f.root / std::string(storage::kRestoreDoneName) / "before.md"; },
     [](testing::StorageFixture& f) {
       storage::discard_replaced_content(f.connected_storage().folder, f.root, nullptr);
       return !fs::exists(f.root / std::string(storage::kRestoreDoneName));
     }},
    {"a moved storage's old folder",
     [](testing::StorageFixture& f) {
       f.put("일기.md", testing::memo_bytes({"# 일기"}));
       const fs::path to = f.place("new");
       auto moved = f.call("move_storage", Json{{"path", to.string()}, {"inSubfolder", false}});
       EXPECT_TRUE(moved.ok) << moved.value.dump();
       return to;
     },
     [](testing::StorageFixture& f) { return f.root / "일기.md"; },
     [](testing::StorageFixture& f) { return f.call("finish_old_storage", Json{{"recycle", true}}).ok; }},
};

// Where the home trash link leads, given the storage connected.
struct Where {
  const char* what;
  std::function<fs::path(const fs::path& storage)> target;
  bool inside;
};

const Where kWheres[] = {
    {"the storage itself", [](const fs::path& s) { return s; }, true},
    {"a folder of the storage", [](const fs::path& s) { return s / "보관"; }, true},
    {"a folder beside the storage", [](const fs::path& s) { return s.parent_path() / "kept trash"; }, false},
};

// A home trash that lies within the storage is no trash: the item stays
// where it was and nothing in the storage changes. One beside it, on the
// same file system, is the user's trash and takes the item.
TEST(HomeTrashLink, AHomeTrashWithinTheStorageTakesNothingFromIt) {
  for (const Way& way : kWays) {
    for (const Where& where : kWheres) {
      SCOPED_TRACE(std::string(way.what) + ", the home trash a link to " + where.what);
      testing::StorageFixture f;
      const fs::path storage = way.prepare(f);
      const fs::path item = way.item(f);
      ASSERT_TRUE(fs::exists(item));
      const fs::path kept = where.target(storage);
      HomeTrashLink link(kept);
      const auto before = testing::tree_snapshot(storage);

      const bool went = way.hand_over(f);

      if (where.inside) {
        EXPECT_FALSE(went);
        EXPECT_TRUE(fs::exists(item));
        EXPECT_EQ(testing::tree_snapshot(storage), before);
      } else {
        EXPECT_TRUE(went);
        EXPECT_FALSE(fs::exists(item));
        EXPECT_EQ(std::distance(fs::directory_iterator(kept / "files"), fs::directory_iterator()), 1);
      }
    }
  }
}

}  // namespace
}  // namespace vellox
