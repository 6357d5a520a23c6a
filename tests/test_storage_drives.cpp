// A storage on a drive of its own (a file system mounted at a folder): the
// app holds nothing on the drive while it is idle, so the drive can be
// unmounted as the desktop's eject does; the storage is then missing, and
// comes back when the drive does. A copy of the storage is not taken for it
// while the drive that holds the storage is still mounted.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/flags.h"
#include "backup/relocate.h"
#include "platform/digest.h"
#include "platform/kernel_calls.h"
#include "platform/mounts.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"
#include "storage/restore_recovery.h"
#include "support/fault_sweep.h"
#include "support/killed_move.h"
#include "support/listing_hold.h"
#include "support/own_mount.h"
#include "support/privileges.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"
#include "text/hex.h"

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
  // Before the test's folders, which hold the mount points, are removed.
  void TearDown() override { take_away_all(); }

  // open_storage as a pick does it.
  Json open(const fs::path& path) {
    CommandReply reply = call("open_storage", Json{{"path", path.native()}, {"createIfEmpty", true}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  Json reconnect() { return call("reconnect_last_storage").value; }
  static Json missing(const fs::path& path) { return Json{{"kind", "missing"}, {"path", path.native()}}; }
  static Json missing_other_folder(const fs::path& path) {
    Json other = missing(path);
    other["otherFolder"] = true;
    return other;
  }
  // The entry of the recent list for the folder at path; an empty object
  // where it has none.
  Json recent_entry(const fs::path& path) {
    const CommandReply reply = call("list_recent_storages");
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    if (reply.value.is_array())
      for (const auto& entry : reply.value)
        if (entry.value("path", "") == path.native()) return entry;
    return Json::object();
  }
  // The settings as a version of the app that kept no file system with its
  // recent storages left them.
  void keep_no_file_systems() {
    storage::AppConfig config = this->config();
    for (auto& entry : config.recent_storages) entry.file_system.reset();
    ASSERT_TRUE(storage::update_config(app_data(), config).ok());
  }
  std::string save(const std::string& line) {
    CommandReply reply =
        call("save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array({"# 안", line})}, {"version", nullptr}});
    return reply.ok ? "saved" : reply.value.value("code", reply.value.dump());
  }
  // The memos a search finds, by path.
  std::vector<std::string> search(const std::string& query) {
    CommandReply reply = call("search_memos", Json{{"query", query}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    std::vector<std::string> paths;
    if (reply.value.is_array())
      for (const auto& hit : reply.value) paths.push_back(hit.value("path", ""));
    return paths;
  }
  static bool holds(const fs::path& file, const std::string& text) {
    return testing::read_bytes(file).find(text) != std::string::npos;
  }
  // What a drive's test needs and this machine may lack ("skip: ...").
  static bool skipped(const std::string& failed) { return failed.starts_with("skip: "); }
  // The storage's folder made on a drive, opened as a pick does, with a memo
  // saved: its id.
  std::string open_with_memo(const fs::path& storage) {
    fs::create_directories(storage);
    const Json opened = open(storage);
    EXPECT_EQ(opened.value("kind", ""), "opened") << opened.dump();
    testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
    EXPECT_EQ(save("드라이브에 쓴 글"), "saved");
    return opened.value("id", "");
  }
  // The pages' "vellox://storage-changed" events since the first one.
  std::size_t changes_since(std::size_t first) const {
    std::size_t n = 0;
    const auto events = host->events();
    for (std::size_t i = first; i < events.size(); ++i) n += events[i].name == "vellox://storage-changed";
    return n;
  }
  // Whether the pages were told, since the event numbered first, with an
  // event of that name whose list under key names text.
  bool told_since(std::size_t first, std::string_view name, const std::string& key, const std::string& text) const {
    const auto events = host->events();
    for (std::size_t i = first; i < events.size(); ++i)
      if (events[i].name == name && events[i].payload.value(key, Json::array()).dump().find(text) != std::string::npos)
        return true;
    return false;
  }
  // The storage watched, and its index loaded.
  void watch_and_load() {
    const std::size_t before = host->events().size();
    ASSERT_TRUE(call("watch_storage").ok);
    ASSERT_TRUE(host->run_until([&] { return changes_since(before) >= 1; }, std::chrono::seconds(20)))
        << "the index's load";
  }
  // The watched storage's drive unmounted and the watch's news of it come:
  // the watch has seen the drive go.
  void unmount_watched(const fs::path& point) {
    const std::size_t before = host->events().size();
    // The load's work may still hold the drive a moment after its news (as
    // the desktop's eject, which tries again): the idle app lets go of it.
    ASSERT_TRUE(host->run_until([&] { return unmount(point) == 0; }, std::chrono::seconds(20))) << "umount";
    ASSERT_TRUE(host->run_until([&] { return changes_since(before) >= 1; }, std::chrono::seconds(20)))
        << "the watch's news";
  }
  // Both: the watch has seen the drive go.
  void unmount_under_the_watch(const fs::path& point) {
    watch_and_load();
    if (::testing::Test::HasFatalFailure()) return;
    unmount_watched(point);
  }
  // The kernel forgets the entries it keeps in its cache that nothing holds
  // open (and with them the numbers that an overlay, FUSE or exFAT made up
  // for them), where this process may make it.
  static bool drop_caches() {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "2", 1) == 1;
    ::close(fd);
    return written;
  }
  // exFAT through FUSE numbers a drive's files one after another as they
  // are first looked up after it is mounted, and a file again, under the
  // next number, once the kernel has forgotten it: any program may make the
  // kernel drop its caches, and memory pressure does. A folder held open
  // keeps its number. The drive at point mounted afresh, and folder looked
  // up there before anything else and held open in held: it shows the
  // number a fresh mount gives first.
  std::string look_up_first(const fs::path& point, const fs::path& folder, platform::UniqueFd& held) {
    held.reset();
    if (auto failed = mount_again(point, Kind::ExFat); !failed.empty()) return failed;
    held = platform::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return held ? "" : "open " + folder.native() + ": " + std::strerror(errno);
  }
  // The same until folder shows the inode number ino: something else (the
  // app) may have looked it up first, and the kernel forgotten it before it
  // was held. A few tries; same says whether it came about.
  std::string look_up_first_as(const fs::path& point, const fs::path& folder, ino_t ino, platform::UniqueFd& held,
                               bool& same) {
    same = false;
    for (int attempt = 0; attempt < 10 && !same; ++attempt) {
      if (auto failed = look_up_first(point, folder, held); !failed.empty()) return failed;
      struct stat st {};
      if (::fstat(held.get(), &st) != 0) return "fstat " + folder.native() + ": " + std::strerror(errno);
      same = st.st_ino == ino;
    }
    return {};
  }
  // A new start: the app sets itself up, which takes away what a killed
  // storage move left.
  void start() {
    restart();
    context->hooks.setup();
  }
  std::set<std::string> move_records() const { return testing::move_records(app_data()); }
  // A move of the connected storage into "Vellox" inside `chosen` (made
  // there), or into `chosen` itself, killed as it comes to its third file
  // to copy.
  void kill_move(const fs::path& chosen, bool into_folder) {
    const testing::ChildRun run = testing::kill_move(app_data(), chosen, into_folder, 3);
    ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
  }
  // The storage's folder opened with a memo saved and a few more memos: its id.
  std::string open_with_memos(const fs::path& storage) {
    const std::string id = open_with_memo(storage);
    for (int i = 0; i < 5; ++i)
      testing::write_bytes(storage / ("글 " + std::to_string(i) + ".md"), testing::memo_bytes({"# 글 " + std::to_string(i)}));
    return id;
  }
  static std::string marker_id(const fs::path& storage) {
    const std::string bytes = testing::read_bytes(storage / ".vellox-storage");
    const Json parsed = Json::parse(bytes, nullptr, false);
    return parsed.is_object() ? parsed.value("storageId", "") : "";
  }
  // The storage 메모 on a drive mounted as the volume USB (the volume bases
  // being media), opened with a memo saved: its id.
  std::string open_on_usb(const fs::path& media) {
    EXPECT_EQ(mount_image(dirs.home() / "usb.img", media / "USB"), "");
    return open_with_memo(media / "USB" / "메모");
  }
  // That drive unmounted under the watch, which sees it go, and mounted
  // again as the volume USB1.
  void back_under_another_name(const fs::path& media) {
    unmount_under_the_watch(media / "USB");
    fs::remove(media / "USB");
    ASSERT_EQ(mount_image(dirs.home() / "usb.img", media / "USB1"), "");
  }
  // The n-th drive of that kind mounted as the volume USB<n> under media,
  // the storage at its top folder or in its folder 메모, opened with a memo
  // saved; back_point, USB<n>-1, is where it comes back under another name.
  struct OnUsb {
    std::string failed;  // "skip: ..." where this machine cannot
    fs::path image, point, back_point, storage;
    std::string id;
  };
  OnUsb storage_on_usb(const fs::path& media, int n, Kind kind, bool at_top) {
    const std::string N = std::to_string(n);
    OnUsb out{"", dirs.home() / ("usb" + N + ".img"), media / ("USB" + N), media / ("USB" + N + "-1"), {}, {}};
    out.failed = mount_image(out.image, out.point, kind);
    if (!out.failed.empty()) return out;
    // An ext4 drive's top folder holds lost+found, which an opening takes
    // for the user's files.
    if (at_top) fs::remove(out.point / "lost+found");
    out.storage = at_top ? out.point : out.point / "메모";
    out.id = open_with_memo(out.storage);
    return out;
  }
  // Each case of a table on an ext4 drive and then on an exFAT one, with the
  // storage on the case's own drive (at its top folder where c.at_top);
  // media is the volume base the app looks under. A kind this machine
  // cannot mount skips the rest of the table for that kind.
  template <typename Case, typename Body>
  void on_each_drive(const fs::path& media, const std::vector<Case>& cases, Body body) {
    testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
    int n = 0;
    for (const Kind kind : {Kind::Ext4, Kind::ExFat}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(kind == Kind::Ext4 ? "ext4, " : "exFAT, ") + c.what);
        const OnUsb usb = storage_on_usb(media, ++n, kind, c.at_top);
        if (skipped(usb.failed)) {
          std::printf("[ skipped  ] %s\n", usb.failed.c_str());
          break;
        }
        ASSERT_EQ(usb.failed, "");
        body(kind, c, usb);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  // The storage's own folder opened after a copy of it was: it is the
  // storage, under its id (its marker untouched) and as the run's first
  // folder under it, and a save lands on it, not on the copy.
  void expect_the_storage_opened(const fs::path& storage, const std::string& id, const fs::path& copy) {
    const Json opened = open(storage);
    EXPECT_EQ(opened.value("id", ""), id) << opened.dump();
    EXPECT_TRUE(opened.value("duplicateOf", Json()).is_null()) << opened.dump();
    EXPECT_FALSE(opened.contains("folderRound")) << opened.dump();
    EXPECT_EQ(marker_id(storage), id);
    EXPECT_EQ(save("드라이브에 다시 쓴 글"), "saved");
    EXPECT_TRUE(holds(storage / "m.md", "드라이브에 다시 쓴 글"));
    EXPECT_FALSE(holds(copy / "m.md", "드라이브에 다시 쓴 글"));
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
// missing; the drive mounted again is the storage (the same folder), a
// save lands on it, and once the app is idle again the drive unmounts.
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
  // The save found the watched storage back and armed its watch again: the
  // index is loaded again and the save's batch followed up. Once that work
  // has ended the app is idle again, and nothing holds the drive.
  EXPECT_TRUE(testing::wait_for([&] { return search("돌아온") == std::vector<std::string>{"m.md"}; }));
  EXPECT_TRUE(testing::wait_for([&] { return unmount(point) == 0; })) << "umount after the save: the drive is busy";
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
  unmount_under_the_watch(point);
  ASSERT_EQ(mount_tmpfs(point), "");
  fs::copy(kept, storage, fs::copy_options::recursive);
  const Json back = reconnect();
  EXPECT_EQ(back.value("kind", ""), "opened") << back.dump();
  EXPECT_FALSE(back.contains("folderRound")) << back.dump();
}

// A watched storage's drive taken away and plugged in again at its place
// while the app idles (a loose plug, a suspend and resume), on ext4 and on
// exFAT through FUSE: the watch ended with the old mount, and the next
// command that finds the storage arms it again beside it and loads the
// index again against the disk, which the pages hear. What another program
// wrote while nothing watched, the save and what another program writes
// once the watch is back are all found, and the pages hear of the later
// change.
TEST_F(DriveStorage, AWatchedDrivePluggedInAgainIsWatchedAgainAndWhatChangedMeanwhileIsFound) {
  for (const Kind kind : {Kind::Ext4, Kind::ExFat}) {
    const std::string name = kind == Kind::Ext4 ? "ext4" : "exfat";
    SCOPED_TRACE(name);
    const fs::path image = dirs.home() / (name + ".img");
    const fs::path point = dirs.home() / name;
    const std::string plugged = mount_image(image, point, kind);
    if (skipped(plugged)) {
      std::printf("[ skipped  ] %s: %s\n", name.c_str(), plugged.c_str());
      continue;
    }
    ASSERT_EQ(plugged, "");
    const fs::path storage = point / "메모";
    open_with_memo(storage);
    unmount_under_the_watch(point);
    ASSERT_EQ(mount_image(image, point, kind), "");
    const std::size_t events_before = host->events().size();

    testing::write_bytes(storage / "그사이.md", testing::memo_bytes({"# 그사이", "아무도 보지 않을 때 쓴 글"}));
    EXPECT_EQ(save("돌아온 뒤에 저장한 글"), "saved");
    const auto loaded_again = [&] {
      const auto events = host->events();
      for (std::size_t i = events_before; i < events.size(); ++i)
        if (events[i].name == "vellox://storage-changed" && events[i].payload.value("rescan", false)) return true;
      return false;
    };
    ASSERT_TRUE(host->run_until(loaded_again, std::chrono::seconds(60))) << "the index loaded again";
    testing::write_bytes(storage / "나중.md", testing::memo_bytes({"# 나중", "다시 본 뒤에 쓴 글"}));

    const auto found = [&](const std::string& query, const std::string& path) {
      return search(query) == std::vector<std::string>{path};
    };
    EXPECT_TRUE(testing::wait_for([&] {
      return found("아무도", "그사이.md") && found("돌아온", "m.md") && found("다시", "나중.md");
    })) << "search finds what was written while unwatched, the save and the later memo";
    const auto told_of_later = [&] { return told_since(events_before, "vellox://storage-changed", "changes", "나중.md"); };
    EXPECT_TRUE(host->run_until(told_of_later, std::chrono::seconds(60))) << "the pages hear of the later memo";
  }
}

// The same on each drive: the first save after the return answers while
// the walk that watches every folder again runs beside it, on a thread of
// its own (held here at one folder; a save that walked them itself would
// list that folder on the test's own thread), and a second save meanwhile
// starts no second walk. What another program writes while the walk is held
// reaches the search once the watch is armed.
TEST_F(DriveStorage, TheFirstSaveAfterADrivesReturnAnswersWhileItsWatchIsArmedBesideIt) {
  struct Case {
    const char* what;
    bool at_top;
  };
  const std::vector<Case> cases = {{"the storage in a folder of the drive", false}};
  on_each_drive(dirs.home() / "media", cases, [&](Kind kind, const Case&, const OnUsb& usb) {
    testing::write_bytes(usb.storage / "가운데" / "안.md", testing::memo_bytes({"# 안", "가운데 글"}));
    unmount_under_the_watch(usb.point);
    ASSERT_EQ(mount_image(usb.image, usb.point, kind), "");

    testing::ListingHold hold(usb.storage / "가운데");
    EXPECT_EQ(save("돌아온 뒤 첫 저장"), "saved");
    ASSERT_EQ(hold.on_own_thread(), 0) << "the save walked the drive's folders itself";
    ASSERT_TRUE(hold.wait_until_held()) << "no walk beside the save";
    EXPECT_EQ(save("그다음 저장"), "saved");
    testing::write_bytes(usb.storage / "그사이.md", testing::memo_bytes({"# 그사이", "걸음이 묶인 동안 쓴 글"}));
    hold.let_go();
    EXPECT_TRUE(testing::wait_for([&] {
      return search("묶인") == std::vector<std::string>{"그사이.md"} &&
             search("그다음") == std::vector<std::string>{"m.md"};
    })) << "what was written while the walk was held, and the second save";
    EXPECT_EQ(hold.held(), 1) << "one walk";
    EXPECT_TRUE(holds(usb.storage / "m.md", "그다음 저장"));
  });
}

// What the first save after a drive's return costs beside a save before it,
// for a storage of 1,000 folders of 3 memos on ext4 and on exFAT through
// FUSE: printed, not judged (on a loaded machine any bound is a guess; that
// the save does not walk the folders is shown above). The watch armed
// beside it finds what another program wrote while the drive was away.
TEST_F(DriveStorage, TheFirstSaveAfterTheReturnOfADriveOfAThousandFoldersIsMeasured) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    bool at_top;
  };
  const std::vector<Case> cases = {{"1,000 folders of 3 memos", false}};
  on_each_drive(dirs.home() / "media", cases, [&](Kind kind, const Case&, const OnUsb& usb) {
    for (int f = 0; f < 1000; ++f)
      for (int m = 0; m < 3; ++m)
        testing::write_bytes(usb.storage / ("폴더 " + std::to_string(f)) / ("메모 " + std::to_string(m) + ".md"),
                             testing::memo_bytes({"# 메모", "폴더 " + std::to_string(f) + "의 글"}));
    const auto timed_save = [&](const std::string& line) {
      const auto start = Clock::now();
      EXPECT_EQ(save(line), "saved");
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    watch_and_load();
    std::vector<double> before;
    for (int i = 0; i < 5; ++i) before.push_back(timed_save("돌아오기 전 " + std::to_string(i)));
    std::sort(before.begin(), before.end());
    unmount_watched(usb.point);
    ASSERT_EQ(mount_image(usb.image, usb.point, kind), "");
    testing::write_bytes(usb.storage / "폴더 500" / "그사이.md", testing::memo_bytes({"# 그사이", "아무도 보지 않을 때"}));

    const auto back = Clock::now();
    const double first = timed_save("돌아온 뒤 첫 저장");
    const double second = timed_save("돌아온 뒤 둘째 저장");
    EXPECT_TRUE(testing::wait_for([&] { return search("아무도") == std::vector<std::string>{"폴더 500/그사이.md"}; }));
    const double armed = std::chrono::duration<double, std::milli>(Clock::now() - back).count();
    std::printf("[ measured ] %s, 1,000 folders of 3 memos: saves before %.1f ms (median of 5, %.1f-%.1f), "
                "the first save after the return %.1f ms, the second %.1f ms; the watch armed and the index "
                "loaded beside them within %.0f ms\n",
                kind == Kind::Ext4 ? "ext4" : "exFAT", before[2], before.front(), before.back(), first, second, armed);
  });
}

// A memo moved to the trash and the trash emptied: its bundle is in the
// drive's own system trash (.Trash-<uid>). The drive taken away under the
// watch and plugged in again, the bundle is given back into the storage's
// trash before any command (a file manager's restore: the bundle back, its
// record gone), or it was given back on another computer while the drive
// was away. The first command after the return arms the watch again beside
// it, and the memo comes back as when a watch sees it given back: in its
// folder, the tree and the search, out of the trash list, and the pages are
// told.
TEST_F(DriveStorage, AMemoGivenBackFromTheDrivesTrashWhileNoWatchSawItComesBackWithTheWatch) {
  struct Case {
    const char* what;
    bool at_top;
    bool elsewhere;
  };
  const std::vector<Case> cases = {
      {"given back after the return, before any command", false, false},
      {"given back on another computer while the drive was away", false, true},
  };
  const std::string trash_name = ".Trash-" + std::to_string(::geteuid());
  int n = 0;
  on_each_drive(dirs.home() / "media", cases, [&](Kind kind, const Case& c, const OnUsb& usb) {
    const fs::path memo = usb.storage / "일" / "버린 메모.md";
    testing::write_bytes(memo, testing::memo_bytes({"# 버린 메모", "휴지통에서 돌아온 글"}));
    ASSERT_TRUE(call("move_to_trash", Json{{"path", "일/버린 메모.md"}}).ok);
    const CommandReply emptied = call("empty_trash");
    ASSERT_TRUE(emptied.ok) << emptied.value.dump();
    std::vector<std::string> bundles;
    for (const auto& entry : fs::directory_iterator(usb.point / trash_name / "files"))
      bundles.push_back(entry.path().filename().native());
    ASSERT_EQ(bundles.size(), 1u) << "the bundle in the drive's trash";
    const std::string bundle = bundles.front();
    unmount_under_the_watch(usb.point);

    const fs::path at = c.elsewhere ? dirs.home() / ("다른 컴퓨터 " + std::to_string(++n)) : usb.point;
    ASSERT_EQ(mount_image(usb.image, at, kind), "");
    const fs::path storage_there = at / usb.storage.lexically_relative(usb.point);
    fs::rename(at / trash_name / "files" / bundle, storage_there / ".trash" / bundle);
    fs::remove(at / trash_name / "info" / (bundle + ".trashinfo"));
    if (c.elsewhere) {
      ASSERT_EQ(unmount(at), 0);
      ASSERT_EQ(mount_image(usb.image, usb.point, kind), "");
    }

    const std::size_t events_before = host->events().size();
    ASSERT_TRUE(call("load_tree").ok);
    EXPECT_TRUE(testing::wait_for([&] {
      return search("휴지통에서") == std::vector<std::string>{"일/버린 메모.md"} &&
             call("load_tree").value.dump().find("버린 메모.md") != std::string::npos &&
             call("list_trash").value == Json::array();
    })) << "the memo in the search and the tree, and out of the trash list";
    EXPECT_TRUE(holds(memo, "휴지통에서 돌아온 글"));
    const auto told = [&] { return told_since(events_before, "vellox://trash-returned", "items", "버린 메모.md"); };
    EXPECT_TRUE(host->run_until(told, std::chrono::seconds(60))) << "the pages are told what came back";
  });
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

// A storage in an overlay's lower layer (a read-only root with a throw-away
// upper layer, a container): the app's own first write into the folder
// copies it up, which gives it another birth time. The storage is the folder
// as the app's writes leave it, so it keeps working, whether it was opened
// or is first used by a command in a new run.
TEST_F(DriveStorage, AStorageInAnOverlaysLowerLayerKeepsWorking) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const fs::path point = dirs.home() / "root";
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "first used by a command in a new run");
    const fs::path layers = dirs.home() / (opened ? "opened" : "used");
    testing::make_storage(layers / "lower" / "메모", id);
    testing::write_bytes(layers / "lower" / "메모" / "m.md", testing::memo_bytes({"# 안", "아래 층의 글"}));
    ASSERT_EQ(mount_overlay(layers / "lower", layers / "upper", point), "");
    const fs::path storage = point / "메모";
    if (opened) {
      ASSERT_EQ(open(storage).value("kind", ""), "opened");
    } else {
      set_current_storage(storage, id);
      storage::forget_connected_storages();
    }
    EXPECT_EQ(save("첫 글"), "saved");
    CommandReply tree = call("load_tree");
    EXPECT_TRUE(tree.ok) << tree.value.dump();
    EXPECT_EQ(save("둘째 글"), "saved");
    const Json again = reconnect();
    EXPECT_EQ(again.value("kind", ""), "opened") << again.dump();
    EXPECT_FALSE(again.contains("folderRound")) << again.dump();
    EXPECT_TRUE(holds(storage / "m.md", "둘째 글"));
    ASSERT_EQ(unmount(point), 0);
  }
}

// A drive unmounted and mounted again (a quick re-plug, a resume) holds the
// storage as the same folder: it is the storage again, and a copy made of
// it earlier is a copy. Opened, the copy gets an id of its own, and the
// drive keeps the storage's, whether a command used the storage between the
// drive's return and the copy's opening or none did.
TEST_F(DriveStorage, ADriveMountedAgainIsTheStorageAndAnEarlierCopyGetsAnIdOfItsOwn) {
  const fs::path point = dirs.home() / "drive";
  for (const bool used_between : {true, false}) {
    SCOPED_TRACE(used_between ? "the storage used in between" : "the copy opened first");
    const fs::path image = dirs.home() / (used_between ? "used.img" : "first.img");
    const fs::path copy = dirs.home() / (used_between ? "사본 1" : "사본 2");
    ASSERT_EQ(mount_image(image, point), "");
    const fs::path storage = point / "메모";
    const std::string id = open_with_memo(storage);
    ASSERT_EQ(std::system(("cp -a '" + storage.native() + "' '" + copy.native() + "'").c_str()), 0);

    ASSERT_EQ(unmount(point), 0);
    EXPECT_EQ(reconnect(), missing(storage));
    ASSERT_EQ(mount_image(image, point), "");
    if (used_between) {
      EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
    }

    const Json copied = open(copy);
    EXPECT_EQ(copied.value("kind", ""), "opened") << copied.dump();
    EXPECT_NE(copied.value("id", ""), id) << copied.dump();
    EXPECT_EQ(copied.value("duplicateOf", Json()), Json(storage.native())) << copied.dump();
    expect_the_storage_opened(storage, id, copy);
    ASSERT_EQ(unmount(point), 0);
  }
}

// btrfs mounted at two places: the storage reached through one of them is
// not gone while the other still holds its file system (on btrfs the device
// number a folder shows is never the one the mount table shows). A copy of
// the storage on another file system, linked at its path, is neither taken
// for it nor written to.
TEST_F(DriveStorage, AStorageOnBtrfsStillMountedElsewhereIsNotGone) {
  const fs::path image = dirs.home() / "btrfs.img";
  const fs::path first = dirs.home() / "first";
  const fs::path second = dirs.home() / "second";
  const std::string failed = mount_image(image, first, Kind::Btrfs);
  if (skipped(failed)) GTEST_SKIP() << failed;
  ASSERT_EQ(failed, "");
  ASSERT_EQ(mount_image(image, second, Kind::Btrfs), "");
  const fs::path storage = first / "메모";
  open_with_memo(storage);
  const fs::path elsewhere = dirs.home() / "shm";
  ASSERT_EQ(mount_tmpfs(elsewhere), "");
  fs::copy(storage, elsewhere / "메모", fs::copy_options::recursive);
  const auto copy_before = testing::tree_snapshot(elsewhere / "메모");
  const auto kept_before = testing::tree_snapshot(second / "메모");

  ASSERT_EQ(unmount(first), 0);
  fs::create_directory_symlink(elsewhere / "메모", storage);
  EXPECT_EQ(save("사본에 가면 안 되는 글"), "STORAGE_MISSING");
  const Json again = reconnect();
  EXPECT_EQ(again.value("kind", ""), "missing") << again.dump();
  EXPECT_EQ(save("사본에 가면 안 되는 글"), "STORAGE_MISSING");
  EXPECT_EQ(testing::tree_snapshot(elsewhere / "메모"), copy_before);
  EXPECT_EQ(testing::tree_snapshot(second / "메모"), kept_before);
}

// The storage's drive comes back under another volume name through another
// loop device (another slot), and the kernel gives its new mount the mount
// id the old one had. The user picks the storage from the recent list: it
// is found on the drive, whichever numbers the new mount took.
TEST_F(DriveStorage, ADriveBackUnderAnotherNameIsFoundWhateverNumbersItsMountTook) {
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  const fs::path image = dirs.home() / "usb.img";
  ASSERT_EQ(mount_image(image, media / "USB"), "");
  const std::string slot = loop_device_at(media / "USB");
  const fs::path storage = media / "USB" / "메모";
  const std::string id = open_with_memo(storage);

  ASSERT_EQ(unmount(media / "USB"), 0);
  fs::remove(media / "USB");
  ASSERT_EQ(mount_image_on_another_device(image, media / "USB1"), "");
  ASSERT_NE(loop_device_at(media / "USB1"), slot);

  const Json found = open(storage);
  EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
  EXPECT_EQ(found.value("path", ""), (media / "USB1" / "메모").native());
  EXPECT_EQ(found.value("relocatedFrom", ""), storage.native());
  EXPECT_EQ(found.value("id", ""), id);
  EXPECT_EQ(save("이름이 바뀐 드라이브에 쓴 글"), "saved");
  EXPECT_TRUE(holds(media / "USB1" / "메모" / "m.md", "이름이 바뀐 드라이브에 쓴 글"));
}

// exFAT through FUSE keeps neither a birth time nor a generation, and makes
// its inode numbers up at every mount: another drive in the same slot,
// mounted at the same place, shows its folder under the storage's very
// device and inode. Without the storage's marker it is not the storage:
// nothing is listed from it, reconnected to it, nor written on it; nor is a
// drive that holds another storage of the app, which, opened by the user,
// is searched as itself, not through the first storage's index. Whether
// the numbers coincide is up to the kernel's caches, which other programs
// drop: where they cannot be made to, the test says so, and the app is
// checked all the same.
TEST_F(DriveStorage, AnotherExfatDriveAtTheSamePlaceAndDeviceIsNotTheStorage) {
  struct Case {
    const char* what;
    bool at_top;
    bool holds_other_storage;
  };
  const Case cases[] = {
      {"the storage at the drive's top folder", true, false},
      {"the storage in a folder of the drive", false, false},
      {"the other drive holds another storage", false, true},
  };
  const fs::path point = dirs.home() / "exfat";
  // The slot keeps its device number while one drive is taken out of it and
  // another put in: a freed loop device may be another program's at once.
  std::string slot;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    const std::string failed = put_in_slot(dirs.home() / ("a" + std::to_string(n) + ".img"), Kind::ExFat, slot);
    if (skipped(failed)) {
      GTEST_SKIP() << failed;
    }
    ASSERT_EQ(failed, "");
    const std::string mounted = mount_device(slot, point, Kind::ExFat);
    if (skipped(mounted)) {
      GTEST_SKIP() << mounted;
    }
    ASSERT_EQ(mounted, "");
    const fs::path storage = c.at_top ? point : point / "메모";
    fs::create_directories(storage);
    // The storage's folder keeps one number while the app uses it.
    platform::UniqueFd held;
    ASSERT_EQ(look_up_first(point, storage, held), "");
    struct stat was {};
    ASSERT_EQ(::fstat(held.get(), &was), 0);
    open_with_memo(storage);
    if (c.holds_other_storage) {
      EXPECT_EQ(search("드라이브에 쓴"), std::vector<std::string>{"m.md"});
    }
    held.reset();

    ASSERT_EQ(unmount(point), 0);
    ASSERT_EQ(take_out_of_slot(slot), "");
    ASSERT_EQ(put_in_slot(dirs.home() / ("b" + std::to_string(n) + ".img"), Kind::ExFat, slot), "");
    ASSERT_EQ(mount_device(slot, point, Kind::ExFat), "");
    fs::create_directories(storage);
    if (c.holds_other_storage) testing::make_storage(storage, "5555aaaa5555aaaa5555aaaa5555aaaa");
    testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 다른 드라이브", "다른 드라이브의 글"}));
    bool same_inode = false;
    ASSERT_EQ(look_up_first_as(point, storage, was.st_ino, held, same_inode), "");
    struct stat now {};
    ASSERT_EQ(::fstat(held.get(), &now), 0);
    // The slot's own device, whatever the caches.
    EXPECT_EQ(now.st_dev, was.st_dev);
    if (!same_inode) {
      std::printf("[ not met  ] %s: the other drive's folder shows inode %ju, the storage's showed %ju\n", c.what,
                  static_cast<std::uintmax_t>(now.st_ino), static_cast<std::uintmax_t>(was.st_ino));
    }
    const auto other_before = testing::tree_snapshot(point);

    CommandReply tree = call("load_tree");
    EXPECT_FALSE(tree.ok) << tree.value.dump();
    EXPECT_EQ(tree.value.value("code", ""), "STORAGE_MISSING");
    EXPECT_EQ(save("다른 드라이브에 가면 안 되는 글"), "STORAGE_MISSING");
    const Json again = reconnect();
    EXPECT_EQ(again.value("kind", ""), "missing") << again.dump();
    EXPECT_EQ(save("다른 드라이브에 가면 안 되는 글"), "STORAGE_MISSING");
    // Nor is it the storage at a first use in a new run.
    storage::forget_connected_storages();
    EXPECT_EQ(save("다른 드라이브에 가면 안 되는 글"), "STORAGE_MISSING");
    EXPECT_EQ(testing::tree_snapshot(point), other_before);
    if (c.holds_other_storage) {
      EXPECT_EQ(open(storage).value("id", ""), "5555aaaa5555aaaa5555aaaa5555aaaa");
      EXPECT_EQ(search("다른 드라이브의"), std::vector<std::string>{"m.md"});
      EXPECT_EQ(search("드라이브에 쓴"), std::vector<std::string>{});
    }
    held.reset();
    ASSERT_EQ(unmount(point), 0);
    ASSERT_EQ(take_out_of_slot(slot), "");
  }
}

// The storage's drive comes back under another volume name (the watch
// saw it go) while another volume holds a copy of the storage with its
// marker, first by name: the storage itself (the same folder) is taken, and
// the copy is left as it is. Where only copies hold the marker, more than
// one, none is taken: which of them the storage would be, nothing tells.
TEST_F(DriveStorage, TheDriveBackUnderAnotherNameIsTakenBeforeACopyOnAnotherVolume) {
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  const fs::path storage = media / "USB" / "메모";
  const std::string id = open_on_usb(media);
  fs::create_directories(media / "BACKUP");
  fs::copy(storage, media / "BACKUP" / "메모", fs::copy_options::recursive);
  const auto copy_before = testing::tree_snapshot(media / "BACKUP" / "메모");
  back_under_another_name(media);
  const fs::path back = media / "USB1" / "메모";
  const Json found = reconnect();
  EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
  EXPECT_EQ(found.value("path", ""), back.native());
  EXPECT_EQ(found.value("id", ""), id);
  EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
  EXPECT_TRUE(holds(back / "m.md", "돌아온 드라이브에 쓴 글"));
  EXPECT_EQ(testing::tree_snapshot(media / "BACKUP" / "메모"), copy_before);

  // The save armed the watch again on the drive back, and its index load
  // may hold the drive a moment (as the desktop's eject, which tries
  // again): the idle app lets go of it.
  ASSERT_TRUE(testing::wait_for([&] { return unmount(media / "USB1") == 0; })) << "umount: the drive is busy";
  fs::remove(media / "USB1");
  fs::create_directories(media / "BACKUP2");
  fs::copy(media / "BACKUP" / "메모", media / "BACKUP2" / "메모", fs::copy_options::recursive);
  EXPECT_EQ(reconnect(), missing(back));
  EXPECT_EQ(save("어느 사본에도 가면 안 되는 글"), "STORAGE_MISSING");
  EXPECT_EQ(testing::tree_snapshot(media / "BACKUP" / "메모"), copy_before);
  EXPECT_EQ(testing::tree_snapshot(media / "BACKUP2" / "메모"), copy_before);
}

// The storage's drive taken away while the app idles (the watch sees it
// go) and mounted again under another volume name while something else
// stands at the storage's old path: the mount
// point the desktop left (the storage at the drive's top folder), an empty
// folder made there, a copy of the storage, another drive mounted there.
// That folder lies on another file system than the storage: it is not the
// storage, and the drive is looked for as when nothing is there, and found
// (its path named as where the storage was asked for). Nothing is written
// at the old path, and the next save lands on the drive. On ext4, which
// keeps what tells its folders apart, and on exFAT, which does not.
TEST_F(DriveStorage, TheDriveBackUnderAnotherNameIsFoundWhateverStandsAtItsOldPath) {
  enum class AtOldPath { NothingButTheMountPoint, EmptyFolder, Copy, AnotherDrive };
  struct Case {
    const char* what;
    bool at_top;
    AtOldPath left;
  };
  const std::vector<Case> cases = {
      {"the drive's top folder, its mount point left", true, AtOldPath::NothingButTheMountPoint},
      {"a folder of the drive, an empty folder made at its path", false, AtOldPath::EmptyFolder},
      {"a folder of the drive, a copy put at its path", false, AtOldPath::Copy},
      {"a folder of the drive, another drive mounted at its path", false, AtOldPath::AnotherDrive},
  };
  const fs::path media = dirs.home() / "media";
  on_each_drive(media, cases, [&](Kind kind, const Case& c, const OnUsb& usb) {
    const auto& [failed, image, point, back_point, storage, id] = usb;
    const fs::path copy = dirs.home() / ("사본 " + image.stem().native());
    if (c.left == AtOldPath::Copy)
      ASSERT_EQ(std::system(("cp -a '" + storage.native() + "' '" + copy.native() + "'").c_str()), 0);

    unmount_under_the_watch(point);
    switch (c.left) {
      case AtOldPath::NothingButTheMountPoint: break;
      case AtOldPath::EmptyFolder: fs::create_directory(storage); break;
      case AtOldPath::Copy: fs::rename(copy, storage); break;
      case AtOldPath::AnotherDrive:
        fs::create_directory(storage);
        ASSERT_EQ(mount_tmpfs(storage), "");
        break;
    }
    ASSERT_EQ(mount_image(image, back_point, kind), "");
    const fs::path back = c.at_top ? back_point : back_point / "메모";
    const auto left_before = testing::tree_snapshot(storage);

    const Json found = reconnect();
    EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
    EXPECT_EQ(found.value("path", ""), back.native()) << found.dump();
    EXPECT_EQ(found.value("relocatedFrom", Json()), Json(storage.native())) << found.dump();
    EXPECT_EQ(found.value("id", ""), id) << found.dump();
    EXPECT_EQ(found.value("regenerated", true), false) << found.dump();
    EXPECT_FALSE(found.contains("folderRound")) << found.dump();
    EXPECT_EQ(testing::tree_snapshot(storage), left_before) << "written at the old path";
    EXPECT_EQ(save("이름이 바뀐 드라이브에 쓴 글"), "saved");
    EXPECT_TRUE(holds(back / "m.md", "이름이 바뀐 드라이브에 쓴 글"));
    EXPECT_EQ(testing::tree_snapshot(storage), left_before) << "written at the old path";
    if (c.left == AtOldPath::AnotherDrive) {
      ASSERT_EQ(unmount(storage), 0);
    }
    // The save armed the watch again on the drive found, and its index
    // load may hold the drive a moment (as the desktop's eject, which
    // tries again): the idle app lets go of it.
    ASSERT_TRUE(testing::wait_for([&] { return unmount(back_point) == 0; })) << "umount: the drive is busy";
  });
}

// The app started anew (a login after a reboot: a new app context, which
// knows no folder an earlier run opened) with the storage's drive mounted
// under another volume name, or not back, and its old path as the desktop
// leaves it: the drive's mount point, empty (the storage at the drive's top
// folder), or an empty folder made at the storage's path, or a folder that
// holds a memo and no marker. None of them is on the file system the
// storage was last connected on: none is taken for the storage, the drive
// is found and opened where it is back (its path named as where the
// storage was asked for), and nothing is written at the path; with the
// drive not back, the storage is missing. Where the settings keep no file
// system for the storage (an older version wrote them), the start rules of
// before hold: an empty folder is not taken while the storage lies at the
// same place on another volume, and is the storage (its marker written
// again with the remembered id) once it lies on no other volume, every
// volume heard; so is a folder that holds a memo, the drive back or not. A
// save that comes before the reconnection follows the same rule. On ext4
// and on exFAT.
TEST_F(DriveStorage, AtAStartAnEmptyFolderAtTheOldPathDoesNotHideTheDriveBackUnderAnotherName) {
  enum class AtOldPath { Nothing, AMemo };
  enum class Outcome { FoundElsewhere, TakenAtItsPath, Missing };
  struct Case {
    const char* what;
    bool at_top;
    AtOldPath left;
    bool drive_back;
    bool file_system_kept;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"the drive's top folder, its mount point left", true, AtOldPath::Nothing, true, true, Outcome::FoundElsewhere},
      {"a folder of the drive, an empty folder made at its path", false, AtOldPath::Nothing, true, true,
       Outcome::FoundElsewhere},
      {"a folder of the drive, an empty folder made at its path, the drive not back", false, AtOldPath::Nothing, false,
       true, Outcome::Missing},
      {"a folder of the drive, a folder with a memo and no marker at its path", false, AtOldPath::AMemo, true, true,
       Outcome::FoundElsewhere},
      {"a folder of the drive, a folder with a memo and no marker at its path, the drive not back", false,
       AtOldPath::AMemo, false, true, Outcome::Missing},
      {"older settings, the drive's top folder, its mount point left", true, AtOldPath::Nothing, true, false,
       Outcome::FoundElsewhere},
      {"older settings, a folder of the drive, an empty folder made at its path", false, AtOldPath::Nothing, true,
       false, Outcome::FoundElsewhere},
      {"older settings, a folder of the drive, an empty folder made at its path, the drive not back", false,
       AtOldPath::Nothing, false, false, Outcome::TakenAtItsPath},
      {"older settings, a folder of the drive, a folder with a memo and no marker at its path", false,
       AtOldPath::AMemo, true, false, Outcome::TakenAtItsPath},
  };
  const fs::path media = dirs.home() / "media";
  on_each_drive(media, cases, [&](Kind kind, const Case& c, const OnUsb& usb) {
    const auto& [failed, image, point, back_point, storage, id] = usb;
    ASSERT_EQ(unmount(point), 0);
    if (!c.file_system_kept) keep_no_file_systems();

    restart();
    if (!c.at_top) fs::create_directory(storage);
    if (c.left == AtOldPath::AMemo) testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 남은 글"}));
    if (c.drive_back) {
      ASSERT_EQ(mount_image(image, back_point, kind), "");
    }
    const auto left_before = testing::tree_snapshot(storage);
    const bool found_elsewhere = c.outcome == Outcome::FoundElsewhere;
    const fs::path expected = found_elsewhere ? (c.at_top ? back_point : back_point / "메모") : storage;

    // A save that comes first (a headless run) takes the folder at the path
    // for the storage no more than the reconnection.
    if (c.outcome != Outcome::TakenAtItsPath) {
      EXPECT_EQ(save("빈 폴더에 가면 안 되는 글"), "STORAGE_MISSING");
    }
    const Json reply = reconnect();
    if (c.outcome == Outcome::Missing) {
      EXPECT_EQ(reply, missing_other_folder(storage));
      EXPECT_EQ(save("빈 폴더에 가면 안 되는 글"), "STORAGE_MISSING");
    } else {
      EXPECT_EQ(reply.value("kind", ""), "opened") << reply.dump();
      EXPECT_EQ(reply.value("path", ""), expected.native()) << reply.dump();
      EXPECT_EQ(reply.value("id", ""), id) << reply.dump();
      EXPECT_EQ(reply.value("relocatedFrom", Json()), found_elsewhere ? Json(storage.native()) : Json())
          << reply.dump();
      EXPECT_EQ(reply.value("regenerated", !found_elsewhere), !found_elsewhere) << reply.dump();
    }
    if (c.outcome == Outcome::TakenAtItsPath) {
      EXPECT_EQ(marker_id(storage), id);
    } else {
      EXPECT_EQ(testing::tree_snapshot(storage), left_before) << "written at the old path";
    }
    // The memo there (none in an empty storage) takes the next save.
    if (found_elsewhere || (c.outcome == Outcome::TakenAtItsPath && c.left == AtOldPath::AMemo)) {
      EXPECT_EQ(save("새로 시작한 뒤 쓴 글"), "saved");
      EXPECT_TRUE(holds(expected / "m.md", "새로 시작한 뒤 쓴 글"));
    }
    if (found_elsewhere) {
      EXPECT_EQ(testing::tree_snapshot(storage), left_before) << "written at the old path";
    }
    if (c.drive_back) {
      ASSERT_TRUE(testing::wait_for([&] { return unmount(back_point) == 0; })) << "umount: the drive is busy";
    }
  });
}

// The storage at the top folder of a drive mounted at a fixed place (an
// fstab entry with nofail, a mount point made by hand), the app started
// anew (a login) while the drive is away: what stands at the storage's
// path then is the mount point, empty, or another, empty drive of the same
// label mounted there, or the mount point as a user who cannot write it
// finds it. None is on the file system the storage was last connected on,
// and none holds its marker: it is not the storage. The first save and the
// reconnection find the storage missing (a folder stands there that is not
// it, so the dialog offers its retry), and nothing is written there. The
// drive is found once it is back, at its place or under another volume
// name, and takes the save. A pick of that folder by the user still opens
// it (the user's answer), under the storage's id. On ext4 and on exFAT,
// which names no file system of its own.
TEST_F(DriveStorage, AtAStartWithTheDriveAwayWhatStandsAtItsPlaceIsNotTheStorage) {
  enum class AtItsPlace { TheMountPoint, AnotherDrive, TheMountPointAsAUser };
  struct Case {
    const char* what;
    AtItsPlace there;
    bool back_at_its_place;
    bool picked_by_the_user = false;
    bool at_top = true;
  };
  const std::vector<Case> cases = {
      {"the mount point, the drive back at its place", AtItsPlace::TheMountPoint, true},
      {"the mount point, the drive back under another name", AtItsPlace::TheMountPoint, false},
      {"another empty drive, the drive back at its place", AtItsPlace::AnotherDrive, true},
      {"another empty drive, the drive back under another name", AtItsPlace::AnotherDrive, false},
      {"the mount point as a user who cannot write it, the drive back at its place",
       AtItsPlace::TheMountPointAsAUser, true},
      {"the mount point, picked by the user", AtItsPlace::TheMountPoint, false, true},
  };
  const fs::path media = dirs.home() / "media";
  on_each_drive(media, cases, [&](Kind kind, const Case& c, const OnUsb& usb) {
    const auto& [failed, image, point, back_point, storage, id] = usb;
    ASSERT_EQ(unmount(point), 0);
    restart();
    if (c.there == AtItsPlace::AnotherDrive) {
      ASSERT_EQ(mount_image(dirs.home() / ("빈 " + image.filename().native()), point, kind), "");
    }
    const auto before = testing::tree_snapshot(point);

    if (c.there == AtItsPlace::TheMountPointAsAUser) {
      // Its reconnection as the user the app runs as, who may read the
      // settings and the mount point (root's, as mount(8) leaves it), and
      // write neither.
      for (fs::path at = app_data(); at != dirs.home().parent_path(); at = at.parent_path())
        fs::permissions(at, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      fs::permissions(media, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
      fs::permissions(config_file(), fs::perms::others_read, fs::perm_options::add);
      const std::string answered = testing::run_as_nobody([&] { return reconnect().dump(); });
      EXPECT_EQ(answered, missing_other_folder(storage).dump());
    } else {
      EXPECT_EQ(save("드라이브 자리에 가면 안 되는 글"), "STORAGE_MISSING");
      EXPECT_EQ(reconnect(), missing_other_folder(storage));
      EXPECT_EQ(save("드라이브 자리에 가면 안 되는 글"), "STORAGE_MISSING");
      EXPECT_EQ(recent_entry(storage).value("connected", true), false) << recent_entry(storage).dump();
    }
    EXPECT_EQ(testing::tree_snapshot(point), before) << "written at the storage's place";
    if (c.picked_by_the_user) {
      // The user's answer: the folder picked at the storage's path is the
      // storage, its marker written again with its id.
      const Json picked = open(storage);
      EXPECT_EQ(picked.value("id", ""), id) << picked.dump();
      EXPECT_EQ(picked.value("regenerated", false), true) << picked.dump();
      EXPECT_EQ(marker_id(storage), id);
      return;
    }
    if (c.there == AtItsPlace::AnotherDrive) {
      ASSERT_EQ(unmount(point), 0);
    }

    const fs::path back = c.back_at_its_place ? point : back_point;
    ASSERT_EQ(mount_image(image, back, kind), "");
    const Json found = reconnect();
    EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
    EXPECT_EQ(found.value("path", ""), back.native()) << found.dump();
    EXPECT_EQ(found.value("relocatedFrom", Json()), c.back_at_its_place ? Json() : Json(storage.native()))
        << found.dump();
    EXPECT_EQ(found.value("id", ""), id) << found.dump();
    EXPECT_EQ(found.value("regenerated", true), false) << found.dump();
    EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
    EXPECT_TRUE(holds(back / "m.md", "돌아온 드라이브에 쓴 글"));
    EXPECT_EQ(recent_entry(back).value("connected", false), true) << recent_entry(back).dump();
    // The save armed the watch again on the drive, and its index load may
    // hold the drive a moment (as the desktop's eject, which tries again):
    // the idle app lets go of it.
    ASSERT_TRUE(testing::wait_for([&] { return unmount(back) == 0; })) << "umount: the drive is busy";
  });
}

// The storage at the top folder of a drive at a fixed place, moved by its
// user onto a new disk mounted there instead: copied with cp -a or
// rsync -aHAX, or put back from an archive (tar) onto a disk made anew
// (mkfs). The new disk's file system is not the one the storage was last
// connected on, but the storage's marker came along: at the next start
// the storage opens there at once, under its id, nothing written again,
// and the next save lands on the new disk; the start after that knows the
// new disk. On ext4 and on exFAT (which keeps no owners nor extended
// attributes: cp -a and rsync -aHAX say so, having copied the files).
TEST_F(DriveStorage, AStorageCopiedOntoANewDiskAtItsPlaceOpensAtOnceWithItsId) {
  struct Case {
    const char* what;
    const char* copy;  // a shell command that copies "$1" (the old disk's top folder) into "$2"
    bool at_top = true;
  };
  const std::vector<Case> cases = {
      {"cp -a", "cp -a \"$1/.\" \"$2/\""},
      {"rsync -aHAX", "rsync -aHAX \"$1/\" \"$2/\""},
      {"mkfs and a restore from tar", "tar -C \"$1\" -cf \"$2.tar\" . && tar -C \"$2\" -xf \"$2.tar\""},
  };
  const bool has_rsync = std::system("command -v rsync >/dev/null 2>&1") == 0;
  const fs::path media = dirs.home() / "media";
  on_each_drive(media, cases, [&](Kind kind, const Case& c, const OnUsb& usb) {
    const auto& [failed, image, point, back_point, storage, id] = usb;
    if (std::string(c.what) == "rsync -aHAX" && !has_rsync) {
      std::printf("[ skipped  ] rsync is not installed (scripts/deps.sh --tests installs it)\n");
      return;
    }
    const fs::path new_disk = dirs.home() / ("새 " + image.filename().native());
    const fs::path made_ready = dirs.home() / ("새 디스크 " + image.stem().native());
    ASSERT_EQ(mount_image(new_disk, made_ready, kind), "");
    (void)std::system(("sh -c '" + std::string(c.copy) + "' sh '" + point.native() + "' '" + made_ready.native() +
                       "' >/dev/null 2>&1")
                          .c_str());
    ASSERT_EQ(marker_id(made_ready), id) << "the copy holds the storage's marker";
    ASSERT_EQ(unmount(made_ready), 0);
    ASSERT_EQ(unmount(point), 0);
    ASSERT_EQ(mount_image(new_disk, point, kind), "");
    const auto marker_before = testing::read_bytes(point / ".vellox-storage");

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      restart();
      const Json opened = reconnect();
      EXPECT_EQ(opened.value("kind", ""), "opened") << opened.dump();
      EXPECT_EQ(opened.value("path", ""), point.native()) << opened.dump();
      EXPECT_EQ(opened.value("id", ""), id) << opened.dump();
      EXPECT_EQ(opened.value("regenerated", true), false) << opened.dump();
      EXPECT_EQ(opened.value("duplicateOf", Json("?")), Json()) << opened.dump();
      EXPECT_EQ(testing::read_bytes(point / ".vellox-storage"), marker_before);
      EXPECT_EQ(save("새 디스크에 쓴 글 " + std::to_string(start)), "saved");
      EXPECT_TRUE(holds(point / "m.md", "새 디스크에 쓴 글 " + std::to_string(start)));
      ASSERT_TRUE(testing::wait_for([&] { return unmount(point) == 0; })) << "umount: the drive is busy";
      ASSERT_EQ(mount_image(new_disk, point, kind), "");
    }
    ASSERT_EQ(unmount(point), 0);
  });
}

// A copy of the storage made with cp -a, then the storage's drive unmounted
// under the watch (which notes it gone) and mounted again under another
// volume name. The copy, opened now, is not the storage, which is back on
// the drive: it is told apart as a copy, and the drive keeps the storage's
// id, its marker untouched, and takes the next save.
TEST_F(DriveStorage, ACopyOpenedWhileTheDriveIsBackUnderAnotherNameIsNotTheStorage) {
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  const fs::path storage = media / "USB" / "메모";
  const std::string id = open_on_usb(media);
  const fs::path copy = dirs.home() / "사본";
  ASSERT_EQ(std::system(("cp -a '" + storage.native() + "' '" + copy.native() + "'").c_str()), 0);
  back_under_another_name(media);
  const fs::path back = media / "USB1" / "메모";

  const Json copied = open(copy);
  EXPECT_EQ(copied.value("kind", ""), "opened") << copied.dump();
  EXPECT_TRUE(copied.value("id", "") != id || copied.value("folderRound", 0) > 0)
      << "the copy took the storage's place: " << copied.dump();
  expect_the_storage_opened(back, id, copy);
}

// exFAT keeps no change time of a file's own: the file system reports the
// last-write time for it, so a program that puts a file's last-write time
// back puts its change time back too. A restore dies in its second phase,
// its brought memos in the storage; before the next opening another program
// edits two of them in place (one at the top, one in a brought folder),
// keeping their size, and puts their times back. The opening's roll-back
// keeps both edits and takes back only what is as it came.
TEST_F(DriveStorage, OnExfatASameSizeEditWithItsTimesPutBackStaysThroughTheRollBack) {
  const fs::path point = dirs.home() / "drive";
  const std::string mounted = mount_image(dirs.home() / "exfat.img", point, Kind::ExFat);
  if (skipped(mounted)) GTEST_SKIP() << mounted;
  ASSERT_EQ(mounted, "");
  const fs::path root = point / "메모";
  const std::string marker = testing::marker_bytes("0123456789abcdef0123456789abcdef");
  const std::map<std::string, std::string> old = {
      {".vellox-storage", marker}, {"전.md", testing::memo_bytes({"# 전", "복원 전"})}};
  const std::map<std::string, std::string> brought = {{".vellox-storage", marker},
                                                      {"후.md", testing::memo_bytes({"# 후", "복원된 글"})},
                                                      {"일기/후.md", testing::memo_bytes({"# 일기", "복원된 일기"})},
                                                      {"남는.md", testing::memo_bytes({"# 남는", "그대로"})}};
  const fs::path staging = root / ".vellox-restore.tmp";
  fs::create_directories(staging / "일기");
  storage::ArchiveChecksums checksums;
  for (const auto& [rel, bytes] : old) testing::write_bytes(root / rel, bytes);
  for (const auto& [rel, bytes] : brought) {
    testing::write_bytes(staging / rel, bytes);
    checksums[rel] = platform::crc32(bytes);
  }
  // The restore dies once every brought entry lies in the storage, as the
  // old folder is about to become the done folder.
  platform::FaultPlan plan;
  plan.before_call = [](std::uint64_t, std::string_view operation) {
    if (operation == "move_no_replace") _exit(testing::kCrashExitCode);
    return 0;
  };
  const auto run = testing::run_in_child(plan, [&] {
    auto folder = platform::RootFolder::open(root);
    if (!folder) return std::string("could not open the storage");
    auto staged = platform::RootFolder::open_beneath(**folder, ".vellox-restore.tmp");
    if (!staged) return std::string("could not open the staging folder");
    auto swapped = storage::swap_in_restored_tree(**folder, root, **staged, {}, checksums);
    return std::string(swapped ? "swapped" : "failed");
  });
  ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
  ASSERT_EQ(testing::read_bytes(root / "후.md"), brought.at("후.md")) << "the brought memos never arrived";

  std::map<std::string, std::string> edited;
  for (const std::string rel : {"후.md", "일기/후.md"}) {
    const fs::path file = root / rel;
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0) << rel;
    std::string bytes = testing::read_bytes(file);
    bytes.replace(0, 6, "EDITED");
    testing::write_bytes(file, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << rel;
    edited[rel] = bytes;
  }

  auto folder = platform::RootFolder::open(root);
  ASSERT_TRUE(folder.ok());
  auto recovered = storage::recover_interrupted_restore(**folder, root);
  ASSERT_TRUE(recovered.ok()) << recovered.error().display();
  EXPECT_EQ(*recovered, storage::RestoreRecovery::RolledBack);
  std::map<std::string, std::string> expected = old;
  for (const auto& [rel, bytes] : edited) expected[rel] = bytes;
  expected["일기/"] = "";
  EXPECT_EQ(testing::tree_snapshot(root), expected);
}


// A move of a storage on exFAT, where a memo is edited in place once it is
// copied, keeping its size and putting its times back: exFAT keeps no
// change time of its own, and the look after the copy finds the edit by
// the memo's bytes.
TEST_F(DriveStorage, OnExfatAMoveCopiesAgainASameSizeEditWithItsTimesPutBack) {
  const fs::path point = dirs.home() / "drive";
  const std::string mounted = mount_image(dirs.home() / "exfat.img", point, Kind::ExFat);
  if (skipped(mounted)) GTEST_SKIP() << mounted;
  ASSERT_EQ(mounted, "");
  const fs::path root = point / "메모";
  open_with_memo(root);
  const fs::path file = root / "m.md";
  // Written an hour ago: no recent change asks for its bytes to be compared.
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
  const fs::path to = dirs.home() / "moved";
  fs::create_directories(to);
  std::string edited;
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    // At the flush of the copy, once the memo is copied.
    if (operation != "sync_file_system" || !edited.empty() || !fs::exists(to / "m.md")) return 0;
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0) return 0;
    std::string bytes = testing::read_bytes(file);
    bytes.replace(0, 6, "EDITED");
    testing::write_bytes(file, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0) edited = bytes;
    return 0;
  };
  platform::set_fault_plan(plan);
  CommandReply moved = call("move_storage", Json{{"path", to.native()}, {"inSubfolder", false}});
  platform::clear_fault_plan();
  ASSERT_TRUE(moved.ok) << moved.value.dump();
  ASSERT_FALSE(edited.empty()) << "the memo was not edited after its copy";
  EXPECT_EQ(testing::read_bytes(to / "m.md"), edited);
}


