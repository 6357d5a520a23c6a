// A volume under the volume bases that does not answer: an exFAT drive
// whose FUSE daemon is stopped, as a network share that went away answers
// no more. Every call on it (an open, a stat) waits for as long as it does
// not answer. The commands that look at other volumes for a storage (the
// reconnection, a pick, the recent list, the old folder of a move) wait for
// it no longer than a short bound, and it counts as holding nothing: each
// answers as it does while that volume answers and holds nothing there.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backup/relocate.h"
#include "support/own_mount.h"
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
// daemon stopped: the answer is the same.
struct Made {
  std::function<Json()> run;
  Json expected;
  std::vector<fs::path> on_the_volume = {};
};
struct Case {
  const char* what;
  std::function<Made(DeadVolume&, const std::string& n)> make;
};

TEST_F(DeadVolume, NoCommandWaitsOnAnotherVolumeThatDoesNotAnswerAndItHoldsNothing) {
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
         // other volume before it takes that folder.
         const fs::path storage = t.media / ("A" + n) / "메모";
         EXPECT_EQ(t.mount_tmpfs(storage.parent_path()), "");
         const std::string id = t.open_with_memo(storage);
         EXPECT_EQ(t.unmount(storage.parent_path()), 0);
         testing::make_storage(storage, id);
         return Made{reconnect(t), opened(storage, id)};
       }},
      {"the storage back under another volume name (the reconnection)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("B" + n) / "메모";
         const fs::path back = t.media / ("B" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         return Made{reconnect(t), opened(back, id, storage)};
       }},
      {"the storage back under another volume name (a pick of its recent entry)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("C" + n) / "메모";
         const fs::path back = t.media / ("C" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         return Made{pick(t, storage), opened(back, id, storage)};
       }},
      {"the storage back under another volume name (the recent list follows it)",
       [&](DeadVolume& t, const std::string& n) {
         const fs::path storage = t.media / ("D" + n) / "메모";
         const fs::path back = t.media / ("D" + n + "-1") / "메모";
         const std::string id = t.storage_back_under_another_name(storage, back);
         return Made{recent_entry(t, id),
                     Json{{"path", back.native()}, {"id", id}, {"current", false}, {"connected", true}}};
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
         // copy's id: the copy keeps the id while none holds it.
         const fs::path storage = t.dead / ("메모F" + n);
         const std::string id = t.open_with_memo(storage);
         t.open_with_memo(t.place("F" + n));
         const fs::path copy = t.dirs.home() / ("사본F" + n);
         fs::copy(storage, copy, fs::copy_options::recursive);
         Json expected = opened(copy, id);
         // While the storage's file system is mounted the storage may still
         // lie on it: the copy is another folder under the id.
         expected["folderRound"] = 1;
         return Made{pick(t, copy), expected, {storage}};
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
      EXPECT_EQ(reply, made.expected);
    }
  }
}

}  // namespace
}  // namespace vellox
