/*
 * Runs a storage move in a child process that exits at a chosen file copy, and lists the move
 * records in the data folder, so a test can look at what an interrupted move leaves.
 */
#include "support/killed_move.h"

#include <unistd.h>

#include <atomic>

#include "backup/relocate.h"
#include "storage/connected.h"

namespace vellox::testing {

namespace fs = std::filesystem;

std::set<std::string> move_records(const fs::path& app_data) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(app_data)) {
    const std::string name = e.path().filename();
    if (name.starts_with("move-in-progress") && name.ends_with(".json")) out.insert(name);
  }
  return out;
}

ChildRun kill_move(const fs::path& app_data, const fs::path& target, bool into_folder, int at_copy) {
  std::atomic<int> copies{0};
  platform::FaultPlan plan;
  plan.before_call = [&](std::uint64_t, std::string_view operation) {
    // Counts from 1 and exits before the copy itself runs, with no destructors or exit handlers.
    // If the move makes fewer copies, it runs on and the child reports ok or failed.
    if (operation == "copy_file_new" && ++copies == at_copy) _exit(kCrashExitCode);
    return 0;
  };
  return run_in_child(plan, [&] {
    auto connected = storage::connected_storage_root(app_data);
    if (!connected) return std::string("no storage");
    auto moved = into_folder ? backup::relocate_storage_into_folder(app_data, *connected, target / "Vellox", nullptr)
                             : backup::relocate_storage(app_data, *connected, target, nullptr);
    return std::string(moved.ok() ? "ok" : "failed");
  });
}

}  // namespace vellox::testing