// A move onto an exFAT stick, which makes its inode numbers up: another
// program renames a file of its own over a memo's copy once the copy has
// written it, of the copy's size or of another. The move tells that file
// from its copy by its bytes, fails naming the other program, and takes
// back only its own files: the other program's stays, and the storage
// stays where it was.
TEST_F(DriveStorage, OnExfatAFileRenamedOverACopiedMemoUndoesTheMoveAndStays) {
  const fs::path point = dirs.home() / "drive";
  const std::string mounted = mount_image(dirs.home() / "exfat.img", point, Kind::ExFat);
  if (skipped(mounted)) GTEST_SKIP() << mounted;
  ASSERT_EQ(mounted, "");
  const fs::path storage = dirs.home() / "store";
  open_with_memos(storage);
  const std::string memo = testing::read_bytes(storage / "m.md");
  std::string same_size = memo;
  same_size.replace(0, 3, "XYZ");
  ASSERT_NE(same_size, memo);
  for (const std::string& theirs : {same_size, std::string("다른 프로그램의 글")}) {
    SCOPED_TRACE(theirs.size() == memo.size() ? "the same size" : "another size");
    const fs::path to = point / ("Vellox-" + std::to_string(theirs.size()));
    fs::create_directories(to);
    bool put = false;
    auto emit = [&](const backup::MoveProgress& p) {
      if (p.stage != backup::MoveStage::Verify || put) return;
      put = true;
      testing::write_bytes(to / ".sync-1234", theirs);
      fs::rename(to / ".sync-1234", to / "m.md");
    };
    auto moved = backup::relocate_storage(app_data(), connected_storage(), to, emit);
    ASSERT_TRUE(put);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().message, "다른 프로그램이 새 폴더에 파일을 넣어 옮기기를 되돌렸습니다");
    EXPECT_EQ(testing::tree_snapshot(to), (std::map<std::string, std::string>{{"m.md", theirs}}));
    EXPECT_EQ(config().current_storage, storage);
    if (HasFailure()) return;
  }
}

