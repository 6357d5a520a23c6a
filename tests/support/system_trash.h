#pragma once
// GIO reads HOME and XDG_DATA_HOME once, on its first use, and keeps them.
// A test program that hands things to the system trash registers this
// environment: the user folders point into a folder of the program's own
// and GIO is made to read them at once, before any fixture points them
// elsewhere.
#include <filesystem>

namespace vellox::testing {

// Registers the environment (once per program); call at namespace scope:
//   [[maybe_unused]] const bool kTrash = testing::use_program_system_trash();
bool use_program_system_trash();

// The Trash folder of that environment.
std::filesystem::path program_system_trash();
// Empties its "files" and "info" folders.
void clear_program_system_trash();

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
