// The home trash behind a link the user made. A link that leads into the
// storage makes it no trash: whatever the app hands to the system trash from
// the storage would only move inside it again (an emptied memo back among
// the memos), so every hand-off is refused there and the item stays. The
// same for a data folder (the home trash's parent) within the storage, and
// there the refusal comes before anything is made in it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/images.h"
#include "platform/time.h"
#include "platform/trash.h"
#include "storage/restore_recovery.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"
#include "support/temp_dir.h"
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

// The data folder, which holds the home trash, within the storage: missing
// (made on the first hand-off until now), there without a trash, or
// reached through a link of the user's. The hand-off is refused as for a
// home trash within the storage, before anything is made there: the
// storage is as it was.
TEST(HomeTrashLink, ADataFolderWithinTheStorageIsRefusedBeforeAnythingIsMadeInIt) {
  struct Case {
    const char* what;
    // Makes what the case needs; answers the data folder's path.
    std::function<fs::path(const fs::path& storage, const fs::path& beside)> data_home;
  };
  const Case cases[] = {
      {"a missing data folder in the storage", [](const fs::path& s, const fs::path&) { return s / ".data"; }},
      {"a missing data folder two levels down", [](const fs::path& s, const fs::path&) { return s / ".local/share"; }},
      {"a data folder in the storage without a trash",
       [](const fs::path& s, const fs::path&) {
         fs::create_directories(s / ".data");
         return s / ".data";
       }},
      {"a link beside the storage to a folder of it",
       [](const fs::path& s, const fs::path& beside) {
         fs::create_directories(s / "보관");
         fs::create_directory_symlink(s / "보관", beside / "data");
         return beside / "data";
       }},
      {"a missing data folder below a link to the storage",
       [](const fs::path& s, const fs::path& beside) {
         fs::create_directory_symlink(s, beside / "to storage");
         return beside / "to storage" / ".data";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::StorageFixture f;
    f.put("memo.md", testing::memo_bytes({"# memo"}));
    const fs::path beside = f.place("beside");
    platform::trash_parts::Surroundings around = platform::trash_parts::this_process();
    around.data_home = c.data_home(f.root, beside);
    const auto before = testing::tree_snapshot(f.root);

    const auto storage = f.connected_storage();
    auto sent = platform::trash_parts::hand_over(storage.folder, storage.folder->fd(), "memo.md", f.root / "memo.md",
                                                 around);

    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, platform::TrashError::Kind::NoTrash) << sent.error().message;
    EXPECT_EQ(testing::tree_snapshot(f.root), before);
  }
}

// The same through the app's own commands, one process each, with
// XDG_DATA_HOME inside the storage: a restore hands the content it
// replaced to no trash (there is none outside the storage) and leaves the
// storage holding its archive's content, nothing more, so that the next
// backup carries nothing the restore made.
TEST(HomeTrashLink, ARestoreWithTheDataFolderInTheStorageLeavesTheArchivesContent) {
  testing::ScopedUserDirs dirs;
  const fs::path store = dirs.home() / "메모";
  testing::ScopedEnv data("XDG_DATA_HOME", (store / ".data").string());
  const auto run = [](const std::string& command, const Json& args) {
    auto r = testing::run_process(VELLOX_INVOKE_PATH, {command, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.out << r.err;
    return r;
  };
  testing::write_bytes(store / "일기.md", testing::memo_bytes({"# 일기", "비"}));
  run("open_storage", Json{{"path", store.string()}, {"createIfEmpty", true}});
  run("backup_start", Json::object());
  std::vector<fs::path> archives;
  for (const auto& e : fs::recursive_directory_iterator(dirs.home() / "Documents"))
    if (e.path().extension() == ".zip") archives.push_back(e.path());
  ASSERT_EQ(archives.size(), 1u);
  const fs::path saved = dirs.home() / "saved.zip";
  fs::copy_file(archives.front(), saved);
  const auto archived = testing::tree_snapshot(store);

  testing::write_bytes(store / "나중.md", testing::memo_bytes({"# 나중"}));
  run("backup_restore", Json{{"path", saved.string()}});

  EXPECT_EQ(testing::tree_snapshot(store), archived);
  EXPECT_FALSE(fs::exists(store / ".data"));
}

}  // namespace
}  // namespace vellox