// A storage move killed while it copied onto a stick. At the next start
// another stick of the same make is mounted at the same place (the desktop
// names the place after the stick's label), holding a copy of the storage
// the user made in a folder of the same name, one memo edited in the
// storage since: the start takes nothing of it and keeps the move's record.
// At the start after, the app starts at login before the desktop mounts
// any stick: the record stays. The stick the move wrote to, back, loses the
// move's copy at the start after that, and the record goes.
TEST_F(DriveStorage, AKilledMovesCopyIsTakenOnlyFromTheDriveItWasWrittenTo) {
  for (const Kind kind : {Kind::Ext4, Kind::ExFat}) {
    const std::string n = kind == Kind::Ext4 ? "ext4" : "exfat";
    SCOPED_TRACE(n);
    const fs::path point = dirs.home() / ("STICK-" + n);
    const fs::path stick = dirs.home() / ("stick-" + n + ".img");
    const std::string mounted = mount_image(stick, point, kind);
    if (skipped(mounted)) {
      std::printf("%s: %s\n", n.c_str(), mounted.c_str());
      continue;
    }
    ASSERT_EQ(mounted, "");
    const fs::path storage = dirs.home() / ("store-" + n);
    open_with_memos(storage);
    const auto before = testing::tree_snapshot(point);
    kill_move(point, /*into_folder=*/true);
    if (HasFatalFailure()) return;
    ASSERT_NE(testing::tree_snapshot(point), before) << "the move copied nothing";
    ASSERT_EQ(unmount(point), 0);

    ASSERT_EQ(mount_image(dirs.home() / ("other-" + n + ".img"), point, kind), "");
    fs::copy(storage, point / "Vellox", fs::copy_options::recursive);
    testing::write_bytes(storage / "글 0.md", testing::memo_bytes({"# 글 0", "고친 글"}));
    const auto users = testing::tree_snapshot(point);
    start();
    EXPECT_EQ(testing::tree_snapshot(point), users) << "the other stick lost files";
    EXPECT_EQ(move_records().size(), 1u) << "the record went with the other stick at the place";
    ASSERT_EQ(unmount(point), 0);

    start();
    EXPECT_EQ(move_records().size(), 1u) << "the record went while the stick was away";

    ASSERT_EQ(mount_image(stick, point, kind), "");
    start();
    EXPECT_EQ(testing::tree_snapshot(point), before) << "the killed move's copy is left";
    EXPECT_EQ(move_records(), std::set<std::string>{});
    ASSERT_EQ(unmount(point), 0);
  }
}

