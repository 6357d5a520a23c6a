// Another program that may rename entries inside the storage (a sync
// client, another account on a shared folder) swaps a folder of the storage
// with a link to a folder outside it, over and over, while the commands
// that take a path work on names below that folder. Whatever the timing, no
// command reads an outside file into its answer or creates, changes,
// renames or removes anything outside, and nothing inside is lost.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

constexpr int kRounds = 200;
const std::string kSecret = "OUTSIDE-SECRET";

// Everything below folder, links not followed, with each file's bytes and
// modification time: a rewrite with the same bytes shows too.
std::map<std::string, std::string> exact_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, bytes] : testing::tree_snapshot(folder)) {
    struct stat st {};
    std::string stamp;
    if (::lstat((folder / rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      stamp = " @" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " #" +
              std::to_string(st.st_ino);
    out[rel] = bytes + stamp;
  }
  return out;
}

// Exchanges the folder "d" of the storage with the link "d-swap" (to the
// outside folder) until stopped, and leaves "d" the folder again. While
// paused, "d" is the folder.
class Swapper {
 public:
  explicit Swapper(const fs::path& root) : a_(root / "d"), b_(root / "d-swap") {
    thread_ = std::thread([this] {
      // Each state holds for a random moment up to about a third of a
      // millisecond, so that most commands see a change under them.
      std::minstd_rand random(12345);
      while (!stop_.load()) {
        {
          std::lock_guard lock(mutex_);
          if (!paused_) exchange();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 300);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    });
    while (swaps_.load() == 0) std::this_thread::yield();
  }
  ~Swapper() { stop(); }
  void pause() {
    std::lock_guard lock(mutex_);
    paused_ = true;
    if (fs::is_symlink(a_)) exchange();
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    pause();
  }
  long swaps() const { return swaps_.load(); }

 private:
  void exchange() {
    if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
  }

  fs::path a_, b_;
  std::mutex mutex_;
  bool paused_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

struct Command {
  const char* name;
  // What round i needs below "d" (planted through the folder's descriptor,
  // wherever the folder is named at that moment) and the arguments.
  std::function<void(int dir, int i)> plant;
  std::function<Json(int i)> args;
};

void plant_file(int dir, const std::string& name, const std::string& bytes) {
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string keep(const std::string& command, int i) { return "KEEP-" + command + "-" + std::to_string(i); }

Json keeping_lines(const std::string& command, int i) { return Json::array({"# 메모", keep(command, i), "새 줄"}); }

// A memo named m<i>.md holding the command's keep mark for round i.
std::function<void(int, int)> plants_memo(const std::string& command) {
  return [command](int dir, int i) {
    plant_file(dir, "m" + std::to_string(i) + ".md", testing::memo_bytes({"# 메모", keep(command, i)}));
  };
}

Json memo_path(int i) { return "d/m" + std::to_string(i) + ".md"; }

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"read_memo_content", plants_memo("read_memo_content"), [](int i) { return Json{{"path", memo_path(i)}}; }},
      {"print_memo_body", plants_memo("print_memo_body"), [](int i) { return Json{{"path", memo_path(i)}}; }},
      {"memo_info", plants_memo("memo_info"), [](int i) { return Json{{"path", memo_path(i)}}; }},
      {"save_memo_content", plants_memo("save_memo_content"),
       [](int i) {
         return Json{{"path", memo_path(i)}, {"lines", keeping_lines("save_memo_content", i)}, {"version", nullptr}};
       }},
      {"set_memo_created", plants_memo("set_memo_created"),
       [](int i) { return Json{{"path", memo_path(i)}, {"created", "2020-02-03"}}; }},
      {"save_conflict_copy", plants_memo("save_conflict_copy"),
       [](int i) { return Json{{"path", memo_path(i)}, {"lines", keeping_lines("save_conflict_copy", i)}}; }},
      {"rename_memo", plants_memo("rename_memo"),
       [](int i) { return Json{{"path", memo_path(i)}, {"newName", "n" + std::to_string(i)}}; }},
      {"move_memo", plants_memo("move_memo"), [](int i) { return Json{{"path", memo_path(i)}, {"folder", "e"}}; }},
      {"move_to_trash", plants_memo("move_to_trash"), [](int i) { return Json{{"path", memo_path(i)}}; }},
      {"recreate_memo", [](int, int) {},
       [](int i) { return Json{{"path", memo_path(i)}, {"lines", keeping_lines("recreate_memo", i)}}; }},
      {"create_memo", [](int, int) {}, [](int i) { return Json{{"folder", "d"}, {"lines", keeping_lines("create_memo", i)}}; }},
      {"create_folder", [](int, int) {},
       [](int i) { return Json{{"parent", "d"}, {"name", "new" + std::to_string(i)}}; }},
      {"rename_folder", [](int dir, int i) { ASSERT_EQ(::mkdirat(dir, ("f" + std::to_string(i)).c_str(), 0755), 0); },
       [](int i) { return Json{{"path", "d/f" + std::to_string(i)}, {"newName", "g" + std::to_string(i)}}; }},
  };
  return table;
}

// Whether the command leaves its round's keep mark in the storage: the
// reading ones and those that make new entries need not.
bool keeps_mark(const std::string& command) {
  return command != "create_folder" && command != "rename_folder" && command != "recreate_memo" &&
         command != "create_memo";
}

void PrintTo(const Command& command, std::ostream* out) { *out << command.name; }

class StorageRaces : public testing::StorageTest, public ::testing::WithParamInterface<Command> {};

TEST_P(StorageRaces, NothingOutsideIsTouchedAndNothingInsideLost) {
  const Command& command = GetParam();
  const fs::path outside = place("outside");
  // The outside folder holds every name the rounds use, as files and
  // folders, so that a command that escapes finds something to act on.
  for (int i = 0; i < kRounds; ++i) {
    std::ofstream(outside / ("m" + std::to_string(i) + ".md")) << "# " << kSecret << "\r\n" << kSecret << "\r\n";
    fs::create_directory(outside / ("f" + std::to_string(i)));
  }
  mkdirs({"d", "e"});
  fs::create_directory_symlink(outside, root / "d-swap");
  const auto outside_before = exact_snapshot(outside);

  const int dir = ::open((root / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  long swaps = 0;
  {
    Swapper swapper(root);
    for (int i = 0; i < kRounds; ++i) {
      // Every tenth round runs with the folder left in place: the command
      // itself works here.
      const bool quiet = i % 10 == 0;
      if (quiet) swapper.pause();
      command.plant(dir, i);
      CommandReply reply = call(command.name, command.args(i));
      if (quiet) {
        swapper.resume();
        EXPECT_TRUE(reply.ok) << command.name << " round " << i << ": " << reply.value.dump();
      }
      ASSERT_EQ(reply.value.dump().find(kSecret), std::string::npos)
          << command.name << " round " << i << " answered an outside file: " << reply.value.dump();
    }
    swapper.stop();
    swaps = swapper.swaps();
  }
  ::close(dir);
  EXPECT_GT(swaps, 0);

  EXPECT_EQ(exact_snapshot(outside), outside_before) << command.name << " touched the folder outside the storage";
  if (!keeps_mark(command.name)) return;
  std::string inside;
  for (const auto& [rel, bytes] : testing::tree_snapshot(root)) inside += bytes + "\n";
  for (int i = 0; i < kRounds; ++i)
    EXPECT_NE(inside.find(keep(command.name, i)), std::string::npos) << command.name << " lost round " << i;
}

INSTANTIATE_TEST_SUITE_P(PathCommands, StorageRaces, ::testing::ValuesIn(commands()),
                         [](const auto& info) { return std::string(info.param.name); });

// The storage's root folder deleted while a command runs, and at once
// another folder, or a link to a folder outside, put at its path (each with
// the names the command works on): the rest of the command resolves nothing
// through that path. It fails, with nothing there touched; once a real
// storage lies at the path again, the next command works on it.
class DeletedRoot : public testing::StorageTest, public ::testing::WithParamInterface<Command> {};

TEST_P(DeletedRoot, LaterCallsFailUntilTheStorageIsResolvedAgain) {
  const Command& command = GetParam();
  const std::string marker = testing::read_bytes(root / ".vellox-storage");
  const fs::path outside = place("outside");
  // Another program's folder, holding every name the command uses.
  auto fill = [](const fs::path& folder) {
    fs::create_directories(folder / "d/f0");
    fs::create_directories(folder / "e");
    std::ofstream(folder / "d/m0.md") << "# " << kSecret << "\r\n" << kSecret << "\r\n";
  };
  // The storage as the command finds it: its folders and the round's entry.
  auto make_storage = [&] {
    fs::create_directories(root);
    testing::write_bytes(root / ".vellox-storage", marker);
    mkdirs({"d", "e"});
    const int dir = ::open((root / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    command.plant(dir, 0);
    ::close(dir);
  };
  fill(outside);
  const auto outside_before = exact_snapshot(outside);
  enum class Put { Folder, LinkOut };
  for (Put put : {Put::Folder, Put::LinkOut}) {
    SCOPED_TRACE(put == Put::Folder ? "a folder made anew" : "a link to a folder outside");
    make_storage();
    ASSERT_TRUE(call("load_tree", Json::object()).ok);
    std::map<std::string, std::string> anew_before;
    bool swapped = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t, std::string_view) {
      if (swapped) return 0;
      swapped = true;
      fs::remove_all(root);
      if (put == Put::Folder) {
        fill(root);
        anew_before = exact_snapshot(root);
      } else {
        fs::create_directory_symlink(outside, root);
      }
      return 0;
    };
    platform::set_fault_plan(plan);
    CommandReply reply = call(command.name, command.args(0));
    platform::clear_fault_plan();
    ASSERT_TRUE(swapped) << command.name << " changed nothing on disk";
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    const std::string code = reply.value.value("code", "");
    EXPECT_TRUE(code == "STORAGE_MISSING" || code == "NOT_FOUND") << reply.value.dump();
    EXPECT_FALSE(reply.value.value("message", "").empty()) << reply.value.dump();
    EXPECT_EQ(exact_snapshot(outside), outside_before) << command.name << " touched the folder outside";
    if (put == Put::Folder) EXPECT_EQ(exact_snapshot(root), anew_before) << command.name << " touched the new folder";

    // A real storage at the path again: the next command connects it afresh.
    fs::remove_all(root);
    make_storage();
    CommandReply again = call(command.name, command.args(0));
    EXPECT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(exact_snapshot(outside), outside_before);
    fs::remove_all(root);
  }
}

// The commands that change the storage: a deletion can come between their
// steps.
std::vector<Command> changing_commands() {
  std::vector<Command> out;
  for (const Command& c : commands())
    if (std::string_view(c.name) != "read_memo_content" && std::string_view(c.name) != "print_memo_body" &&
        std::string_view(c.name) != "memo_info")
      out.push_back(c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(PathCommands, DeletedRoot, ::testing::ValuesIn(changing_commands()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellox
