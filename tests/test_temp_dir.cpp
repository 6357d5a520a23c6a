// The tests' temporary folder: a drive a test left mounted in it (it failed
// before taking the drive away) is taken away before the folder goes, and
// nothing on the drive is removed with the folder.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/own_mount.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

// The bytes of name in the folder fd, read through that handle: a drive
// taken away from its place is still reached that way.
std::string read_at(int fd, const char* name) {
  const int file = ::openat(fd, name, O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::string("cannot open: ") + std::strerror(errno);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(file, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  return out;
}

TEST(TempDir, RemovesNothingOnADriveLeftMountedInIt) {
  struct Case {
    const char* what;
    // Mounts a drive holding 메모.md at point; answers false where it may not.
    std::function<bool(const fs::path& point, const fs::path& outside)> plug_in;
  };
  const Case cases[] = {
      {"a file system in memory, mounted twice over each other",
       [](const fs::path& point, const fs::path&) {
         if (!testing::mount_in_memory(point)) return false;
         testing::write_bytes(point / "아래.md", "아래 드라이브의 메모");
         if (!testing::mount_in_memory(point)) return false;
         testing::write_bytes(point / "메모.md", "드라이브의 메모");
         return true;
       }},
      {"a folder from outside bound deep in it",
       [](const fs::path& point, const fs::path& outside) {
         testing::write_bytes(outside / "메모.md", "드라이브의 메모");
         return ::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string seen = testing::in_own_mount_namespace([&]() -> std::string {
      testing::TempDir outside;
      fs::path folder;
      int drive = -1;
      {
        testing::TempDir dir;
        folder = dir.path();
        const fs::path point = dir / "깊은 곳/드라이브";
        fs::create_directories(point);
        if (!c.plug_in(point, outside.path())) return "skip";
        // Held open, as a program still using the drive would.
        drive = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      std::string out = fs::exists(folder) ? "folder left; " : "folder removed; ";
      out += read_at(drive, "메모.md");
      ::close(drive);
      return out;
    });
    if (seen == "skip") GTEST_SKIP() << "cannot mount a file system here";
    EXPECT_EQ(seen, "folder removed; 드라이브의 메모");
  }
}

}  // namespace
}  // namespace vellox