// A killed move's target that reaches the storage itself: the storage
// bound at the target's place (a bind mount made meanwhile), or a record
// naming the storage's own folder or the folder around it. The start takes
// nothing of the storage.
TEST_F(DriveStorage, AKilledMovesCleanUpNeverReachesTheStorage) {
  const fs::path storage = dirs.home() / "store";
  open_with_memos(storage);
  const fs::path target = place("moved");
  kill_move(target, /*into_folder=*/false);
  if (HasFatalFailure()) return;
  const auto before = testing::tree_snapshot(storage);
  // A record of a move as a hand or an older copy of the app wrote it.
  const auto record_naming = [&](const fs::path& folder) {
    for (const auto& name : move_records()) fs::remove(app_data() / name);
    testing::write_bytes(app_data() / "move-in-progress.json",
                         Json{{"storage", text::hex_of(storage.native())},
                              {"target", text::hex_of(folder.native())},
                              {"madeTarget", false},
                              {"checked", true}}
                             .dump());
  };
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"the storage bound at the target",
       [&] { ASSERT_EQ(::mount(storage.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno); }},
      {"a record naming the storage", [&] { record_naming(storage); }},
      {"a record naming the folder around the storage", [&] { record_naming(storage.parent_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    if (HasFatalFailure()) return;
    start();
    EXPECT_EQ(testing::tree_snapshot(storage), before) << "the storage lost files";
    (void)::umount2(target.c_str(), MNT_DETACH);
  }
}

// A restore on an exFAT drive (through FUSE) stopped with every brought
// entry in the storage: it died there, or failed there and rolls back at
// once. Meanwhile another program edited two brought memos in place,
// keeping their size and putting their times back, and wrote a memo of its
// own at the name of an old one. On exFAT an entry's number lasts only as
// long as the kernel keeps the entry in its cache: dropped, every entry not
// held open shows another one.
class ExfatRollBack : public DriveStorage {
 protected:
  void SetUp() override {
    DriveStorage::SetUp();
    if (IsSkipped()) return;
    const std::string mounted = mount_image(dirs.home() / "exfat.img", point(), Kind::ExFat);
    if (skipped(mounted)) GTEST_SKIP() << mounted;
    ASSERT_EQ(mounted, "");
    root_ = point() / "메모";
    for (const auto& [rel, bytes] : brought())
      if (!rel.ends_with("/")) checksums_[rel] = platform::crc32(bytes);
    testing::write_bytes(point() / "canary", "");
    if (!drop_caches()) GTEST_SKIP() << "this process may not drop the kernel's caches";
    if (!drop_caches_on_the_drive()) GTEST_SKIP() << "the drive's entries kept their numbers through cache drops";
  }

  fs::path point() const { return dirs.home() / "drive"; }

  // The kernel's caches dropped until the drive shows it: a file of its
  // own beside the storage shows another number. The kernel tells the FUSE
  // daemon to forget an entry after the drop, and a look at the entry that
  // the daemon answers first keeps its number; so the look waits a little
  // longer after each drop that did not show, and the caches are dropped
  // again, until one shows or the deadline passes. False when none did.
  bool drop_caches_on_the_drive() const {
    const fs::path canary = point() / "canary";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto pause = std::chrono::milliseconds(1); std::chrono::steady_clock::now() < deadline;
         pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
      struct stat was {};
      struct stat now {};
      if (::stat(canary.c_str(), &was) != 0 || !drop_caches()) return false;
      std::this_thread::sleep_for(pause);
      if (::stat(canary.c_str(), &now) != 0) return false;
      if (now.st_ino != was.st_ino) return true;
    }
    return false;
  }

  static const std::map<std::string, std::string>& old() {
    static const std::map<std::string, std::string> tree = {
        {".vellox-storage", testing::marker_bytes("0123456789abcdef0123456789abcdef")},
        {"전.md", testing::memo_bytes({"# 전", "복원 전"})}};
    return tree;
  }
  static const std::map<std::string, std::string>& brought() {
    static const std::map<std::string, std::string> tree = {
        {".vellox-storage", testing::marker_bytes("fedcba9876543210fedcba9876543210")},
        {"후.md", testing::memo_bytes({"# 후", "복원된 글"})},
        {"일기/", ""},
        {"일기/후.md", testing::memo_bytes({"# 일기", "복원된 일기"})},
        {"남는.md", testing::memo_bytes({"# 남는", "그대로"})}};
    return tree;
  }
  static std::string others_memo() { return testing::memo_bytes({"# 전", "다른 프로그램이 쓴 글"}); }
  // The two brought memos as the other program leaves them.
  static std::string edited(const std::string& rel) {
    std::string bytes = brought().at(rel);
    return bytes.replace(0, 6, "EDITED");
  }
  // What the roll-back leaves, in the storage and in the drive's trash.
  static std::map<std::string, std::string> rolled_back() {
    std::map<std::string, std::string> tree = old();
    tree["후.md"] = edited("후.md");
    tree["일기/"] = "";
    tree["일기/후.md"] = edited("일기/후.md");
    return tree;
  }
  std::map<std::string, std::string> trashed() const {
    const fs::path files = point() / ".Trash-0" / "files";
    return fs::exists(files) ? testing::tree_snapshot(files) : std::map<std::string, std::string>{};
  }

  // The old content in the storage and the archive's in the staging
  // folder, as the restore leaves them before its exchange; nothing in the
  // drive's trash.
  void prepare() {
    fs::remove_all(root_);
    fs::remove_all(point() / ".Trash-0");
    fs::create_directories(root_ / ".vellox-restore.tmp");
    testing::restore_tree(root_ / ".vellox-restore.tmp", brought());
    for (const auto& [rel, bytes] : old()) testing::write_bytes(root_ / rel, bytes);
  }
  // What the other program does while the restore is stopped.
  void meddle() {
    for (const std::string rel : {"후.md", "일기/후.md"}) {
      const fs::path file = root_ / rel;
      struct stat before {};
      ASSERT_EQ(::stat(file.c_str(), &before), 0) << rel;
      testing::write_bytes(file, edited(rel));
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << rel;
    }
    testing::write_bytes(root_ / "전.md", others_memo());
  }
  // The exchange, as the restore runs it once the archive is staged.
  std::string exchange() {
    auto folder = platform::RootFolder::open(root_);
    if (!folder) return "could not open the storage";
    auto staged = platform::RootFolder::open_beneath(**folder, ".vellox-restore.tmp");
    if (!staged) return "could not open the staging folder";
    return storage::swap_in_restored_tree(**folder, root_, **staged, {}, checksums_) ? "swapped" : "failed";
  }
  // The next opening's recovery.
  std::string recover() {
    auto folder = platform::RootFolder::open(root_);
    if (!folder) return "could not open the storage";
    auto recovered = storage::recover_interrupted_restore(**folder, root_);
    if (!recovered) return recovered.error().display();
    return *recovered == storage::RestoreRecovery::RolledBack ? "rolled back" : "not rolled back";
  }

  fs::path root_;
  storage::ArchiveChecksums checksums_;
};

// The kernel's caches are dropped before the roll-back and, in turn, right
// before each file call of it that the file layer lets a test see (every
// mutating call and every listing), in a roll-back at the next opening and
// in one in the same run. Each time the roll-back gives what it gives
// without a drop: the edited memos stay, the archive's memos that came as
// they are go, the other program's memo goes to the drive's trash and the
// old content comes back.
TEST_F(ExfatRollBack, ACacheDropAtAnyStepGivesTheResultOfARollBackWithoutOne) {
  enum class Way { AtTheNextOpening, InTheSameRun };
  for (const Way way : {Way::AtTheNextOpening, Way::InTheSameRun}) {
    SCOPED_TRACE(way == Way::AtTheNextOpening ? "at the next opening" : "in the same run");
    // The roll-back's calls, by name, from a run without a drop; a drop
    // before call n (0: before the roll-back begins).
    std::vector<std::string> calls;
    const auto run = [&](std::optional<std::size_t> drop_at) {
      prepare();
      bool rolling_back = false;
      std::size_t seen = 0;
      const auto drop = [&] { EXPECT_TRUE(drop_caches_on_the_drive()) << "no cache drop showed on the drive"; };
      const auto call = [&](std::string_view name) {
        if (!rolling_back) return;
        if (!drop_at) calls.emplace_back(name);
        if (drop_at && ++seen == *drop_at) drop();
      };
      const auto start_roll_back = [&] {
        meddle();
        rolling_back = true;
        if (drop_at == 0u) drop();
      };
      platform::FaultPlan plan;
      plan.before_listing = [&](const fs::path&) {
        call("list_dir");
        return 0;
      };
      std::string answer;
      if (way == Way::AtTheNextOpening) {
        // The restore dies as the old folder is about to become the done
        // folder.
        platform::FaultPlan dies;
        dies.before_call = [](std::uint64_t, std::string_view operation) {
          if (operation == "move_no_replace") _exit(testing::kCrashExitCode);
          return 0;
        };
        const auto died = testing::run_in_child(dies, [&] { return exchange(); });
        EXPECT_EQ(died.exit_code, testing::kCrashExitCode) << died.answer;
        start_roll_back();
        plan.before_call = [&](std::uint64_t, std::string_view operation) {
          call(operation);
          return 0;
        };
        testing::ScopedFaultPlan scoped(plan);
        answer = recover();
      } else {
        // The disk is full as the old folder is about to become the done
        // folder.
        plan.before_call = [&](std::uint64_t, std::string_view operation) {
          if (!rolling_back && operation == "move_no_replace") {
            start_roll_back();
            return ENOSPC;
          }
          call(operation);
          return 0;
        };
        testing::ScopedFaultPlan scoped(plan);
        answer = exchange();
      }
      return answer;
    };
    const std::string without = run(std::nullopt);
    ASSERT_EQ(without, way == Way::AtTheNextOpening ? "rolled back" : "failed");
    ASSERT_EQ(testing::tree_snapshot(root_), rolled_back()) << "without a drop";
    ASSERT_EQ(trashed(), (std::map<std::string, std::string>{{"전.md", others_memo()}})) << "without a drop";
    ASSERT_GT(calls.size(), 0u);
    for (std::size_t n = 0; n <= calls.size(); ++n) {
      SCOPED_TRACE(n == 0 ? std::string("the caches dropped before the roll-back")
                          : "the caches dropped before call " + std::to_string(n) + " of " +
                                std::to_string(calls.size()) + " (" + calls[n - 1] + ")");
      EXPECT_EQ(run(n), without);
      EXPECT_EQ(testing::tree_snapshot(root_), rolled_back());
      EXPECT_EQ(trashed(), (std::map<std::string, std::string>{{"전.md", others_memo()}}));
      if (HasFailure()) break;
    }
  }
}

// A storage on an overlay whose layers lie on two file systems (a read-only
// root with a file system in memory as its upper layer: a live system,
// overlayroot). There a file shows the device and inode of the layer it
// lies in, and a folder the overlay's device and a number the overlay makes
// up for as long as the kernel keeps the folder in its cache.
class OverlayRestore : public DriveStorage {
 protected:
  void SetUp() override {
    DriveStorage::SetUp();
    if (IsSkipped()) return;
    const fs::path layers = dirs.home() / "layers";
    ASSERT_EQ(mount_tmpfs(layers / "lower"), "");
    ASSERT_EQ(mount_tmpfs(layers / "upper"), "");
    fs::create_directories(layers / "lower" / "home");
    ASSERT_EQ(mount_overlay(layers / "lower", layers / "upper" / "layer", point()), "");
    root_ = point() / "home" / "메모";
    fs::create_directories(root_);
    for (const auto& [rel, bytes] : brought())
      if (!rel.ends_with("/")) checksums_[rel] = platform::crc32(bytes);
  }

  fs::path point() const { return dirs.home() / "live"; }
  const fs::path& root() const { return root_; }

  static const std::map<std::string, std::string>& old() {
    static const std::map<std::string, std::string> tree = {
        {".vellox-storage", testing::marker_bytes("0123456789abcdef0123456789abcdef")},
        {"a.md", testing::memo_bytes({"# a", "복원 전"})},
        {"일기/", ""},
        {"일기/c.md", testing::memo_bytes({"# c", "복원 전 일기"})}};
    return tree;
  }
  static const std::map<std::string, std::string>& brought() {
    static const std::map<std::string, std::string> tree = {
        {".vellox-storage", testing::marker_bytes("fedcba9876543210fedcba9876543210")},
        {"a.md", testing::memo_bytes({"# a", "복원된 글"})},
        {"b.md", testing::memo_bytes({"# b", "복원된 글"})},
        {"일기/", ""},
        {"일기/d.md", testing::memo_bytes({"# d", "복원된 일기"})},
        {"여행/", ""},
        {"여행/e.md", testing::memo_bytes({"# e", "복원된 여행"})}};
    return tree;
  }

  // The old content in the storage and the archive's in the staging
  // folder, as the restore leaves them before its exchange; nothing in the
  // overlay's trash.
  void prepare() {
    testing::restore_tree(root_, old());
    fs::create_directory(root_ / ".vellox-restore.tmp");
    testing::restore_tree(root_ / ".vellox-restore.tmp", brought());
    fs::remove_all(point() / ".Trash-0");
  }

  // The exchange, as the restore runs it once the archive is staged.
  std::string exchange() {
    auto folder = platform::RootFolder::open(root_);
    if (!folder) return "could not open the storage";
    auto staged = platform::RootFolder::open_beneath(**folder, ".vellox-restore.tmp");
    if (!staged) return "could not open the staging folder";
    return storage::swap_in_restored_tree(**folder, root_, **staged, {}, checksums_) ? "swapped" : "failed";
  }

  // The next opening's recovery.
  std::string recover() {
    auto folder = platform::RootFolder::open(root_);
    if (!folder) return "could not open the storage";
    auto recovered = storage::recover_interrupted_restore(**folder, root_);
    return recovered ? "" : recovered.error().display();
  }

  // What the overlay's trash holds.
  std::map<std::string, std::string> trashed() const {
    const fs::path files = point() / ".Trash-0" / "files";
    return fs::exists(files) ? testing::tree_snapshot(files) : std::map<std::string, std::string>{};
  }

  fs::path root_;
  storage::ArchiveChecksums checksums_;
};

// The exchange fails at each of its steps in turn (a full disk): it rolls
// back at once, and whatever it leaves the next opening's recovery
// finishes. The storage holds its old content again, or after an exchange
// that answered success the archive's, with nothing of the other left in
// it.
TEST_F(OverlayRestore, AnExchangeFailingAtAnyStepLeavesTheStorageAsItWas) {
  std::uint64_t second_phase = 0;
  testing::sweep_calls(
      "the exchange", testing::failing(ENOSPC), [&] { prepare(); }, [&] { return exchange(); },
      [&](std::uint64_t k, const std::string& answer) {
        if (k == 0) {
          ASSERT_EQ(answer, "swapped");
        }
        // Whatever the step that failed, the storage is whole once opened.
        ASSERT_EQ(recover(), "");
        EXPECT_EQ(testing::tree_snapshot(root_), answer == "swapped" ? brought() : old()) << answer;
        second_phase += answer == "failed" && k > 0;
      });
  EXPECT_GT(second_phase, 0u);
}

// The restore dies in its second phase, part of the archive's entries in
// the storage or all of them; before the next opening the kernel may drop
// its cache of folders. The opening takes back exactly what came from the
// archive (nothing goes to the trash) and brings the old content back.
TEST_F(OverlayRestore, ARestoreKilledInItsSecondPhaseIsRolledBackAtTheNextOpening) {
  struct Case {
    const char* name;
    std::string_view dies_before;
    int nth;  // the nth such call after the phase file was written
    bool cache_dropped;
  };
  const Case cases[] = {
      {"some entries brought", "move_between", 3, false},
      {"every entry brought", "move_no_replace", 1, false},
      {"some entries brought, the cache dropped", "move_between", 3, true},
      {"every entry brought, the cache dropped", "move_no_replace", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    platform::FaultPlan plan;
    int seen = 0;
    plan.before_call = [&](std::uint64_t, std::string_view operation) {
      if (operation == c.dies_before && fs::exists(root_ / ".vellox-restore-old.tmp" / ".vellox-restore-phase2") &&
          ++seen == c.nth)
        _exit(testing::kCrashExitCode);
      return 0;
    };
    const auto run = testing::run_in_child(plan, [&] { return exchange(); });
    ASSERT_EQ(run.exit_code, testing::kCrashExitCode) << run.answer;
    ASSERT_EQ(testing::read_bytes(root_ / "a.md"), brought().at("a.md")) << "no brought memo arrived";
    if (c.cache_dropped && !drop_caches()) {
      std::printf("[ skipped  ] %s: this process may not drop the kernel's caches\n", c.name);
      continue;
    }
    ASSERT_EQ(recover(), "");
    EXPECT_EQ(testing::tree_snapshot(root_), old());
    EXPECT_EQ(trashed(), (std::map<std::string, std::string>{}));
  }
}

// Drives plugged in again as another device: through another loop device,
// and for a file system whose folders show a number the kernel hands out
// at the mount (btrfs, FUSE) under another such number too.
class ReplugStorage : public DriveStorage {
 protected:
  static const char* name_of(Kind kind) {
    switch (kind) {
      case Kind::Ext4: return "ext4";
      case Kind::Btrfs: return "btrfs";
      case Kind::ExFat: return "exFAT";
      case Kind::Xfs: return "xfs";
      case Kind::Fat: return "FAT";
    }
    return "";
  }
  // The n-th drive and its byte copy under the volume base media: their
  // images, the volume USB<n> and the one beside it, USB<n>-1, and the
  // storage's folder on the first.
  struct DriveAndCopy {
    fs::path image, copy_image, point, beside, storage;
  };
  DriveAndCopy drive_and_copy(const fs::path& media, int n) const {
    const std::string N = std::to_string(n);
    const fs::path point = media / ("USB" + N);
    return {dirs.home() / ("stick" + N + ".img"), dirs.home() / ("copy" + N + ".img"), point,
            media / ("USB" + N + "-1"), point / "메모"};
  }
  // The archives in the backup folder of the storage with this id, by name.
  static std::set<std::string> archives_of(const std::string& id) {
    std::set<std::string> out;
    const auto location = backup::default_backup_dir();
    std::error_code ec;
    if (!location || !fs::is_directory(*location, ec)) return out;
    for (const auto& folder : fs::directory_iterator(*location))
      if (folder.path().filename().native().ends_with("_" + id.substr(0, 8)))
        for (const auto& file : fs::directory_iterator(folder.path()))
          if (file.path().extension() == ".zip") out.insert(file.path().filename().native());
    return out;
  }
};

// The same drive, taken away and plugged in again as another device (as a
// USB stick comes back as sdc when another device took sdb meanwhile), is
// the storage: whatever device number its mount got, on ext4 and xfs (its
// UUID and the folder's handle), btrfs (the same, with the subvolume), and
// exFAT through FUSE and FAT (which keep nothing of the kind: the folder at
// the storage's path whose marker names it, once the drive it was is
// mounted nowhere). Asked first about a copy made with cp -a, or by the first save
// after the return, or looked for under another volume name beside a copy
// on a BACKUP volume, the drive is the storage and the copy a copy.
TEST_F(ReplugStorage, TheSameDriveBackAsAnotherDeviceIsTheStorage) {
  enum class Asked { CopyOpenedFirst, FirstSave, UnderAnotherVolumeName };
  const std::pair<Asked, const char*> ways[] = {
      {Asked::CopyOpenedFirst, "a copy opened first"},
      {Asked::FirstSave, "the first save"},
      {Asked::UnderAnotherVolumeName, "under another volume name beside a BACKUP copy"},
  };
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  int n = 0;
  for (const Kind kind : {Kind::Ext4, Kind::Btrfs, Kind::ExFat, Kind::Xfs, Kind::Fat}) {
    for (const auto& [asked, what] : ways) {
      SCOPED_TRACE(std::string(name_of(kind)) + ", " + what);
      ++n;
      const fs::path image = dirs.home() / ("drive" + std::to_string(n) + ".img");
      const bool elsewhere = asked == Asked::UnderAnotherVolumeName;
      const fs::path point = elsewhere ? media / ("USB" + std::to_string(n)) : dirs.home() / ("drive" + std::to_string(n));
      const std::string plugged = mount_image(image, point, kind);
      if (skipped(plugged)) {
        std::printf("[ skipped  ] %s: %s\n", name_of(kind), plugged.c_str());
        break;
      }
      ASSERT_EQ(plugged, "");
      const fs::path storage = point / "메모";
      const std::string id = open_with_memo(storage);
      const fs::path copy = elsewhere ? media / ("BACKUP" + std::to_string(n)) / "메모" : dirs.home() / ("사본" + std::to_string(n));
      fs::create_directories(copy.parent_path());
      ASSERT_EQ(std::system(("cp -a '" + storage.native() + "' '" + copy.native() + "'").c_str()), 0);
      const auto copy_before = testing::tree_snapshot(copy);

      ASSERT_EQ(unmount(point), 0);
      // Nothing is asked while the drive is away under another volume name:
      // the copy on the other volume would be the storage found (its drive
      // letter changed, as the opening has it).
      if (!elsewhere) EXPECT_EQ(reconnect(), missing(storage));
      const fs::path back_point = elsewhere ? media / ("USB" + std::to_string(n) + "-1") : point;
      if (elsewhere) fs::remove(point);
      const fs::path back = back_point / "메모";
      ASSERT_EQ(mount_image_on_another_device(image, back_point, kind), "");

      switch (asked) {
        case Asked::CopyOpenedFirst: {
          const Json copied = open(copy);
          EXPECT_EQ(copied.value("kind", ""), "opened") << copied.dump();
          EXPECT_NE(copied.value("id", ""), id) << copied.dump();
          EXPECT_EQ(copied.value("duplicateOf", Json()), Json(storage.native())) << copied.dump();
          expect_the_storage_opened(storage, id, copy);
          break;
        }
        case Asked::FirstSave:
          EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
          EXPECT_TRUE(holds(storage / "m.md", "돌아온 드라이브에 쓴 글"));
          EXPECT_EQ(testing::tree_snapshot(copy), copy_before);
          break;
        case Asked::UnderAnotherVolumeName: {
          const Json found = reconnect();
          EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
          EXPECT_EQ(found.value("path", ""), back.native());
          EXPECT_EQ(found.value("id", ""), id);
          EXPECT_FALSE(found.contains("folderRound")) << found.dump();
          EXPECT_EQ(save("이름이 바뀐 드라이브에 쓴 글"), "saved");
          EXPECT_TRUE(holds(back / "m.md", "이름이 바뀐 드라이브에 쓴 글"));
          EXPECT_EQ(testing::tree_snapshot(copy), copy_before);
          break;
        }
      }
      ASSERT_EQ(unmount(back_point), 0);
    }
  }
}

// A byte copy of the storage's drive (dd, a disk tool's "restore image", a
// virtual machine's disk copied) shows the drive's file-system id and the
// storage folder's handle. Opened while the drive is plugged in beside it,
// the copy gets an id of its own, as a copy made with cp -a does: the drive
// keeps the storage's id, its marker untouched, and its backups, which the
// copy's never prune.
TEST_F(ReplugStorage, AByteCopyOpenedBesideItsDriveGetsAnIdOfItsOwn) {
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  int n = 0;
  for (const Kind kind : {Kind::Ext4, Kind::Xfs, Kind::Btrfs}) {
    SCOPED_TRACE(name_of(kind));
    const std::string N = std::to_string(++n);
    const fs::path image = dirs.home() / ("stick" + N + ".img");
    const fs::path copy_image = dirs.home() / ("copy" + N + ".img");
    const fs::path stick = media / ("USB" + N);
    const fs::path copy_point = media / ("COPY" + N);
    const std::string plugged = mount_image(image, stick, kind);
    if (skipped(plugged)) {
      GTEST_SKIP() << plugged;
    }
    ASSERT_EQ(plugged, "");
    const fs::path storage = stick / "메모";
    const std::string id = open_with_memo(storage);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(call("backup_start").ok);
    const std::set<std::string> kept = archives_of(id);
    ASSERT_EQ(kept.size(), 2u);

    // The drive's bytes copied while it is out; then both plugged in.
    ASSERT_EQ(unmount(stick), 0);
    ASSERT_EQ(copy_drive(image, copy_image), "");
    ASSERT_EQ(mount_image(image, stick, kind), "");
    EXPECT_EQ(save("다시 꽂은 드라이브에 쓴 글"), "saved");
    ASSERT_EQ(mount_image(copy_image, copy_point, kind), "");
    const fs::path copy = copy_point / "메모";

    const Json copied = open(copy);
    EXPECT_EQ(copied.value("kind", ""), "opened") << copied.dump();
    EXPECT_NE(copied.value("id", ""), id) << copied.dump();
    EXPECT_EQ(copied.value("duplicateOf", Json()), Json(storage.native())) << copied.dump();
    EXPECT_EQ(marker_id(storage), id);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(call("backup_start").ok);
    EXPECT_EQ(archives_of(id), kept) << "the copy's backups pruned the drive's";
    expect_the_storage_opened(storage, id, copy);
    ASSERT_EQ(unmount(copy_point), 0);
    ASSERT_EQ(unmount(stick), 0);
  }
}

// A byte copy of the storage's drive mounted at the drive's place, while the
// drive itself is plugged in beside it under another volume name: two
// mounted file systems show the storage's file-system id and its folder's
// handle, and nothing tells which of them is the storage. No save reaches
// either, and nothing is written on either: the storage is missing, the
// reconnection says that two drives show it, and a pick of the
// drive is refused too, while both are plugged in. Once the copy is taken
// away, the drive is the storage, under its id, and takes the save. The
// drive comes back as another device; the copy shows a device number of its
// own, or the storage's very one (put in the drive's slot, after a save
// found the drive gone).
TEST_F(ReplugStorage, AByteCopyAtTheDrivesPlaceWithTheDriveBesideItTakesNoSave) {
  struct Case {
    Kind kind;
    bool in_the_drives_slot;
  };
  const Case cases[] = {{Kind::Ext4, false}, {Kind::Ext4, true}, {Kind::Xfs, false},
                        {Kind::Xfs, true},   {Kind::Btrfs, false}};
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  int n = 0;
  for (const auto& [kind, in_the_drives_slot] : cases) {
    SCOPED_TRACE(std::string(name_of(kind)) + (in_the_drives_slot ? ", in the drive's slot" : ", on another device"));
    const auto [image, copy_image, point, beside, storage] = drive_and_copy(media, ++n);
    std::string slot;
    std::string plugged;
    if (in_the_drives_slot) {
      plugged = put_in_slot(image, kind, slot);
      if (plugged.empty()) plugged = mount_device(slot, point, kind);
    } else {
      plugged = mount_image(image, point, kind);
    }
    if (skipped(plugged)) {
      GTEST_SKIP() << plugged;
    }
    ASSERT_EQ(plugged, "");
    const dev_t number = device_number(point);
    const std::string id = open_with_memo(storage);

    ASSERT_EQ(unmount(point), 0);
    if (in_the_drives_slot) {
      ASSERT_EQ(take_out_of_slot(slot), "");
      EXPECT_EQ(save("드라이브가 빠진 동안 쓴 글"), "STORAGE_MISSING");
    }
    ASSERT_EQ(copy_drive(image, copy_image), "");
    if (in_the_drives_slot) {
      ASSERT_EQ(put_in_slot(copy_image, kind, slot), "");
      ASSERT_EQ(mount_device(slot, point, kind), "");
      EXPECT_EQ(device_number(point), number);
    } else {
      ASSERT_EQ(mount_image_on_another_device(copy_image, point, kind, image), "");
    }
    ASSERT_EQ(mount_image_on_another_device(image, beside, kind), "");
    const auto copy_before = testing::tree_snapshot(point);
    const auto drive_before = testing::tree_snapshot(beside);

    EXPECT_EQ(save("어느 쪽에도 가면 안 되는 글"), "STORAGE_MISSING");
    Json other = missing(storage);
    other["otherFolder"] = true;
    other["reason"] = "twoDrives";
    EXPECT_EQ(reconnect(), other);
    EXPECT_EQ(save("어느 쪽에도 가면 안 되는 글"), "STORAGE_MISSING");
    // The recent list says what the commands find: the storage is not
    // there to be used.
    EXPECT_EQ(recent_entry(storage).value("connected", true), false) << recent_entry(storage).dump();
    CommandReply picked = call("open_storage", Json{{"path", (beside / "메모").native()}, {"createIfEmpty", false}});
    EXPECT_FALSE(picked.ok) << picked.value.dump();
    EXPECT_EQ(picked.value.value("code", ""), "STORAGE_MISSING") << picked.value.dump();
    EXPECT_EQ(picked.value.value("message", ""),
              "같은 저장소를 담은 드라이브가 둘 연결되어 있어 어느 쪽이 저장 폴더인지 알 수 없습니다. 하나를 뺀 뒤 "
              "다시 여세요.");
    EXPECT_EQ(testing::tree_snapshot(point), copy_before);
    EXPECT_EQ(testing::tree_snapshot(beside), drive_before);

    // The user takes the copy away: the drive is the storage.
    ASSERT_EQ(unmount(point), 0);
    if (in_the_drives_slot) {
      ASSERT_EQ(take_out_of_slot(slot), "");
    }
    const Json found = reconnect();
    EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
    EXPECT_EQ(found.value("path", ""), (beside / "메모").native());
    EXPECT_EQ(found.value("id", ""), id);
    EXPECT_FALSE(found.contains("folderRound")) << found.dump();
    EXPECT_EQ(marker_id(beside / "메모"), id);
    EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
    EXPECT_TRUE(holds(beside / "메모" / "m.md", "돌아온 드라이브에 쓴 글"));
    EXPECT_EQ(recent_entry(beside / "메모").value("connected", false), true);
    ASSERT_EQ(unmount(beside), 0);
  }
}

// The same two drives found at a start (a login: a new app context, which
// knows no folder an earlier run opened): the byte copy at the drive's
// place and the drive beside it, or both under other volume names than the
// drive had, with nothing at the storage's path (the storage a folder of
// the drive) or the drive's mount point left there, empty (the storage at
// its top folder). Whether the reconnection or a save comes first, nothing
// is taken for the storage and nothing is written on either, nor into the
// empty folder: the reconnection's answer says that two drives show the
// storage, so that the page asks the user to take one away. Once the copy
// is taken away, the drive is the storage found under another name, and
// takes the save.
TEST_F(ReplugStorage, ADriveAndItsByteCopyPluggedInAtAStartTakeNoSave) {
  struct Case {
    const char* what;
    bool copy_at_the_drives_place;
    bool at_top;
    bool save_first;
  };
  const Case cases[] = {
      {"the copy at the drive's place, the reconnection first", true, false, false},
      {"the copy at the drive's place, a save first", true, false, true},
      {"both under other names, nothing at the storage's path", false, false, false},
      {"both under other names, the drive's top folder, its mount point left", false, true, false},
      {"both under other names, the drive's top folder, its mount point left, a save first", false, true, true},
  };
  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases("VELLOX_VOLUME_BASES", media.native());
  int n = 0;
  for (const Kind kind : {Kind::Ext4, Kind::Xfs, Kind::Btrfs}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ", " + c.what);
      const auto [image, copy_image, point, beside, in_a_folder] = drive_and_copy(media, ++n);
      const fs::path copy_point = c.copy_at_the_drives_place ? point : media / ("USB" + std::to_string(n) + "-2");
      const std::string plugged = mount_image(image, point, kind);
      if (skipped(plugged)) {
        std::printf("[ skipped  ] %s\n", plugged.c_str());
        break;
      }
      ASSERT_EQ(plugged, "");
      if (c.at_top) fs::remove(point / "lost+found");
      const fs::path storage = c.at_top ? point : in_a_folder;
      const fs::path on_the_drive = c.at_top ? beside : beside / "메모";
      const std::string id = open_with_memo(storage);
      ASSERT_EQ(unmount(point), 0);
      if (!c.copy_at_the_drives_place && !c.at_top) fs::remove(point);
      ASSERT_EQ(copy_drive(image, copy_image), "");
      ASSERT_EQ(mount_image_on_another_device(copy_image, copy_point, kind, image), "");
      ASSERT_EQ(mount_image_on_another_device(image, beside, kind), "");
      const auto copy_before = testing::tree_snapshot(copy_point);
      const auto drive_before = testing::tree_snapshot(beside);
      // What stands at the storage's path, outside both drives.
      const auto expect_nothing_written_at_the_path = [&] {
        if (c.copy_at_the_drives_place) return;
        if (c.at_top) {
          EXPECT_TRUE(fs::is_empty(storage)) << "written into the empty mount point";
        } else {
          EXPECT_FALSE(fs::exists(storage));
        }
      };

      restart();
      Json two_drives = missing(storage);
      if (c.copy_at_the_drives_place || c.at_top) two_drives["otherFolder"] = true;
      two_drives["reason"] = "twoDrives";
      if (c.save_first) {
        EXPECT_EQ(save("어느 쪽에도 가면 안 되는 글"), "STORAGE_MISSING");
      }
      EXPECT_EQ(reconnect(), two_drives);
      EXPECT_EQ(save("어느 쪽에도 가면 안 되는 글"), "STORAGE_MISSING");
      EXPECT_EQ(recent_entry(storage).value("connected", true), false) << recent_entry(storage).dump();
      EXPECT_EQ(testing::tree_snapshot(copy_point), copy_before);
      EXPECT_EQ(testing::tree_snapshot(beside), drive_before);
      expect_nothing_written_at_the_path();

      // The user takes the copy away: the drive is the storage.
      ASSERT_EQ(unmount(copy_point), 0);
      const Json found = reconnect();
      EXPECT_EQ(found.value("kind", ""), "opened") << found.dump();
      EXPECT_EQ(found.value("path", ""), on_the_drive.native()) << found.dump();
      EXPECT_EQ(found.value("relocatedFrom", Json()), Json(storage.native())) << found.dump();
      EXPECT_EQ(found.value("id", ""), id) << found.dump();
      EXPECT_EQ(save("돌아온 드라이브에 쓴 글"), "saved");
      EXPECT_TRUE(holds(on_the_drive / "m.md", "돌아온 드라이브에 쓴 글"));
      expect_nothing_written_at_the_path();
      ASSERT_EQ(unmount(beside), 0);
    }
  }
}

