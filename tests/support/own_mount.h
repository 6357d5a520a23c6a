#pragma once
// File systems of a test's own: a tmpfs (a file system held in memory), or
// an ext4 image on a loop device, mounted in a mount namespace of the
// test's own, either in a child process or in the test's process itself
// (ctest runs each test in a process of its own), so that none of them is
// seen outside or outlives it. Mounting needs the right to (CI runs as
// root); where it is missing the test skips.
#include <filesystem>
#include <functional>
#include <string>

namespace vellox::testing {

// Runs body in a child process that has a mount namespace of its own, and
// answers what body answered: "skip" when the child may not have one. The
// child has only the calling thread: call it from a plain TEST, and let the
// body call the work itself rather than through commands, whose pools may
// have threads only in the parent (started by an earlier test of the
// program). Whatever the body starts sees the child's mounts. A child that
// does not end normally adds " [child failed]".
std::string in_own_mount_namespace(const std::function<std::string()>& body);

// In such a child: mounts a small tmpfs at point (an existing folder).
// False where this process may not mount; the body then answers "skip".
bool mount_in_memory(const std::filesystem::path& point);
// Takes it away again (lazily, whatever still holds it open), before the
// folder that holds the mount point is removed.
void unmount(const std::filesystem::path& point);

// Drives a user plugs in and takes away, for a test whose app runs in the
// test's own process: the mount namespace is entered when it is made, which
// must be before the app starts any thread (a thread started before would
// not see the mounts).
class Drives {
 public:
  Drives();
  // Empty when drives can be mounted here.
  const std::string& skip_reason() const { return skip_reason_; }

  // Each answers an empty text, or what failed.
  std::string mount_tmpfs(const std::filesystem::path& point);
  // A fresh ext4 image file (made at the first call) on a loop device.
  std::string mount_image(const std::filesystem::path& image, const std::filesystem::path& point);
  // umount(8) as the desktop's eject runs it: its exit status (0: done; 32:
  // the target is busy).
  int unmount(const std::filesystem::path& point);

 private:
  std::string skip_reason_;
};

}  // namespace vellox::testing
