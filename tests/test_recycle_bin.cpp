/*
 * Checks that files and folders reach the user's trash whole and recorded, and that a refused item
 * is not lost. A global environment points the home and data folders at a temporary place before
 * the first test, and the fixture's tests share the one trash there, so they compare entry counts
 * before and after or look for item names of their own. Each fixture test works in a folder named
 * after itself, opened as the storage root. An item is sent by that root and its path, by
 * platform::outside and its path, or as a folder already held open, with injected faults playing a
 * trash that refuses.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/trash.h"
#include "support/temp_dir.h"
#include "trash/recycle_bin.h"

namespace vellox::trash {
namespace {

namespace fs = std::filesystem;

// GLib reads HOME and XDG_DATA_HOME once, the first time it needs them, so
// they point into a temporary folder before any test runs.
class UserDirsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { dirs_ = std::make_unique<testing::ScopedUserDirs>(); }
  void TearDown() override { dirs_.reset(); }
  // Valid only between SetUp and TearDown, since the pointer is null outside them; call it from a
  // running test and not from a static initialiser.
  static const testing::ScopedUserDirs& dirs() { return *dirs_; }

 private:
  static inline std::unique_ptr<testing::ScopedUserDirs> dirs_;
};

// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object and deletes it, so nothing here may.
[[maybe_unused]] ::testing::Environment* const kUserDirs =
    ::testing::AddGlobalTestEnvironment(new UserDirsEnvironment);

// A folder that does not exist counts as 0: the iterator's constructor sets ec and the loop is
// never entered. The tests need this because the trash may not have been made yet when they take
// their first count.
std::size_t count_entries(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

class RecycleBin : public ::testing::Test {
 protected:
  // Items live under HOME, on the same file system as the home trash, in a
  // folder that plays a storage: they are handed over beneath it, as the
  // app hands over what it empties.
  void SetUp() override {
    work_ = UserDirsEnvironment::dirs().home() / "work" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(work_);
    // Opening comes after create_directories because the root must exist to be opened. The tests
    // then pass this handle along with full paths below work_.
    folder_ = platform::RootFolder::open(work_).value();
  }
  // The home trash keeps each item under files/ and a record of the same name plus .trashinfo
  // under info/.
  fs::path trash() const { return UserDirsEnvironment::dirs().data() / "Trash"; }
  fs::path work_;
  std::shared_ptr<const platform::RootFolder> folder_;
};

TEST_F(RecycleBin, FileGoesToTheHomeTrashWithItsInfo) {
  const fs::path file = work_ / "메모 사본.md";
  testing::write_bytes(file, "내용");
  auto sent = send_to_recycle_bin(*folder_, file);
  ASSERT_TRUE(sent.ok()) << sent.error().display();

  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testing::read_bytes(trash() / "files/메모 사본.md"), "내용");
  const std::string info = testing::read_bytes(trash() / "info/메모 사본.md.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  // Only the keys are looked for here: the date changes with each run, and the path is written
  // escaped. The held-folder test below compares the whole Path line.
  EXPECT_NE(info.find("Path="), std::string::npos);
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
}

TEST_F(RecycleBin, FolderWithContentIsOneItem) {
  const fs::path folder = work_ / "bundle";
  // write_bytes makes the folders on the way, so bundle and bundle/sub come into being with these
  // two files.
  testing::write_bytes(folder / "a.md", "a");
  testing::write_bytes(folder / "sub/b.png", "b");
  auto sent = send_to_recycle_bin(*folder_, folder);
  ASSERT_TRUE(sent.ok()) << sent.error().display();

  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(testing::read_bytes(trash() / "files/bundle/a.md"), "a");
  EXPECT_EQ(testing::read_bytes(trash() / "files/bundle/sub/b.png"), "b");
  EXPECT_TRUE(fs::exists(trash() / "info/bundle.trashinfo"));
  // Only the item that was sent gets a record; what lies inside it is restored with it and has
  // none.
  EXPECT_FALSE(fs::exists(trash() / "info/a.md.trashinfo"));
}

// Outside every storage (a storage's old folder after a move) the item is
// found by its path.
TEST_F(RecycleBin, AFolderOutsideEveryStorageGoesByItsPath) {
  const fs::path folder = UserDirsEnvironment::dirs().home() / "old-storage";
  testing::write_bytes(folder / "a.md", "a");
  auto sent = send_to_recycle_bin(platform::outside, folder);
  ASSERT_TRUE(sent.ok()) << sent.error().display();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(testing::read_bytes(trash() / "files/old-storage/a.md"), "a");
  EXPECT_TRUE(fs::exists(trash() / "info/old-storage.trashinfo"));
}

// Below a storage, a folder on the way that is a link leading out of it is
// not followed: what lies outside stays there.
TEST_F(RecycleBin, AnItemBehindALinkLeadingOutOfTheStorageStays) {
  // This folder is a sibling of work and not below it, so the link made next leads out of the
  // storage.
  const fs::path outside = UserDirsEnvironment::dirs().home() / "outside" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::write_bytes(outside / "secret.md", "secret");
  fs::create_directory_symlink(outside, work_ / "portal");
  const std::size_t files_before = count_entries(trash() / "files");
  // Both the file reached through the link and the link itself are refused, the second because its
  // target lies outside.
  for (const fs::path& item : {work_ / "portal" / "secret.md", work_ / "portal"}) {
    SCOPED_TRACE(item);
    auto sent = send_to_recycle_bin(*folder_, item);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), IoKind::OutsideRoot);
  }
  EXPECT_EQ(testing::read_bytes(outside / "secret.md"), "secret");
  EXPECT_TRUE(fs::is_symlink(work_ / "portal"));
  EXPECT_EQ(count_entries(trash() / "files"), files_before);
  // A path that does not lie below the storage by its text reaches nothing.
  auto elsewhere = send_to_recycle_bin(*folder_, outside / "secret.md");
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().kind(), IoKind::OutsideRoot);
  EXPECT_EQ(testing::read_bytes(outside / "secret.md"), "secret");
}

TEST_F(RecycleBin, SameNameTwiceKeepsBoth) {
  testing::write_bytes(work_ / "x.png", "first");
  ASSERT_TRUE(send_to_recycle_bin(*folder_, work_ / "x.png").ok());
  testing::write_bytes(work_ / "x.png", "second");
  ASSERT_TRUE(send_to_recycle_bin(*folder_, work_ / "x.png").ok());
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(trash() / "files")) {
    // The name given to the second copy is left open: anything that starts with x and contains png
    // counts, so two matches mean that neither copy replaced the other.
    const std::string name = entry.path().filename().string();
    if (name.starts_with("x") && name.find("png") != std::string::npos) ++found;
  }
  EXPECT_EQ(found, 2u);
}

TEST_F(RecycleBin, MissingPathFailsWithoutTouchingAnything) {
  // Run alone, this test may find no trash at all, and the failed sends must not create one; run
  // after others, it finds one with entries. Taking the state first covers both.
  const bool trash_existed = fs::exists(trash());
  const std::size_t files_before = count_entries(trash() / "files");
  const std::size_t info_before = count_entries(trash() / "info");
  const std::size_t work_before = count_entries(work_);

  // The first path lacks only the file, the second its parent folder too; both have to give the
  // same error.
  for (const fs::path& missing : {work_ / "없음.md", work_ / "없는 폴더/a.md"}) {
    auto sent = send_to_recycle_bin(*folder_, missing);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind(), IoKind::NotFound);
    EXPECT_EQ(sent.error().display(), "entity not found");
    EXPECT_FALSE(fs::exists(missing));
  }
  EXPECT_EQ(fs::exists(trash()), trash_existed);
  EXPECT_EQ(count_entries(trash() / "files"), files_before);
  EXPECT_EQ(count_entries(trash() / "info"), info_before);
  EXPECT_EQ(count_entries(work_), work_before);
}

TEST_F(RecycleBin, DanglingLinkCountsAsMissingAndStays) {
  const fs::path link = work_ / "dangling.md";
  fs::create_symlink(work_ / "gone.md", link);
  auto sent = send_to_recycle_bin(*folder_, link);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), IoKind::NotFound);
  // is_symlink looks at the link itself, whereas exists would follow it to the missing target and
  // answer false even with the link in place.
  EXPECT_TRUE(fs::is_symlink(link));
}

// A file system without a trash we may use: no trash is made on a
// system-internal mount such as the tmpfs at /dev/shm.
TEST_F(RecycleBin, DriveWithoutTrashLeavesTheItem) {
  std::error_code ec;
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm, ec)) GTEST_SKIP() << "no /dev/shm";
  // The test needs /dev/shm on another device than the work folder; on the same one the home trash
  // would take the item and there would be nothing to refuse.
  struct stat home_stat {}, shm_stat {};
  if (::stat(work_.c_str(), &home_stat) != 0 || ::stat(shm.c_str(), &shm_stat) != 0 ||
      home_stat.st_dev == shm_stat.st_dev)
    GTEST_SKIP() << "/dev/shm is on the home file system";

  // mkdtemp writes the final name over the X characters in place, so it needs a writable buffer
  // and not a path's c_str.
  std::string tmpl = (shm / "vellox-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path folder = tmpl;
  testing::write_bytes(folder / "a.png", "a");
  auto sent = send_to_recycle_bin(platform::outside, folder / "a.png");
  // The results are collected and the folder removed before the first assertion, because a failing
  // ASSERT returns at once and would leave the folder behind in /dev/shm.
  const bool has_trash_dir = fs::exists(shm / (".Trash-" + std::to_string(::geteuid())));
  const std::string kept = testing::read_bytes(folder / "a.png");
  fs::remove_all(folder, ec);

  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().kind(), IoKind::Other);
  // The code is shown as eight hexadecimal digits, so 15 reads 0x0000000F.
  EXPECT_EQ(sent.error().display(), "이 드라이브에는 시스템 휴지통이 없습니다 (0x0000000F)");
  EXPECT_EQ(kept, "a");
  EXPECT_FALSE(has_trash_dir);
}

// A folder held open goes as the folder that was opened: what lies at its
// path by then, if anything else, stays; a refusal of the trash leaves the
// folder under its name, or, when that name was taken meanwhile, beside it
// in a folder that the log names. Nothing else is left beside it.
TEST_F(RecycleBin, AHeldFolderGoesAsTheFolderThatWasOpened) {
  // The order matters: the fault plan below compares with Refused, so the cases in which the trash
  // refuses must come last.
  enum class Then { Stays, Replaced, Refused, RefusedAndNameTaken };
  struct Case {
    const char* what;
    Then then;
  };
  const Case cases[] = {
      {"in place", Then::Stays},
      {"moved away and another folder put at its path", Then::Replaced},
      {"refused by the trash", Then::Refused},
      {"refused, its name taken meanwhile", Then::RefusedAndNameTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path parent = work_ / c.what;
    const fs::path old = parent / "예전 저장소";
    testing::write_bytes(old / "a.md", "old");
    // The folder is opened before the Replaced case renames it, so the handle still means the
    // folder with a.md while its old path leads to another one with b.md.
    auto held = platform::RootFolder::open(old);
    ASSERT_TRUE(held.ok());
    if (c.then == Then::Replaced) {
      fs::rename(old, parent / "moved");
      testing::write_bytes(old / "b.md", "another");
    }
    platform::FaultPlan plan;
    // Returning 0 lets the operation go ahead, and an errno value makes it fail. In the last case
    // b.md is written at the moment of sending, when the folder has already been set aside from
    // its name; that makes a new folder there, and the old one cannot go back.
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation != "send_to_trash" || c.then < Then::Refused) return 0;
      if (c.then == Then::RefusedAndNameTaken) testing::write_bytes(old / "b.md", "another");
      return EIO;
    };
    platform::set_fault_plan(plan);
    const std::size_t in_trash = count_entries(trash() / "files");
    auto sent = send_folder_to_recycle_bin(**held, platform::outside);
    // The plan refers to this round's locals, so it is cleared before any assertion can leave the
    // test.
    platform::clear_fault_plan();

    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(parent)) beside.insert(entry.path().filename());
    switch (c.then) {
      case Then::Stays:
        ASSERT_TRUE(sent.ok()) << sent.error().display();
        EXPECT_EQ(testing::read_bytes(trash() / "files/예전 저장소/a.md"), "old");
        // The record must name the folder's original path, not the place it was set aside to for
        // the sending. The closing newline keeps a longer path from matching.
        EXPECT_NE(testing::read_bytes(trash() / "info/예전 저장소.trashinfo").find("Path=" + platform::trash_parts::escape_trash_path(old.native()) + "\n"),
                  std::string::npos);
        EXPECT_EQ(beside, std::set<std::string>{});
        fs::remove_all(trash() / "files/예전 저장소");
        fs::remove(trash() / "info/예전 저장소.trashinfo");
        // This goes on with the next case of the loop, past the count below, which is for the
        // cases where nothing may reach the trash.
        continue;
      case Then::Replaced:
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().display(), "폴더가 그사이 옮겨져 시스템 휴지통으로 보내지 않았습니다");
        EXPECT_EQ(testing::read_bytes(parent / "moved/a.md"), "old");
        EXPECT_EQ(testing::read_bytes(old / "b.md"), "another");
        EXPECT_EQ(beside, (std::set<std::string>{"moved", "예전 저장소"}));
        break;
      case Then::Refused:
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().kind(), IoKind::Other);
        EXPECT_EQ(testing::read_bytes(old / "a.md"), "old");
        // The original name alone is left, so the folder used for setting it aside is gone again.
        EXPECT_EQ(beside, std::set<std::string>{"예전 저장소"});
        break;
      case Then::RefusedAndNameTaken: {
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(beside.size(), 2u);
        // The holder's name is not fixed, so it is found as the entry that does not bear the
        // original name.
        const std::string holder = *std::find_if(beside.begin(), beside.end(),
                                                 [](const std::string& n) { return n != "예전 저장소"; });
        EXPECT_EQ(testing::read_bytes(parent / holder / "예전 저장소/a.md"), "old");
        EXPECT_EQ(testing::read_bytes(old / "b.md"), "another");
        break;
      }
    }
    EXPECT_EQ(count_entries(trash() / "files"), in_trash);
  }
}

TEST(RecycleBinErrors, TextsOfEachRefusal) {
  using K = platform::TrashError::Kind;
  struct Case {
    platform::TrashError failure;
    std::string text;
  };
  // NoTrash shows its code in hexadecimal, Failed in decimal and Cancelled not at all. The
  // system's own English message appears in none of the texts.
  const Case cases[] = {
      {{K::NoTrash, 15, "Unable to find or create trash directory"},
       "이 드라이브에는 시스템 휴지통이 없습니다 (0x0000000F)"},
      {{K::NoTrash, 0x1234ABCD, ""}, "이 드라이브에는 시스템 휴지통이 없습니다 (0x1234ABCD)"},
      {{K::Cancelled, 19, ""}, "시스템 휴지통으로 보내기가 취소되었습니다"},
      {{K::Failed, 14, "Permission denied"}, "시스템 휴지통으로 보내지 못했습니다 (코드 14)"},
  };
  for (const auto& c : cases) {
    IoError e = recycle_bin_error(c.failure);
    EXPECT_EQ(e.kind(), IoKind::Other);
    EXPECT_EQ(e.display(), c.text);
    // The text reaches the user as the message itself, not as a detail beneath the general file
    // error.
    EXPECT_EQ(app_error_from_io(e), AppError::of(ErrorCode::Io, c.text));
  }
}

}  // namespace
}  // namespace vellox::trash