// A writable snapshot of the storage's btrfs subvolume holds the storage's
// folder under the same inode number, birth time and generation, and once
// the drive is mounted anew its subvolume may show the very device number
// the storage's had. Mounted at the storage's mount point in its place (the
// drive's subvolume switched, a roll-back tool), it is not the storage: no
// save lands on it, and the reconnection says another folder stands at the
// path.
TEST_F(ReplugStorage, ASnapshotMountedAtTheStoragesPlaceIsNotTheStorage) {
  const fs::path image = dirs.home() / "btrfs.img";
  const fs::path top = dirs.home() / "top";
  const fs::path point = dirs.home() / "drive";
  const std::string plugged = mount_image(image, top, Kind::Btrfs);
  if (skipped(plugged)) GTEST_SKIP() << plugged;
  ASSERT_EQ(plugged, "");
  std::string slot = loop_device_at(top);
  ASSERT_NE(slot, "");
  const auto sh = [](const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()); };
  const auto mount_subvolume = [&](const std::string& name) {
    fs::create_directories(point);
    return sh("mount -t btrfs -o subvol=" + name + " " + slot + " '" + point.native() + "'");
  };
  ASSERT_EQ(sh("btrfs -q subvolume create '" + (top / "data").native() + "'"), 0);
  ASSERT_EQ(mount_subvolume("data"), 0);
  const fs::path storage = point / "메모";
  open_with_memo(storage);
  ASSERT_EQ(sh("btrfs -q subvolume snapshot '" + (top / "data").native() + "' '" + (top / "snap").native() + "'"), 0);
  ASSERT_EQ(sh("umount '" + point.native() + "'"), 0);
  ASSERT_EQ(unmount(top), 0);
  ASSERT_EQ(mount_image(image, top, Kind::Btrfs), "");
  slot = loop_device_at(top);
  ASSERT_EQ(mount_subvolume("snap"), 0);
  ASSERT_EQ(unmount(top), 0);
  const auto snapshot_before = testing::tree_snapshot(storage);

  EXPECT_EQ(save("스냅숏에 가면 안 되는 글"), "STORAGE_MISSING");
  Json other = missing(storage);
  other["otherFolder"] = true;
  EXPECT_EQ(reconnect(), other);
  EXPECT_EQ(save("스냅숏에 가면 안 되는 글"), "STORAGE_MISSING");
  EXPECT_EQ(testing::tree_snapshot(storage), snapshot_before);
  ASSERT_EQ(sh("umount '" + point.native() + "'"), 0);
}

