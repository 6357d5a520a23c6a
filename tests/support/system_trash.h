#pragma once
// GIO reads HOME and XDG_DATA_HOME once, on its first use, and keeps them.
// A test program that hands things to the system trash registers this
// environment: the user folders point into a folder of the program's own
// and GIO is made to read them at once, before any fixture points them
// elsewhere.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vellox::testing {

// Registers the environment (once per program); call at namespace scope:
//   [[maybe_unused]] const bool kTrash = testing::use_program_system_trash();
bool use_program_system_trash();

// The Trash folder of that environment.
std::filesystem::path program_system_trash();
// Empties its "files" and "info" folders.
void clear_program_system_trash();
// What is wrong with its records, empty when nothing is: a record
// (info/<name>.trashinfo) that is no whole trash info (empty, cut short),
// or an item of files/ without its record. (A record whose item never came
// is what any program stopped between the two leaves.)
std::string program_system_trash_faults();
// What its info folder holds besides records.
std::set<std::string> program_system_trash_non_records();
// The bytes of the file in it whose record names `shown` as its place
// (the last one, where several do); none when no record does.
std::optional<std::string> program_system_trash_file(const std::filesystem::path& shown);

// Whether a mutating call of the fault plan is one of a hand-off to the
// system trash: the hand-off as a whole (refused before anything is done),
// or one of its own steps, each of which refuses the hand-off when it fails.
bool is_system_trash_step(std::string_view operation);

// While alive, the home trash is a link to `target` (made where missing);
// the trash folder itself comes back afterwards. A link into a storage
// makes every hand-off from that storage refused for want of a trash.
class HomeTrashLink {
 public:
  explicit HomeTrashLink(const std::filesystem::path& target);
  ~HomeTrashLink();
  HomeTrashLink(const HomeTrashLink&) = delete;
  HomeTrashLink& operator=(const HomeTrashLink&) = delete;
};

}  // namespace vellox::testing
