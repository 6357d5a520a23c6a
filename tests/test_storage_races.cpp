// Another program that may rename entries inside the storage (a sync
// client, another account on a shared folder) swaps a folder of the storage
// with a link to a folder outside it, over and over, while the commands
// that take a path work on names below that folder and those that work on
// the whole storage (the trash, the images, the deep folders) pass through
// it. Whatever the timing, no command reads an outside file into its answer
// or creates, changes, renames or removes anything outside, hands anything
// outside to the system trash, and nothing inside is lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "images/import_sources.h"
#include "platform/fs.h"
#include "storage/state_file.h"
#include "support/image_samples.h"
#include "support/path_swapper.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

constexpr int kRounds = 200;
// On a busy machine the swapping thread may get no turn while the quick
// commands run: the rounds go on, up to this many, until a swap has fallen
// inside a command.
constexpr int kMostRounds = 1000;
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

struct Command {
  const char* name;
  // What round i needs below "d" (planted through the folder's descriptor,
  // wherever the folder is named at that moment) and the arguments.
  std::function<void(int dir, int i)> plant;
  std::function<Payload(int i)> args;
  // What round i needs elsewhere in the storage or the app (a bundle in the
  // trash, an image picked in the dialog), made before the round starts.
  std::function<void(testing::StorageFixture&, int i)> prepare = nullptr;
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

// A memo below dir at folders/name ("a/b" made one by one where missing),
// through descriptors only.
void plant_memo_in(int dir, const std::string& folders, const std::string& name, const std::string& bytes) {
  int at = dir;
  std::vector<int> opened;
  std::size_t start = 0;
  while (start < folders.size()) {
    const std::size_t slash = std::min(folders.find('/', start), folders.size());
    const std::string part = folders.substr(start, slash - start);
    ASSERT_TRUE(::mkdirat(at, part.c_str(), 0755) == 0 || errno == EEXIST) << part;
    const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(next, 0) << part;
    opened.push_back(next);
    at = next;
    start = slash + 1;
  }
  plant_file(at, name, bytes);
  for (int fd : opened) ::close(fd);
}

std::string round_name(const std::string& prefix, int i) { return prefix + std::to_string(i); }

// A memo bundle of the storage's trash holding the file memo, deleted from
// original on deleted_at; emptied: as it comes back from the system trash,
// to be returned there.
void put_bundle(testing::StorageFixture& f, const std::string& bundle, const std::string& memo,
                const std::string& memo_text, const std::string& original, const std::string& deleted_at,
                bool emptied) {
  f.put(".trash/" + bundle + "/" + memo, memo_text);
  const Json record{{"type", "memo"}, {"originalPath", original}, {"deletedAt", deleted_at}, {"emptied", emptied}};
  f.put(".trash/" + bundle + "/restore.json", record.dump(2));
}

// A memo m<i>.md below "d" with the keep mark that links the image of round
// i, which another memo (a bundle's) links too: whether the image is still
// used is decided by reading "d".
std::function<void(int, int)> plants_memo_linking_image(const std::string& command) {
  return [command](int dir, int i) {
    plant_file(dir, round_name("m", i) + ".md",
               testing::memo_bytes({"# 메모", keep(command, i), "![](../.assets/" + round_name("i", i) + ".png)"}));
  };
}

// The bundle of round i (and its image) for emptying the trash.
std::function<void(testing::StorageFixture&, int)> prepares_bundle(const std::string& deleted_at) {
  return [deleted_at](testing::StorageFixture& f, int i) {
    f.put(".assets/" + round_name("i", i) + ".png", testing::png_bytes(testing::gradient(2, 2)));
    put_bundle(f, "20240501-090507_" + round_name("b", i), round_name("b", i) + ".md",
               testing::memo_bytes({"# 버린 메모", "![](.assets/" + round_name("i", i) + ".png)"}),
               round_name("b", i) + ".md", deleted_at, false);
  };
}

// Where the rounds' picked images lie: in the home folder, beside the
// storage.
fs::path picked_folder() { return fs::path(std::getenv("HOME")) / "pictures"; }

Bytes image_body(const std::string& folder, const std::string& image) {
  std::string all = folder + '\0' + image;
  return Bytes(all.begin(), all.end());
}

// The commands that work on the whole storage, or on the folder "d" as a
// whole: their rounds plant below "d" what makes them read, write or move
// there.
const std::vector<Command>& storage_wide_commands() {
  static const std::vector<Command> table = {
      {"move_folder",
       [](int dir, int i) {
         plant_memo_in(dir, round_name("f", i), "m.md", testing::memo_bytes({"# 메모", keep("move_folder", i)}));
       },
       [](int i) { return Json{{"path", "d/" + round_name("f", i)}, {"target", "e"}}; }},
      // A folder at the fourth level comes up a level.
      {"flatten_deep_folders",
       [](int dir, int i) {
         plant_memo_in(dir, round_name("f", i) + "/g/h", "m.md",
                       testing::memo_bytes({"# 메모", keep("flatten_deep_folders", i)}));
       },
       [](int) { return Json::object(); }},
      {"empty_trash", plants_memo_linking_image("empty_trash"), [](int) { return Json::object(); },
       prepares_bundle("2024-05-01T09:05:07+09:00")},
      {"empty_expired_trash", plants_memo_linking_image("empty_expired_trash"), [](int) { return Json::object(); },
       prepares_bundle("2020-05-01T09:05:07+09:00")},
      // An image used by a memo below "d": it is not cleaned up. The
      // clean-up runs once a day; every round is another day's.
      {"daily_image_cleanup", plants_memo_linking_image("daily_image_cleanup"), [](int) { return Json::object(); },
       [](testing::StorageFixture& f, int i) {
         f.put(".assets/" + round_name("i", i) + ".png", testing::png_bytes(testing::gradient(2, 2)));
         auto reset = storage::update_storage_state(f.app_data(), f.config().recent_storages.at(0).id,
                                                    [](storage::StorageState& s) {
                                                      s.last_image_cleanup.reset();
                                                      return true;
                                                    });
         ASSERT_TRUE(reset.ok());
       }},
      // A memo that comes back from the system trash into "d".
      {"process_returned_bundles", [](int, int) {}, [](int) { return Json::object(); },
       [](testing::StorageFixture& f, int i) {
         put_bundle(f, "Vellox_" + round_name("r", i) + "_20240603", round_name("r", i) + ".md",
                    testing::memo_bytes({"# 메모", keep("process_returned_bundles", i)}),
                    "d/" + round_name("r", i) + ".md", "2024-05-01T09:05:07+09:00", true);
       }},
      // Images stored for a memo in "d": the link is made from there.
      {"import_image_data", [](int, int) {},
       [](int i) { return image_body("d", testing::png_bytes(testing::gradient(2 + i % 7, 2))); }},
      {"import_image", [](int, int) {},
       [](int i) {
         return Json{{"folder", "d"}, {"source", (picked_folder() / (round_name("p", i) + ".png")).string()}};
       },
       [](testing::StorageFixture& f, int i) {
         const fs::path source = picked_folder() / (round_name("p", i) + ".png");
         fs::create_directories(source.parent_path());
         testing::write_bytes(source, testing::png_bytes(testing::gradient(3, 2 + i % 5)));
         auto sources = f.context->state().try_get<images::ImportSources>();
         ASSERT_TRUE(sources);
         std::lock_guard lock(sources->mutex);
         sources->paths.insert(source);
       }},
  };
  return table;
}

// Whether the command leaves its round's keep mark in the storage: the
// reading ones and those that make new entries need not.
bool keeps_mark(const std::string& command) {
  return command != "create_folder" && command != "rename_folder" && command != "recreate_memo" &&
         command != "create_memo" && command != "import_image_data" && command != "import_image";
}

void PrintTo(const Command& command, std::ostream* out) { *out << command.name; }

class StorageRaces : public testing::StorageTest, public ::testing::WithParamInterface<Command> {};

TEST_P(StorageRaces, NothingOutsideIsTouchedAndNothingInsideLost) {
  const Command& command = GetParam();
  testing::clear_program_system_trash();
  const fs::path outside = place("outside");
  // The outside folder holds every name the rounds use, as files and
  // folders, so that a command that escapes finds something to act on.
  for (int i = 0; i < kMostRounds; ++i) {
    for (const char* prefix : {"m", "r"})
      std::ofstream(outside / (round_name(prefix, i) + ".md")) << "# " << kSecret << "\r\n" << kSecret << "\r\n";
    fs::create_directory(outside / round_name("f", i));
  }
  mkdirs({"d", "e"});
  fs::create_directory_symlink(outside, root / "d-swap");
  const auto outside_before = exact_snapshot(outside);

  const int dir = ::open((root / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The swaps that fell between a command's start and its answer: the
  // rounds must have raced at all.
  long swaps_during_commands = 0;
  int rounds = 0;
  {
    testing::PathSwapper swapper(root / "d", root / "d-swap");
    for (; rounds < kMostRounds && (rounds < kRounds || swaps_during_commands == 0); ++rounds) {
      const int i = rounds;
      // Every tenth round runs with the folder left in place: the command
      // itself works here.
      const bool quiet = i % 10 == 0;
      if (quiet) swapper.pause();
      if (command.prepare) command.prepare(*this, i);
      command.plant(dir, i);
      const long swaps_before = swapper.swaps();
      CommandReply reply = call_with(command.name, command.args(i));
      swaps_during_commands += swapper.swaps() - swaps_before;
      if (quiet) {
        swapper.resume();
        EXPECT_TRUE(reply.ok) << command.name << " round " << i << ": " << reply.value.dump();
      }
      ASSERT_EQ(reply.value.dump().find(kSecret), std::string::npos)
          << command.name << " round " << i << " answered an outside file: " << reply.value.dump();
    }
    swapper.stop();
  }
  ::close(dir);
  EXPECT_GT(swaps_during_commands, 0) << "the folder never changed while a command ran";

  EXPECT_EQ(exact_snapshot(outside), outside_before) << command.name << " touched the folder outside the storage";
  for (const auto& [rel, bytes] : testing::tree_snapshot(testing::program_system_trash()))
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << command.name << " sent an outside file to the system trash: "
                                                      << rel;
  if (!keeps_mark(command.name)) return;
  std::string inside;
  for (const auto& [rel, bytes] : testing::tree_snapshot(root)) inside += bytes + "\n";
  for (int i = 0; i < rounds; ++i)
    EXPECT_NE(inside.find(keep(command.name, i)), std::string::npos) << command.name << " lost round " << i;
}

INSTANTIATE_TEST_SUITE_P(PathCommands, StorageRaces, ::testing::ValuesIn(commands()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(StorageWideCommands, StorageRaces, ::testing::ValuesIn(storage_wide_commands()),
                         [](const auto& info) { return std::string(info.param.name); });

// The storage's root folder deleted while a command runs, and at once
// another folder, or a link to a folder outside, put at its path (each with
// the names the command works on): the rest of the command resolves nothing
// through that path. It fails, with nothing there touched. A storage made
// anew at the path, even with a copy of the marker, is not the folder the
// app opened: the commands answer that the storage is missing until it is
// opened again.
class DeletedRoot : public testing::StorageTest, public ::testing::WithParamInterface<Command> {};

TEST_P(DeletedRoot, LaterCallsFailUntilTheStorageIsOpenedAgain) {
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
    // Opened as the page's storage-lost flow leads the user to (a no-op in
    // the first round, where it is the fixture's storage).
    ASSERT_TRUE(connect().ok);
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
    CommandReply reply = call_with(command.name, command.args(0));
    platform::clear_fault_plan();
    ASSERT_TRUE(swapped) << command.name << " changed nothing on disk";
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    const std::string code = reply.value.value("code", "");
    EXPECT_TRUE(code == "STORAGE_MISSING" || code == "NOT_FOUND") << reply.value.dump();
    EXPECT_FALSE(reply.value.value("message", "").empty()) << reply.value.dump();
    EXPECT_EQ(exact_snapshot(outside), outside_before) << command.name << " touched the folder outside";
    if (put == Put::Folder) EXPECT_EQ(exact_snapshot(root), anew_before) << command.name << " touched the new folder";

    // A storage made anew at the path with a copy of the marker: not the
    // folder the app opened, so the next command finds its storage missing
    // and leaves the new folder alone; opened again, it is the storage.
    fs::remove_all(root);
    make_storage();
    const auto made_anew = exact_snapshot(root);
    CommandReply missing = call_with(command.name, command.args(0));
    EXPECT_FALSE(missing.ok) << missing.value.dump();
    EXPECT_EQ(missing.value.is_object() ? missing.value.value("code", "") : "", "STORAGE_MISSING")
        << missing.value.dump();
    EXPECT_EQ(exact_snapshot(root), made_anew) << command.name << " touched a folder it did not open";
    ASSERT_TRUE(connect().ok);
    CommandReply again = call_with(command.name, command.args(0));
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
