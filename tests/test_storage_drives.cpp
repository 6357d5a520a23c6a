// A storage on a drive of its own (a file system mounted at a folder): the
// app holds nothing on the drive while it is idle, so the drive can be
// unmounted as the desktop's eject does; the storage is then missing, and
// comes back when the drive does. A copy of the storage is not taken for it
// while the drive that holds the storage is still mounted.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/own_mount.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

// The drives come first: the mount namespace must be entered before the
// app starts any thread.
class DriveStorage : public testing::Drives, public testing::AppTest {
 protected:
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << skip_reason();
  }

  // open_storage as a pick does it.
  Json open(const fs::path& path) {
    CommandReply reply = call("open_storage", Json{{"path", path.native()}, {"createIfEmpty", true}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  Json reconnect() { return call("reconnect_last_storage").value; }
  static Json missing(const fs::path& path) { return Json{{"kind", "missing"}, {"path", path.native()}}; }
  std::string save(const std::string& line) {
    CommandReply reply =
        call("save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array({"# 안", line})}, {"version", nullptr}});
    return reply.ok ? "saved" : reply.value.value("code", reply.value.dump());
  }
  static bool holds(const fs::path& file, const std::string& text) {
    return testing::read_bytes(file).find(text) != std::string::npos;
  }
};

// Every descriptor of this process that leads below folder.
std::vector<std::string> descriptors_below(const fs::path& folder) {
  std::vector<std::string> out;
  const std::string prefix = folder.native() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).native();
    if (!ec && (target == folder.native() || target.starts_with(prefix))) out.push_back(target);
  }
  return out;
}

// The storage on an ext4 drive, used as a page uses it at start (the tree,
// the watch, the index, the notes, the trash), then idle: no descriptor of
// the app leads onto the drive, and umount succeeds. The storage is then
// missing; the drive mounted again is the storage (the same folder), and a
// save lands on it.
TEST_F(DriveStorage, AnIdleAppHoldsNothingOnTheDriveWhichCanBeUnmountedAndComesBack) {
  const fs::path image = dirs.home() / "drive.img";
  const fs::path point = dirs.home() / "drive";
  ASSERT_EQ(mount_image(image, point), "");
  const fs::path storage = point / "메모";
  fs::create_directory(storage);
  ASSERT_EQ(open(storage).value("kind", ""), "opened");
  testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"load_tree", Json::object()},
           {"watch_storage", Json::object()},
           {"restore_stickies", Json::object()},
           {"read_memo_content", Json{{"path", "m.md"}}},
           {"search_memos", Json{{"query", "안의"}}},
           {"list_trash", Json::object()},
           {"storage_stats", Json::object()},
       }) {
    CommandReply reply = call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
  }

  EXPECT_EQ(descriptors_below(point), std::vector<std::string>{});
  ASSERT_EQ(unmount(point), 0) << "umount: the drive is busy";
  EXPECT_EQ(call("load_tree").value.value("code", ""), "STORAGE_MISSING");
  EXPECT_EQ(reconnect(), missing(storage));

  ASSERT_EQ(mount_image(image, point), "");
  EXPECT_EQ(reconnect().value("kind", ""), "opened");
  EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
  EXPECT_TRUE(holds(storage / "m.md", "돌아온 드라이브에 쓴 글"));
  EXPECT_EQ(unmount(point), 0) << "umount after the save: the drive is busy";
}

// With nothing held open the storage's inode number is free once its folder
// is deleted, and a folder made at the path may get it: it is another
// folder (its birth time tells), and the storage stays missing.
TEST_F(DriveStorage, AFolderMadeAnewWithTheStoragesInodeNumberIsNotTheStorage) {
  const fs::path point = dirs.home() / "drive";
  ASSERT_EQ(mount_image(dirs.home() / "drive.img", point), "");
  const fs::path storage = point / "메모";
  fs::create_directory(storage);
  ASSERT_EQ(open(storage).value("kind", ""), "opened");
  ASSERT_TRUE(call("load_tree").ok);
  struct stat before {};
  ASSERT_EQ(::stat(storage.c_str(), &before), 0);
  const std::string marker = testing::read_bytes(storage / ".vellox-storage");

  fs::remove_all(storage);
  fs::create_directory(storage);
  testing::write_bytes(storage / ".vellox-storage", marker);
  struct stat after {};
  ASSERT_EQ(::stat(storage.c_str(), &after), 0);
  if (after.st_ino != before.st_ino) GTEST_SKIP() << "the file system gave the new folder another inode number";

  EXPECT_EQ(call("load_tree").value.value("code", ""), "STORAGE_MISSING");
  Json other = missing(storage);
  other["otherFolder"] = true;
  EXPECT_EQ(reconnect(), other);
}

// A drive taken away and plugged in again comes back as another file
// system (here a new tmpfs): the folder there is the storage when its marker
// holds the storage's id, whichever way it is connected again: the
// reconnection, or a pick in the settings after another storage was used
// meanwhile (the same round: what the page kept for the storage is its).
TEST_F(DriveStorage, ADriveTakenAwayAndPluggedInAgainIsTheStorageBackByItsMarker) {
  const fs::path point = dirs.home() / "drive";
  const fs::path kept = dirs.home() / "kept";
  const fs::path second = place("second");
  testing::make_storage(second, "5555aaaa5555aaaa5555aaaa5555aaaa");
  for (const bool picked : {false, true}) {
    SCOPED_TRACE(picked ? "picked in the settings" : "reconnected");
    ASSERT_EQ(mount_tmpfs(point), "");
    const fs::path storage = point / "메모";
    fs::create_directory(storage);
    const Json opened = open(storage);
    ASSERT_EQ(opened.value("kind", ""), "opened");
    const std::string id = opened.value("id", "");
    testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
    ASSERT_TRUE(call("load_tree").ok);
    fs::remove_all(kept);
    fs::copy(storage, kept, fs::copy_options::recursive);

    ASSERT_EQ(unmount(point), 0);
    EXPECT_EQ(reconnect(), missing(storage));
    if (picked) {
      ASSERT_EQ(open(second).value("kind", ""), "opened");
    }

    ASSERT_EQ(mount_tmpfs(point), "");
    fs::copy(kept, storage, fs::copy_options::recursive);
    const Json back = picked ? open(storage) : reconnect();
    EXPECT_EQ(back.value("kind", ""), "opened") << back.dump();
    EXPECT_EQ(back.value("id", ""), id);
    EXPECT_EQ(back.value("regenerated", true), false);
    EXPECT_FALSE(back.contains("folderRound")) << back.dump();
    EXPECT_EQ(save("다시 꽂은 드라이브에 쓴 글"), "saved");
    EXPECT_TRUE(holds(storage / "m.md", "다시 꽂은 드라이브에 쓴 글"));
    ASSERT_EQ(unmount(point), 0);
  }
}

// Taken away and plugged in again before anything looked at the storage:
// the watch, told of the unmount, notes that the drive went. A new mount
// may take the numbers the old one had (here a new tmpfs takes the same
// device and mount id), and the drive back is still known for the storage
// come back by its marker.
TEST_F(DriveStorage, TheWatchNotesADriveTakenAwayBeforeAnyLook) {
  const fs::path point = dirs.home() / "drive";
  const fs::path kept = dirs.home() / "kept";
  ASSERT_EQ(mount_tmpfs(point), "");
  const fs::path storage = point / "메모";
  fs::create_directory(storage);
  ASSERT_EQ(open(storage).value("kind", ""), "opened");
  testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
  fs::copy(storage, kept, fs::copy_options::recursive);
  const auto changes = [&] {
    std::size_t n = 0;
    for (const auto& e : host->events()) n += e.name == "vellox://storage-changed";
    return n;
  };
  ASSERT_TRUE(call("watch_storage").ok);
  ASSERT_TRUE(host->run_until([&] { return changes() >= 1; }, std::chrono::seconds(20))) << "the index's load";

  ASSERT_EQ(unmount(point), 0);
  ASSERT_TRUE(host->run_until([&] { return changes() >= 2; }, std::chrono::seconds(20))) << "the watch's news";
  ASSERT_EQ(mount_tmpfs(point), "");
  fs::copy(kept, storage, fs::copy_options::recursive);
  const Json back = reconnect();
  EXPECT_EQ(back.value("kind", ""), "opened") << back.dump();
  EXPECT_FALSE(back.contains("folderRound")) << back.dump();
}

// The storage on a drive under a volume base, renamed on that drive, and a
// copy on another volume: while the drive is mounted the storage may still
// lie on it, and the copy is not looked for, reconnected, nor followed in
// the recent list. Once the drive is taken away, the copy on the other
// volume is where the storage is found (the drive letter changed, as the
// opening has it).
TEST_F(DriveStorage, ACopyOnAnotherVolumeIsNotTheStorageWhileItsDriveIsMounted) {
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  const fs::path usb1 = media / "USB1";
  const fs::path usb2 = media / "USB2";
  ASSERT_EQ(mount_tmpfs(usb1), "");
  const fs::path storage = usb1 / "메모";
  fs::create_directory(storage);
  ASSERT_EQ(open(storage).value("kind", ""), "opened");
  testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
  ASSERT_TRUE(call("load_tree").ok);

  fs::create_directories(usb2);
  fs::copy(storage, usb2 / "메모", fs::copy_options::recursive);
  fs::rename(storage, usb1 / "메모 (이름 바꿈)");
  const auto copy_before = testing::tree_snapshot(usb2 / "메모");

  EXPECT_EQ(reconnect(), missing(storage));
  EXPECT_EQ(save("옮긴 동안 쓴 글"), "STORAGE_MISSING");
  CommandReply listed = call("list_recent_storages");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.at(0).value("path", ""), storage.native()) << listed.value.dump();
  EXPECT_EQ(testing::tree_snapshot(usb2 / "메모"), copy_before);

  ASSERT_EQ(unmount(usb1), 0);
  const Json found = reconnect();
  EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
  EXPECT_EQ(found.value("path", ""), (usb2 / "메모").native());
  EXPECT_EQ(found.value("relocatedFrom", ""), storage.native());
  EXPECT_FALSE(found.contains("folderRound")) << found.dump();
}

}  // namespace
}  // namespace vellox
