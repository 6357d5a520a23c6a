// A volume under the volume bases that does not answer: an exFAT drive
// whose FUSE daemon is stopped, as a network share that went away answers
// no more. Every call on it (an open, a stat) waits for as long as it does
// not answer. The commands that look at other volumes for a storage (the
// reconnection, a pick, the recent list, the old folder of a move) wait for
// it no longer than a short bound, and what it would have told is not
// known: nothing lasting is decided on it. Where it may hold what a command
// looks for, the storage is not taken by its marker elsewhere (it is
// missing), no recent entry follows it elsewhere, and a copy of a storage on
// it takes an id of its own; otherwise each command answers as it does
// while that volume answers and holds nothing there.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/relocate.h"
#include "dispatch/command_lane.h"
#include "platform/root_folder.h"
#include "storage/connected.h"
#include "support/fault_sweep.h"
#include "support/killed_move.h"
#include "support/own_mount.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The FUSE daemon that serves point: the process of this mount namespace
// that runs mount.exfat-fuse with point as its last argument. 0 when none.
pid_t fuse_daemon_of(const fs::path& point) {
  std::error_code ec;
  const fs::path own_namespace = fs::read_symlink("/proc/self/ns/mnt", ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ns_ec;
    if (fs::read_symlink(entry.path() / "ns" / "mnt", ns_ec) != own_namespace || ns_ec) continue;
    std::vector<std::string> args;
    std::stringstream cmdline(read_text(entry.path() / "cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    if (args.size() >= 2 && fs::path(args.front()).filename() == "mount.exfat-fuse" && args.back() == point.native())
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// The drives come first: the mount namespace must be entered before the
// app starts any thread.
class DeadVolume : public testing::Drives, public testing::AppTest {
 protected:
  void SetUp() override {
    if (!skip_reason().empty()) GTEST_SKIP() << "cannot mount drives here: " << skip_reason();
    std::string slot;
    const std::string failed = attach(dirs.home() / "dead.img", Kind::ExFat, slot);
    if (failed.starts_with("skip: ")) GTEST_SKIP() << failed;
    ASSERT_EQ(failed, "");
    const std::string mounted = mount_device(slot, dead, Kind::ExFat);
    if (mounted.starts_with("skip: ")) GTEST_SKIP() << mounted;
    ASSERT_EQ(mounted, "");
    daemon = fuse_daemon_of(dead);
    ASSERT_NE(daemon, 0) << "the FUSE daemon of " << dead;
  }

  // The daemon runs again whatever the test did, and the volume is taken
  // away while this process can still wait for the looks it left there:
  // a stopped daemon would keep the unmount waiting, and a daemon left
  // behind keeps running.
  void TearDown() override {
    if (daemon == 0) return;
    wake();
    for (int tries = 0; tries < 100 && unmount(dead) != 0; ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

 public:
  void stop() { ASSERT_EQ(::kill(daemon, SIGSTOP), 0); }
  void wake() { ::kill(daemon, SIGCONT); }

  // Runs a command; should it still wait after 20 s, the volume is woken so
  // that it ends, and the test fails.
  CommandReply answered(const std::string& command, Json args = Json::object()) {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool woken = false;
    std::thread watch([&] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
        woken = true;
        wake();
      }
    });
    CommandReply reply = call(command, std::move(args));
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    watch.join();
    EXPECT_FALSE(woken) << command << " waited on the volume that does not answer until it was woken after 20 s";
    return reply;
  }

  Json open(const fs::path& path) {
    CommandReply reply = call("open_storage", Json{{"path", path.native()}, {"createIfEmpty", true}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  }
  // The storage's folder made, opened as a pick does, with a memo saved: its
  // id.
  std::string open_with_memo(const fs::path& storage) {
    fs::create_directories(storage);
    const Json opened = open(storage);
    EXPECT_EQ(opened.value("kind", ""), "opened") << opened.dump();
    testing::write_bytes(storage / "m.md", testing::memo_bytes({"# 안", "안의 글"}));
    CommandReply saved = call("save_memo_content",
                              Json{{"path", "m.md"}, {"lines", Json::array({"# 안", "쓴 글"})}, {"version", nullptr}});
    EXPECT_TRUE(saved.ok) << saved.value.dump();
    return opened.value("id", "");
  }
  // What an opening of the storage at path answers (found there for the path
  // asked for, when it is another).
  static Json opened(const fs::path& path, const std::string& id, const fs::path& asked = {}) {
    return Json{{"kind", "opened"},
                {"path", path.native()},
                {"id", id},
                {"regenerated", false},
                {"recovered", false},
                {"relocatedFrom", asked.empty() ? Json(nullptr) : Json(asked.native())},
                {"duplicateOf", nullptr}};
  }
  // The entry of the recent list with that id.
  static Json entry_with_id(const Json& list, const std::string& id) {
    if (list.is_array())
      for (const auto& entry : list)
        if (entry.value("id", "") == id) return entry;
    return Json(nullptr);
  }

  // The storage on a volume of its own (a tmpfs), opened with a memo, its
  // volume taken away and mounted again as another volume: the storage is
  // there by its marker alone. Answers its id.
  std::string storage_back_under_another_name(const fs::path& storage, const fs::path& back) {
    EXPECT_EQ(mount_tmpfs(storage.parent_path()), "");
    const std::string id = open_with_memo(storage);
    const fs::path kept = dirs.home() / ("kept-" + storage.parent_path().filename().native());
    fs::copy(storage, kept, fs::copy_options::recursive);
    EXPECT_EQ(unmount(storage.parent_path()), 0);
    EXPECT_EQ(mount_tmpfs(back.parent_path()), "");
    fs::copy(kept, back, fs::copy_options::recursive);
    return id;
  }

  const fs::path media = dirs.home() / "media";
  testing::ScopedEnv bases{"VELLOX_VOLUME_BASES", media.native()};
  const fs::path dead = media / "DEAD";
  pid_t daemon = 0;
};

// Each case makes what its command looks at (its folders named with n) and
// what the volume holds for it, and says how the command is run and what it
// must answer. It runs once with the volume answering and holding nothing
// there (what it holds for the case is taken away first), once with its
// daemon stopped: the answer is the same, unless the volume may hold what
// the command looks for.
struct Made {
  std::function<Json()> run;
  Json expected;
  std::vector<fs::path> on_the_volume = {};
  // What it answers instead while the volume is not heard, where the volume
  // may hold what the command looks for.
  std::optional<Json> not_heard = std::nullopt;
};
struct Case {
  const char* what;
  std::function<Made(DeadVolume&, const std::string& n)> make;
};

TEST_F(DeadVolume, NoCommandWaitsOnAnotherVolumeThatDoesNotAnswerNorDecidesAnythingOnIt) {
  const auto reconnect = [](DeadVolume& t) { return [&t] { return t.answered("reconnect_last_storage").value; }; };
  const auto pick = [](DeadVolume& t, fs::path path) {
    return [&t, path] {
      return t.answered("open_storage", Json{{"path", path.native()}, {"createIfEmpty", false}}).value;
    };
  };
  const auto recent_entry = [](DeadVolume& t, std::string id) {
    return [&t, id] { return DeadVolume::entry_with_id(t.answered("list_recent_storages").value, id); };
  };
  const std::vector<Case> cases = {
      {"a folder holding only the marker at the storage's path (the reconnection)",
       [&](DeadVolume& t, const std::string& n) {
         // The storage's own volume taken away, a folder with its marker
         // put at its path: the rule looks for the storage itself on every
         // other volume before it takes that folder, and the volume not
         // heard may hold it.
         const fs::path storage = t.media / ("A" + n) / "메모";
         EXPECT_EQ(t.mount_tmpfs(storage.parent_path()), "");
         const std::string id = t.open_with_memo(storage);
         EXPECT_EQ(t.unmount(storage.parent_path()), 0);
         testing::make_storage(storage, id);
         Json missing{{"kind", "missing"}, {"path", storage.native()}, {"otherFolder", true}};
         return Made{reconnect(t), opened(storage, id), {}, missing};
       }},
      {"the storage back under another volume name (the reconnection)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("B" + n) / "메모";
         const fs::path back = t.media / ("B" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         return Made{reconnect(t), opened(back, id, storage), {}, Json{{"kind", "missing"}, {"path", storage.native()}}};
       }},
      {"the storage back under another volume name, an empty folder at its path, at a start (the reconnection)",
       [&](DeadVolume& t, const std::string& n) {
         // A new run knows no folder an earlier one opened: the empty
         // folder (the mount point the volume left) is taken by the start
         // rules only once the storage lies on no other volume, and the
         // volume not heard may hold it. Nothing is written into it.
         const fs::path storage = t.media / ("H" + n) / "메모";
         const fs::path back = t.media / ("H" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         fs::create_directory(storage);
         storage::forget_connected_storages();
         const auto run = [reconnect = reconnect(t), storage] {
           const Json reply = reconnect();
           EXPECT_TRUE(fs::is_empty(storage)) << "written into the empty folder";
           return reply;
         };
         Json missing{{"kind", "missing"}, {"path", storage.native()}, {"otherFolder", true}};
         return Made{run, opened(back, id, storage), {}, missing};
       }},
      {"the storage back under another volume name (a pick of its recent entry)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("C" + n) / "메모";
         const fs::path back = t.media / ("C" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         // Not found: the folder picked is not there.
         const Json not_found{
             {"code", "NOT_FOUND"}, {"detail", "No such file or directory (os error 2)"}, {"message", "파일을 찾을 수 없습니다"}};
         return Made{pick(t, storage), opened(back, id, storage), {}, not_found};
       }},
      {"the storage back under another volume name (the recent list follows it)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("D" + n) / "메모";
         const fs::path back = t.media / ("D" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         return Made{recent_entry(t, id),
                     Json{{"path", back.native()}, {"id", id}, {"current", false}, {"connected", true}},
                     {},
                     Json{{"path", storage.native()}, {"id", id}, {"current", true}, {"connected", false}}};
       }},
      {"a recent storage on the volume (the recent list)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.dead / ("메모E" + n);
         const std::string id = t.open_with_memo(storage);
         t.open_with_memo(t.place("E" + n));
         return Made{recent_entry(t, id),
                     Json{{"path", storage.native()}, {"id", id}, {"current", false}, {"connected", false}},
                     {storage}};
       }},
      {"a copy of a recent storage on the volume (its opening)",
       [&](DeadVolume& t, const std::string& n) {
         // The opening reads the marker of every recent storage with the
         // copy's id: the copy keeps the id while none holds it, and takes
         // one of its own while the volume that may hold it is not heard.
         const fs::path storage = t.dead / ("메모F" + n);
         const std::string id = t.open_with_memo(storage);
         t.open_with_memo(t.place("F" + n));
         const fs::path copy = t.dirs.home() / ("사본F" + n);
         fs::copy(storage, copy, fs::copy_options::recursive);
         Json expected = opened(copy, id);
         // While the storage's file system is mounted the storage may still
         // lie on it: the copy is another folder under the id.
         expected["folderRound"] = 1;
         Json own_id = opened(copy, "(an id of its own)");
         own_id["duplicateOf"] = storage.native();
         const auto run = [open = pick(t, copy), id] {
           Json reply = open();
           if (reply.contains("id") && reply["id"] != id) reply["id"] = "(an id of its own)";
           return reply;
         };
         return Made{run, expected, {storage}, own_id};
       }},
      {"a storage on an overlay, another overlay reading the volume (a pick)",
       [&](DeadVolume& t, const std::string& n) {
         // Which file system the picked folder lies on is told by its id
         // only while no other mounted file system of its type shows it:
         // every other overlay is looked at, among them one whose top layer
         // lies on the volume. While that one is not heard, the pick cannot
         // be judged, and the answer says that a drive did not answer, not
         // that two drives show the storage. Linux 6.1 gives an overlay no
         // id: nothing is looked at there.
         const fs::path layers = t.dirs.home() / ("층" + n);
         const fs::path overlay = t.dirs.home() / ("겹친 폴더" + n);
         fs::create_directories(layers / "lower");
         EXPECT_EQ(t.mount_overlay(layers / "lower", layers / "upper", overlay), "");
         const fs::path storage = overlay / "메모";
         const std::string id = "overlay-" + n + "-0123456789abcdef";
         testing::make_storage(storage, id);
         const fs::path reading = t.dirs.home() / ("볼륨을 읽는 겹친 폴더" + n);
         fs::create_directories(t.dead / ("층" + n));
         fs::create_directories(layers / "beneath");
         fs::create_directories(reading);
         const std::string options = "lowerdir=" + (t.dead / ("층" + n)).native() + ":" + (layers / "beneath").native();
         EXPECT_EQ(::mount("overlay", reading.c_str(), "overlay", MS_RDONLY, options.c_str()), 0)
             << std::strerror(errno);
         const auto run = [&t, open = pick(t, storage), overlay, reading] {
           Json reply = open();
           // The look left waiting there returns once the volume answers:
           // the overlay goes as soon as it lets go.
           t.wake();
           EXPECT_EQ(::umount2(reading.c_str(), MNT_DETACH), 0) << std::strerror(errno);
           EXPECT_EQ(t.unmount(overlay), 0);
           return reply;
         };
         auto folder = platform::RootFolder::open(storage);
         const bool has_an_id = folder && !(*folder)->identity().file_system.empty();
         std::optional<Json> not_heard;
         if (has_an_id)
           not_heard = testing::app_error(
               "STORAGE_MISSING", "연결된 드라이브 하나가 제때 응답하지 않아 이 폴더가 저장 폴더인지 알 수 없습니다. 잠시 뒤 다시 여세요.",
               "다른 드라이브가 제때 응답하지 않아 같은 폴더인지 알 수 없습니다: " + storage.native());
         return Made{run, opened(storage, id), {}, not_heard};
       }},
      {"the old folder of a storage moved off the volume (the question about it at the start)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path old = t.dead / ("메모G" + n);
         const std::string id = "moved-" + n + "-0123456789abcdef";
         testing::make_storage(old, id);
         EXPECT_TRUE(backup::write_pending_move(t.app_data(), {old.native(), t.place("G" + n).native(), id}).ok());
         return Made{[&t] { return t.answered("pending_old_storage").value; }, Json(nullptr), {old}};
       }},
  };

  int n = 0;
  for (const bool answers : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (answers ? ", the volume answering" : ", the volume not answering"));
      const std::string name = std::to_string(++n);
      const Made made = c.make(*this, name);
      if (answers) {
        for (const auto& path : made.on_the_volume) fs::remove_all(path);
      } else {
        // Written into just before: the kernel asks the volume about each
        // folder again rather than answering from what it keeps of it for
        // a moment.
        for (const auto& path : made.on_the_volume) testing::write_bytes(path / "새 글.md", "새 글");
        stop();
      }
      const Json reply = made.run();
      wake();
      EXPECT_EQ(reply, !answers && made.not_heard ? *made.not_heard : made.expected);
    }
  }
}

// A volume base that is itself a mount that does not answer (a network
// share mounted straight at /mnt, whose server is gone), the storage's
// drive away: listing that base is a look at another volume like the
// others, within the command's wait. The reconnection answers that the
// storage is missing, and the recent list answers with the storage in it,
// not there; neither waits for the base.
TEST_F(DeadVolume, AVolumeBaseThatDoesNotAnswerHoldsUpNoCommand) {
  const fs::path usb = media / "USB";
  ASSERT_EQ(mount_tmpfs(usb), "");
  const fs::path storage = usb / "메모";
  const std::string id = open_with_memo(storage);
  ASSERT_EQ(unmount(usb), 0);
  const testing::ScopedEnv with_it_a_base("VELLOX_VOLUME_BASES", media.native() + ":" + dead.native());
  stop();
  EXPECT_EQ(answered("reconnect_last_storage").value, (Json{{"kind", "missing"}, {"path", storage.native()}}));
  EXPECT_EQ(entry_with_id(answered("list_recent_storages").value, id),
            (Json{{"path", storage.native()}, {"id", id}, {"current", true}, {"connected", false}}));
  wake();
}

// The connected storage itself on the volume that stops answering: its own
// memo commands may wait on it (off the window's thread, see below), but
// the way out may not. The recent list, the reconnection (which says that
// the storage does not answer) and the opening of another, local storage
// each answer within the bound, deciding nothing on the volume not heard:
// the storage's entry stays, not connected, and nothing is written. Once the
// volume answers again, the entry shows it there and the storage opens
// again under its id.
TEST_F(DeadVolume, TheConnectedStorageOnAVolumeThatStopsAnsweringLeavesTheWayOutOpen) {
  const fs::path storage = dead / "메모";
  const std::string id = open_with_memo(storage);
  const fs::path local = place("local");
  const std::string local_id = "5555aaaa5555aaaa5555aaaa5555aaaa";
  testing::make_storage(local, local_id);

  // Each command on its own: one that waits is woken after 20 s, and the
  // next finds the volume silent again. Written into just before, so that
  // the kernel asks the share again.
  int writes = 0;
  const auto silent = [&] {
    wake();
    testing::write_bytes(storage / ("새 글 " + std::to_string(++writes) + ".md"), "새 글");
    stop();
  };
  silent();
  EXPECT_EQ(entry_with_id(answered("list_recent_storages").value, id),
            (Json{{"path", storage.native()}, {"id", id}, {"current", true}, {"connected", false}}));
  silent();
  EXPECT_EQ(answered("reconnect_last_storage").value,
            (Json{{"kind", "missing"}, {"path", storage.native()}, {"reason", "notAnswering"}}));
  silent();
  const CommandReply other = answered("open_storage", Json{{"path", local.native()}, {"createIfEmpty", false}});
  EXPECT_EQ(other.value, opened(local, local_id));
  EXPECT_EQ(entry_with_id(answered("list_recent_storages").value, id),
            (Json{{"path", storage.native()}, {"id", id}, {"current", false}, {"connected", false}}));
  wake();

  // The looks left waiting on the volume return once it answers; until
  // then it is not looked at again.
  const Json there{{"path", storage.native()}, {"id", id}, {"current", false}, {"connected", true}};
  EXPECT_TRUE(testing::wait_for([&] { return entry_with_id(answered("list_recent_storages").value, id) == there; }));
  const CommandReply back = answered("open_storage", Json{{"path", storage.native()}, {"createIfEmpty", false}});
  EXPECT_EQ(back.value, opened(storage, id));
  EXPECT_TRUE(call("save_memo_content",
                   Json{{"path", "m.md"}, {"lines", Json::array({"# 안", "돌아온 글"})}, {"version", nullptr}})
                  .ok);
  EXPECT_NE(testing::read_bytes(storage / "m.md").find("돌아온 글"), std::string::npos);
}

// The desktop app runs the pages' synchronous commands on the command lane,
// off the window's thread. A save into the storage on the volume that stops
// answering is given up within the bound and answered as a storage that
// does not answer; the storage's next commands answer so at once, with no
// second thread waiting on the volume; the way out (the recent list, the
// check of another folder, its opening) answers as it does while the volume
// answers; and the end of the app does not wait for the command left
// there. Once the volume answers again nothing of that command has landed,
// and the text saved then, from the version the page knew, lands once.
TEST_F(DeadVolume, OnTheCommandLaneTheStoragesCommandsSayItDoesNotAnswerAndTheWayOutStaysOpen) {
  const fs::path storage = dead / "메모";
  const std::string id = open_with_memo(storage);
  const fs::path local = place("local");
  const std::string local_id = "6666bbbb6666bbbb6666bbbb6666bbbb";
  testing::make_storage(local, local_id);
  const Json version = call("read_memo_content", Json{{"path", "m.md"}}).value["version"];
  context->dispatcher.run_sync_commands_on_lane();

  // Written into just before, so that the kernel asks the volume again.
  testing::write_bytes(storage / "새 글.md", "새 글");
  const auto on_the_volume = testing::tree_snapshot(storage);
  stop();
  const Json not_answering = app_error_to_json(storage_not_answering(storage.native()));
  const Json typed{{"path", "m.md"}, {"lines", Json::array({"# 안", "멈춘 동안 쓴 글"})}, {"version", version}};
  EXPECT_EQ(answered("save_memo_content", typed).value, not_answering);
  EXPECT_EQ(commands_left_waiting(), 1u);
  const std::vector<std::pair<std::string, Json>> next = {
      {"read_memo_content", Json{{"path", "m.md"}}},
      {"load_tree", Json::object()},
      {"save_memo_content", typed},
  };
  for (const auto& [command, args] : next) EXPECT_EQ(answered(command, args).value, not_answering) << command;
  EXPECT_EQ(commands_left_waiting(), 1u) << "another command waits on the volume";

  EXPECT_EQ(entry_with_id(answered("list_recent_storages").value, id),
            (Json{{"path", storage.native()}, {"id", id}, {"current", true}, {"connected", false}}));
  EXPECT_EQ(answered("check_open_target", Json{{"path", local.native()}}).value, Json(nullptr));
  EXPECT_EQ(answered("open_storage", Json{{"path", local.native()}, {"createIfEmpty", false}}).value,
            opened(local, local_id));
  restart();
  EXPECT_EQ(commands_left_waiting(), 1u);
  wake();

  EXPECT_TRUE(testing::wait_for([] { return commands_left_waiting() == 0; }));
  EXPECT_EQ(testing::tree_snapshot(storage), on_the_volume) << "the command given up wrote on the volume";
  // The looks left waiting on the volume return once it answers; until
  // then it is not looked at again.
  EXPECT_TRUE(testing::wait_for([&] {
    return call("open_storage", Json{{"path", storage.native()}, {"createIfEmpty", false}}).value == opened(storage, id);
  }));
  const CommandReply saved = call("save_memo_content", typed);
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  auto expected = on_the_volume;
  expected["m.md"] = testing::memo_bytes({"# 안", "멈춘 동안 쓴 글"});
  EXPECT_EQ(testing::tree_snapshot(storage), expected);
}

// A share that answers late (a disk spinning up, a slow network share): a
// look at it that is not heard within the wait decides nothing lasting. The
// recent list keeps naming the storage on the share (a copy of it on
// another volume, marker and all, is not taken for it), and that copy,
// opened meanwhile, gets an id of its own, the share's storage staying
// listed under its id. Once the share answers, the list shows it there.
// Whether the share is heard within the wait or later changes none of it.
TEST_F(DeadVolume, AVolumeThatAnswersLateDecidesNothingLasting) {
  const fs::path storage = dead / "메모";
  const std::string id = open_with_memo(storage);
  open_with_memo(place("other"));
  const fs::path copy = media / "STICK" / "메모";
  fs::create_directories(copy.parent_path());
  ASSERT_EQ(std::system(("cp -a '" + storage.native() + "' '" + copy.native() + "'").c_str()), 0);
  // A new run: the app knows the storage on the share from its recent list.
  storage::forget_connected_storages();

  // Written into just before, so that the kernel asks the share again.
  testing::write_bytes(storage / "새 글.md", "새 글");
  stop();
  std::thread answers_later([this] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    wake();
  });
  const Json listed = answered("list_recent_storages").value;
  const Json copied = answered("open_storage", Json{{"path", copy.native()}, {"createIfEmpty", false}}).value;
  answers_later.join();

  EXPECT_EQ(entry_with_id(listed, id).value("path", ""), storage.native()) << listed.dump();
  EXPECT_EQ(copied.value("kind", ""), "opened") << copied.dump();
  EXPECT_NE(copied.value("id", id), id) << copied.dump();
  EXPECT_EQ(copied.value("duplicateOf", Json()), Json(storage.native())) << copied.dump();
  // The looks left waiting on the share return once it answers; until then
  // it is not looked at again.
  const Json there{{"path", storage.native()}, {"id", id}, {"current", false}, {"connected", true}};
  Json entry;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((entry = entry_with_id(answered("list_recent_storages").value, id)) != there &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entry, there);
  EXPECT_NE(testing::read_bytes(storage / ".vellox-storage").find(id), std::string::npos);
}

// The storage was moved off the volume, and the volume does not answer at
// the next start: whether the old folder is still there cannot be told, so
// nothing is asked, and the question is kept. Once the volume answers, the
// question about the old folder comes.
TEST_F(DeadVolume, TheOldFolderOnAVolumeThatDoesNotAnswerIsAskedAboutOnceItAnswers) {
  const fs::path old = dead / "옮기기 전";
  const fs::path moved_to = place("옮긴 곳");
  const std::string id = "0123456789abcdef0123456789abcdef";
  testing::make_storage(old, id);
  ASSERT_TRUE(backup::write_pending_move(app_data(), {old.native(), moved_to.native(), id}).ok());
  const fs::path record = app_data() / "pending-move.json";
  const std::string recorded = testing::read_bytes(record);

  // Written into just before, so that the kernel asks the volume again.
  testing::write_bytes(old / "새 글.md", "새 글");
  stop();
  EXPECT_EQ(answered("pending_old_storage").value, Json(nullptr));
  EXPECT_EQ(testing::read_bytes(record), recorded) << "the question went while the volume did not answer";
  wake();

  // The look left waiting returns once the volume answers; until then the
  // volume is not looked at again.
  const Json asked{{"oldPath", old.native()}, {"newPath", moved_to.native()}};
  Json answer;
  EXPECT_TRUE(testing::wait_for([&] { return (answer = answered("pending_old_storage").value) == asked; }))
      << answer.dump();
  // Asked, not yet answered: the question stays for the user's answer.
  EXPECT_EQ(testing::read_bytes(record), recorded);
}

// A move to the volume is killed in the middle of its copy. A start while
// the volume does not answer cannot tell what the copy left there: it
// removes nothing, does not wait for the volume, and keeps what it knows of
// the move. The first start with the volume answering takes the copy away.
TEST_F(DeadVolume, AKilledMoveToAVolumeThatDoesNotAnswerIsCleanedOnceItAnswers) {
  const fs::path storage = place("store");
  open_with_memo(storage);
  for (int i = 0; i < 6; ++i) testing::write_bytes(storage / ("글 " + std::to_string(i) + ".md"), "글");
  const fs::path target = dead / "moved";
  fs::create_directories(target);
  const testing::ChildRun run = testing::kill_move(app_data(), target, /*into_folder=*/false, 4);
  ASSERT_EQ(run.exit_code, testing::kCrashExitCode);
  const auto copied = testing::tree_snapshot(target);
  ASSERT_FALSE(copied.empty());

  // Each start: should the setup still wait after 20 s, the volume is woken
  // so that it ends, and the test fails.
  auto start = [this] {
    restart();
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, woken = false;
    std::thread watch([&] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
        woken = true;
        wake();
      }
    });
    context->hooks.setup();
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
    watch.join();
    EXPECT_FALSE(woken) << "the start waited on the volume that does not answer";
  };
  stop();
  start();
  wake();
  EXPECT_EQ(testing::tree_snapshot(target), copied) << "removed while the volume did not answer";
  // The look left waiting on the volume returns once it answers; until
  // then the volume is not looked at again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    start();
    if (testing::tree_snapshot(target).empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(testing::tree_snapshot(target), (std::map<std::string, std::string>{}))
      << "the killed move's copy is left once the volume answers";
  EXPECT_EQ(config().current_storage, std::optional<fs::path>(storage));
}

}  // namespace
}  // namespace vellox
