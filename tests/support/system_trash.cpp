/*
 * Sets up a home trash for the whole test program and lets tests empty and examine it. A
 * GoogleTest environment makes temporary user folders and sends a probe file to the trash; the
 * helpers then work on its "files" and "info" folders, where an item and its ".trashinfo" record
 * belong together by name. The environment must be registered before the tests run, and the
 * helpers that touch the trash work only between its SetUp and TearDown.
 */
#include "support/system_trash.h"

#include <memory>

#include <gtest/gtest.h>

#include "platform/trash.h"
#include "support/temp_dir.h"

namespace vellox::testing {

namespace {

class SystemTrashEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dirs_ = std::make_unique<ScopedUserDirs>();
    const std::filesystem::path probe = dirs_->home() / "probe.txt";
    write_bytes(probe, "probe");
    // A fatal failure in an environment's SetUp keeps GoogleTest from running the tests, so none
    // starts when the trash refuses the probe.
    ASSERT_TRUE(platform::send_to_trash(platform::outside, probe).ok());
  }
  void TearDown() override { dirs_.reset(); }
  // Static, so that the free functions reach it without the environment object, which GoogleTest
  // owns and deletes.
  static inline std::unique_ptr<ScopedUserDirs> dirs_;
};

}  // namespace

bool use_program_system_trash() {
  // The static initializer runs once, so repeated calls add a single environment; the comma
  // expression turns the registration into true.
  static const bool registered = (::testing::AddGlobalTestEnvironment(new SystemTrashEnvironment), true);
  return registered;
}

std::filesystem::path program_system_trash() { return SystemTrashEnvironment::dirs_->data() / "Trash"; }

void clear_program_system_trash() {
  for (const char* part : {"files", "info"}) {
    // Removing and making again leaves both folders present and empty, even where one was missing
    // before.
    std::filesystem::remove_all(program_system_trash() / part);
    std::filesystem::create_directories(program_system_trash() / part);
  }
}

std::string program_system_trash_faults() {
  namespace fs = std::filesystem;
  const fs::path info = program_system_trash() / "info";
  std::string faults;
  std::error_code ec;
  for (auto it = fs::directory_iterator(info, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".trashinfo")) continue;
    // A link or folder with a record's name is not read; its empty text fails the test below and
    // is reported.
    const std::string bytes = fs::is_regular_file(it->symlink_status()) ? read_bytes(it->path()) : std::string();
    // Whole means the header with Path right after it, a DeletionDate at the start of a later
    // line, and a final line end. A record cut off in the middle of its date fails on the last
    // point.
    const bool whole = bytes.starts_with("[Trash Info]\nPath=") && bytes.find("\nDeletionDate=") != std::string::npos &&
                       bytes.ends_with("\n");
    if (!whole) faults += "the record " + name + " holds \"" + bytes + "\"; ";
  }
  for (auto it = fs::directory_iterator(program_system_trash() / "files", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The item "a.txt" needs "a.txt.trashinfo"; a link of that name is enough here, as its content
    // was judged above.
    if (!fs::exists(fs::symlink_status(info / (name + ".trashinfo"))))
      faults += "the item " + name + " has no record; ";
  }
  return faults;
}

std::set<std::string> program_system_trash_non_records() {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(program_system_trash() / "info", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".trashinfo")) out.insert(name);
  }
  return out;
}

std::optional<std::string> program_system_trash_file(const std::filesystem::path& shown) {
  namespace fs = std::filesystem;
  // The line ends on both sides make the whole path match: a search for "/x/a" does not find the
  // record of "/x/ab".
  const std::string path_line = "\nPath=" + platform::trash_parts::escape_trash_path(shown.native()) + "\n";
  std::optional<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(program_system_trash() / "info", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".trashinfo") || read_bytes(it->path()).find(path_line) == std::string::npos) continue;
    // ".trashinfo" has 10 characters, so "a.txt.trashinfo" with its 15 leaves the first 5,
    // "a.txt".
    const fs::path item = program_system_trash() / "files" / name.substr(0, name.size() - 10);
    // Anything but a regular file is passed over. With several records for one path, the last one
    // listed decides, and directory order is not fixed.
    if (fs::is_regular_file(fs::symlink_status(item))) out = read_bytes(item);
  }
  return out;
}

bool is_system_trash_step(std::string_view operation) {
  for (std::string_view step :
       {"send_to_trash", "create_trash_info", "write_trash_info", "claim_trash_info", "move_into_trash"})
    if (operation == step) return true;
  return false;
}

namespace {
// Lies beside the trash in the same parent folder, so that putting it aside is a plain rename.
std::filesystem::path trash_away() { return program_system_trash().parent_path() / "Trash.away"; }
}  // namespace

HomeTrashLink::HomeTrashLink(const std::filesystem::path& target) {
  // Also makes sure the trash folder exists, without which the rename would throw.
  clear_program_system_trash();
  std::filesystem::rename(program_system_trash(), trash_away());
  std::filesystem::create_directories(target);
  std::filesystem::create_directory_symlink(target, program_system_trash());
}

HomeTrashLink::~HomeTrashLink() {
  // Removes only the link; the target and what was put there stay. It must go first, since a
  // folder cannot be renamed onto a link.
  std::filesystem::remove(program_system_trash());
  std::filesystem::rename(trash_away(), program_system_trash());
}

}  // namespace vellox::testing