// Where the file system gives a folder another inode number when the kernel
// forgets it (exFAT through FUSE, whose daemon numbers its nodes anew; an
// overlay whose layers lie on two file systems), a cache drop while no
// watch holds the folder changes nothing: the storage is the folder its
// marker names at its path (FUSE), or by the overlay's lasting handle, and
// the next save and the reconnection find it.
TEST_F(ReplugStorage, AStorageWhoseFolderGetsAnotherNumberAfterACacheDropKeepsWorking) {
  const fs::path point = dirs.home() / "drive";
  for (const bool overlay : {false, true}) {
    SCOPED_TRACE(overlay ? "an overlay of two tmpfs" : "exFAT through FUSE");
    if (overlay) {
      ASSERT_EQ(mount_tmpfs(dirs.home() / "lower"), "");
      ASSERT_EQ(mount_tmpfs(dirs.home() / "upper"), "");
      fs::create_directories(dirs.home() / "lower" / "layer" / "메모");
      ASSERT_EQ(mount_overlay(dirs.home() / "lower" / "layer", dirs.home() / "upper" / "layer", point), "");
    } else {
      const std::string plugged = mount_image(dirs.home() / "exfat.img", point, Kind::ExFat);
      if (skipped(plugged)) GTEST_SKIP() << plugged;
      ASSERT_EQ(plugged, "");
    }
    const fs::path storage = point / "메모";
    open_with_memo(storage);
    struct stat was {};
    ASSERT_EQ(::stat(storage.c_str(), &was), 0);
    bool dropped = false;
    for (int i = 0; i < 5 && !dropped; ++i) {
      if (std::system("sync; echo 2 > /proc/sys/vm/drop_caches 2>/dev/null") != 0)
        GTEST_SKIP() << "the kernel's caches cannot be dropped here";
      struct stat now {};
      ASSERT_EQ(::stat(storage.c_str(), &now), 0);
      dropped = now.st_ino != was.st_ino;
    }
    if (!dropped) GTEST_SKIP() << "the folder kept its inode number through the cache drop";

    EXPECT_EQ(save("캐시를 비운 뒤에 쓴 글"), "saved");
    EXPECT_TRUE(holds(storage / "m.md", "캐시를 비운 뒤에 쓴 글"));
    const Json again = reconnect();
    EXPECT_EQ(again.value("kind", ""), "opened") << again.dump();
    EXPECT_FALSE(again.contains("folderRound")) << again.dump();
    ASSERT_EQ(unmount(point), 0);
  }
}

// The drives the tests above plug in, while other programs take loop
// devices too (tests/loop_churn.sh stands in for one): the same drive
// mounted again on purpose under another device number, whichever device
// the kernel would have given back, on each file system a test puts on a
// drive, and still the same drive.
TEST(Drives, TheSameDriveMountedOnAnotherDeviceShowsAnotherDeviceNumber) {
  testing::TempDir dir;
  testing::Drives drives;
  if (!drives.skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << drives.skip_reason();
  using Kind = testing::Drives::Kind;
  const std::pair<const char*, Kind> kinds[] = {{"ext4", Kind::Ext4},   {"btrfs", Kind::Btrfs}, {"exfat", Kind::ExFat},
                                                {"xfs", Kind::Xfs}, {"fat", Kind::Fat}};
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    const fs::path image = dir / (std::string(name) + ".img");
    const fs::path point = dir / name;
    const std::string failed = drives.mount_image(image, point, kind);
    if (failed.starts_with("skip: ")) {
      std::printf("[ skipped  ] %s: %s\n", name, failed.c_str());
      continue;
    }
    ASSERT_EQ(failed, "");
    testing::write_bytes(point / "f", "이 드라이브의 글");
    for (int round = 0; round < 2; ++round) {
      const std::string device = drives.loop_device_at(point);
      const dev_t number = testing::Drives::device_number(point);
      ASSERT_FALSE(device.empty());
      ASSERT_EQ(drives.unmount(point), 0);
      ASSERT_EQ(drives.mount_image_on_another_device(image, point, kind), "");
      EXPECT_NE(drives.loop_device_at(point), device);
      EXPECT_NE(testing::Drives::device_number(point), number);
      EXPECT_EQ(testing::read_bytes(point / "f"), "이 드라이브의 글");
    }
    ASSERT_EQ(drives.unmount(point), 0);
  }
}

