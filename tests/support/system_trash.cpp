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
    ASSERT_TRUE(platform::send_to_trash(platform::outside, probe).ok());
  }
  void TearDown() override { dirs_.reset(); }
  static inline std::unique_ptr<ScopedUserDirs> dirs_;
};

}  // namespace

bool use_program_system_trash() {
  static const bool registered = (::testing::AddGlobalTestEnvironment(new SystemTrashEnvironment), true);
  return registered;
}

std::filesystem::path program_system_trash() { return SystemTrashEnvironment::dirs_->data() / "Trash"; }

void clear_program_system_trash() {
  for (const char* part : {"files", "info"}) {
    std::filesystem::remove_all(program_system_trash() / part);
    std::filesystem::create_directories(program_system_trash() / part);
  }
}

namespace {
std::filesystem::path trash_away() { return program_system_trash().parent_path() / "Trash.away"; }
}  // namespace

HomeTrashLink::HomeTrashLink(const std::filesystem::path& target) {
  clear_program_system_trash();
  std::filesystem::rename(program_system_trash(), trash_away());
  std::filesystem::create_directories(target);
  std::filesystem::create_directory_symlink(target, program_system_trash());
}

HomeTrashLink::~HomeTrashLink() {
  std::filesystem::remove(program_system_trash());
  std::filesystem::rename(trash_away(), program_system_trash());
}

}  // namespace vellox::testing