// What tells a folder on each file system a drive or a system may hold, as
// the identity reads it on this kernel and as it reads it where the kernel
// answers as Linux 6.1 (Debian 12's) does, which gives no file system its
// UUID through the common call and no overlay's folder a handle: in words,
// the file system's id ("uuid", "fsid" from statfs, "btrfs" from its own
// call, or "device" where the device number stands for it), whether a
// lasting handle names the folder, whether the inode number is kept or
// made up, a birth time or a generation, and whether the identity is weak
// (the marker must speak for the folder). "?" is not looked at: vfat may be
// given a UUID by a later kernel, and a birth time, which this machine
// cannot show (its kernel has no vfat).
TEST(FolderIdentity, WhatEachFileSystemTellsAFolderBy) {
  testing::TempDir dir;
  testing::Drives drives;
  if (!drives.skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << drives.skip_reason();
  using Kind = testing::Drives::Kind;
  const auto told = [](const platform::FolderIdentity& id) {
    const std::string& fs = id.file_system;
    const std::string kind = fs.empty() ? "device" : fs.substr(0, fs.find(':'));
    return kind + (id.handle.empty() ? " no-handle" : " handle") + (id.numbers_kept ? " kept" : " made-up") +
           (id.birth ? " birth" : id.generation ? " generation" : " none") + (id.weak() ? " weak" : " strong");
  };
  // Word by word, "?" matching any.
  const auto matches = [](const std::string& seen, const std::string& expected) {
    std::istringstream a(seen), b(expected);
    for (std::string x, y; b >> y;)
      if (!(a >> x) || (y != "?" && x != y)) return false;
    return true;
  };
  // A folder on each, made by the row's mount: its path, or what failed
  // ("skip: ..." for what this machine lacks).
  const auto on_drive = [&](const char* name, Kind kind) {
    return [&drives, &dir, name, kind](std::string& failed) {
      const fs::path point = dir / name;
      failed = drives.mount_image(dir / (std::string(name) + ".img"), point, kind);
      fs::create_directories(point / "f");
      return point / "f";
    };
  };
  const auto overlay = [&](const char* name, bool two_file_systems) {
    return [&drives, &dir, name, two_file_systems](std::string& failed) {
      const fs::path layers = dir / (std::string(name) + "-layers");
      if (two_file_systems) {
        failed = drives.mount_tmpfs(layers / "lower");
        if (failed.empty()) failed = drives.mount_tmpfs(layers / "upper");
      } else {
        failed = drives.mount_image(dir / (std::string(name) + ".img"), layers, Kind::Ext4);
      }
      if (!failed.empty()) return fs::path();
      fs::create_directories(layers / "lower" / "layer" / "f");
      failed = drives.mount_overlay(layers / "lower" / "layer", layers / "upper" / "layer", dir / name);
      return dir / name / "f";
    };
  };
  struct Row {
    const char* what;
    std::function<fs::path(std::string& failed)> folder;
    const char* here;
    const char* linux_6_1;
  };
  const Row rows[] = {
      {"ext4", on_drive("ext4", Kind::Ext4), "uuid handle kept birth strong", "fsid handle kept birth strong"},
      {"xfs", on_drive("xfs", Kind::Xfs), "uuid handle kept birth strong", "uuid handle kept birth strong"},
      {"btrfs", on_drive("btrfs", Kind::Btrfs), "btrfs handle kept birth strong", "btrfs handle kept birth strong"},
      {"tmpfs",
       [&](std::string& failed) {
         failed = drives.mount_tmpfs(dir / "tmpfs");
         fs::create_directories(dir / "tmpfs" / "f");
         return dir / "tmpfs" / "f";
       },
       "uuid handle kept birth strong", "device handle kept birth strong"},
      {"an overlay on one file system", overlay("overlay1", false), "uuid handle made-up birth strong",
       "device no-handle made-up birth weak"},
      {"an overlay on two file systems", overlay("overlay2", true), "uuid handle made-up birth strong",
       "device no-handle made-up birth weak"},
      {"exFAT through FUSE", on_drive("exfat", Kind::ExFat), "device no-handle made-up none weak",
       "device no-handle made-up none weak"},
      {"FAT", on_drive("fat", Kind::Fat), "? no-handle made-up ? weak", "? no-handle made-up ? weak"},
  };

  const bool was = platform::answers_as_linux_6_1();
  // Where this kernel itself answers as an older one does, only the column
  // of 6.1 can be checked: a tmpfs of this kernel shows which.
  bool newer = false;
  {
    ASSERT_EQ(drives.mount_tmpfs(dir / "probe"), "");
    platform::answer_as_linux_6_1(false);
    const platform::UniqueFd fd(::open((dir / "probe").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string uuid;
    alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* head = reinterpret_cast<file_handle*>(buffer);
    head->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    newer = platform::file_system_uuid(fd.get(), uuid) == 0 &&
            platform::handle_of(fd.get(), platform::kHandleFid, head, &mount_id) == 0;
    if (!newer) std::printf("[ skipped  ] this kernel answers as an older one: only the column of 6.1 is checked\n");
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string failed;
    const fs::path folder = row.folder(failed);
    if (failed.starts_with("skip: ")) {
      std::printf("[ skipped  ] %s: %s\n", row.what, failed.c_str());
      continue;
    }
    ASSERT_EQ(failed, "");
    for (const bool as_6_1 : {false, true}) {
      if (!as_6_1 && !newer) continue;
      platform::answer_as_linux_6_1(as_6_1);
      auto opened = platform::RootFolder::open(folder);
      ASSERT_TRUE(opened) << opened.error().display();
      const std::string seen = told((*opened)->identity());
      const std::string expected = as_6_1 ? row.linux_6_1 : row.here;
      EXPECT_TRUE(matches(seen, expected)) << (as_6_1 ? "as Linux 6.1: " : "on this kernel: ") << seen
                                           << ", not " << expected;
    }
  }
  platform::answer_as_linux_6_1(was);
}

// Whether a file system that held a folder is mounted still, at any place:
// the kernel gives the device number of a file system that went (one
// without a device of its own: a tmpfs, FUSE, an overlay) to the next such
// mount at once, and where the file system has no id of its own (a tmpfs
// on Linux 6.1) another tmpfs then shows the very device, type and source
// it had. What tells them apart is the folder each shows at its top, held
// by the kernel while it is mounted: the new one's has another handle and
// birth time. A bind mount of the first, still there, is it.
TEST(MountTable, AFileSystemThatWentIsNotTheOneGivenItsNumber) {
  testing::TempDir dir;
  testing::Drives drives;
  if (!drives.skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << drives.skip_reason();
  struct Case {
    const char* what;
    bool bound_elsewhere;  // a bind mount of it made elsewhere first
    bool unmounted;
    bool another_given_its_number;
    bool mounted;
  };
  const Case cases[] = {
      {"mounted where it was", false, false, false, true},
      {"unmounted, nothing given its number", false, true, false, false},
      {"unmounted, another tmpfs given its number", false, true, true, false},
      {"unmounted where it was, bound elsewhere still", true, true, false, true},
  };
  const bool was = platform::answers_as_linux_6_1();
  int n = 0;
  for (const bool as_6_1 : {false, true}) {
    platform::answer_as_linux_6_1(as_6_1);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (as_6_1 ? ", as Linux 6.1" : ""));
      const std::string name = std::to_string(++n);
      const fs::path point = dir / ("drive" + name);
      ASSERT_EQ(drives.mount_tmpfs(point), "");
      fs::create_directories(point / "메모");
      platform::FileSystemOf held;
      {
        const platform::UniqueFd folder(::open((point / "메모").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        held = platform::file_system_of(folder.get());
      }
      ASSERT_TRUE(held.known);
      if (as_6_1) {
        ASSERT_EQ(held.id, "") << "a tmpfs has no id of its own on Linux 6.1";
      }
      const fs::path bound = dir / ("bound" + name);
      if (c.bound_elsewhere) {
        fs::create_directories(bound);
        ASSERT_EQ(::mount(point.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0);
      }
      if (c.unmounted) {
        ASSERT_EQ(drives.unmount(point), 0);
      }
      const fs::path other = dir / ("other" + name);
      if (c.another_given_its_number) {
        ASSERT_EQ(drives.mount_tmpfs(other), "");
        if (testing::Drives::device_number(other) != held.device) {
          std::printf("[ skipped  ] %s: another program's mount took the number first\n", c.what);
          continue;
        }
      }
      EXPECT_EQ(platform::file_system_mounted(held), c.mounted);
      if (c.bound_elsewhere) ::umount2(bound.c_str(), MNT_DETACH);
    }
  }
  platform::answer_as_linux_6_1(was);
}

// A process that makes a mount namespace of its own while a drive is
// mounted (a container, another test's sandbox) and keeps it a moment: it
// holds a copy of the drive's mount, which an unmount here does not reach.
// Its pid, once it holds the copy.
pid_t keep_a_copy_of_the_mounts(std::chrono::milliseconds how_long) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    const char made = ::unshare(CLONE_NEWNS) == 0 ? 1 : 0;
    (void)!::write(ready[1], &made, 1);
    std::this_thread::sleep_for(how_long);
    ::_exit(0);
  }
  ::close(ready[1]);
  char made = 0;
  const bool told = pid > 0 && ::read(ready[0], &made, 1) == 1;
  ::close(ready[0]);
  return told && made == 1 ? pid : -1;
}

// A slot that keeps its device number while one drive is taken out of it
// and another put in: each drive shows what it holds, not what the drive
// before it held, also when another mount namespace still held the drive
// before it a moment after its unmount, and the first drive put in again
// holds what was written on it.
TEST(Drives, AnotherDriveInTheSlotKeepsTheDeviceNumberAndHoldsItsOwn) {
  testing::TempDir dir;
  testing::Drives drives;
  if (!drives.skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << drives.skip_reason();
  using Kind = testing::Drives::Kind;
  const std::pair<const char*, Kind> kinds[] = {{"ext4", Kind::Ext4}, {"exfat", Kind::ExFat}};
  for (const auto& [name, kind] : kinds) {
    SCOPED_TRACE(name);
    const fs::path point = dir / name;
    std::string slot;
    dev_t number = 0;
    pid_t holder = 0;
    // Drive a, then b, then a again: what each shows at the mount point.
    struct Round {
      std::string drive;
      bool written_before;
      bool held_elsewhere;
    };
    for (const auto& [drive, written_before, held_elsewhere] :
         {Round{"a", false, false}, Round{"b", false, true}, Round{"a", true, false}}) {
      SCOPED_TRACE(drive);
      const std::string failed = drives.put_in_slot(dir / (std::string(name) + drive + ".img"), kind, slot);
      if (failed.starts_with("skip: ")) {
        GTEST_SKIP() << failed;
      }
      ASSERT_EQ(failed, "");
      const std::string mounted = drives.mount_device(slot, point, kind);
      if (mounted.starts_with("skip: ")) {
        GTEST_SKIP() << mounted;
      }
      ASSERT_EQ(mounted, "");
      if (number == 0) number = testing::Drives::device_number(point);
      EXPECT_EQ(testing::Drives::device_number(point), number);
      EXPECT_FALSE(fs::exists(point / (drive == "a" ? "b" : "a"))) << "the drive shows what another drive holds";
      if (written_before) {
        EXPECT_EQ(testing::read_bytes(point / drive), "드라이브 " + drive) << "what was written on the drive is lost";
      } else {
        testing::write_bytes(point / drive, "드라이브 " + drive);
      }
      if (held_elsewhere) {
        holder = keep_a_copy_of_the_mounts(std::chrono::seconds(1));
        ASSERT_GT(holder, 0) << "no mount namespace for another process";
      }
      ASSERT_EQ(drives.unmount(point), 0);
      ASSERT_EQ(drives.take_out_of_slot(slot), "");
    }
    if (holder > 0) ::waitpid(holder, nullptr, 0);
    drives.detach(slot);
  }
}

}  // namespace
}  // namespace vellox
