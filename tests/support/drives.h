#pragma once
// File systems of a test's own, standing in for drives a user plugs in and
// takes away: a tmpfs, or an ext4 image on a loop device, mounted at a
// folder. The mounts are made in a mount namespace of the test's own process
// (ctest runs each test in a process of its own), so none of them is seen
// outside it or outlives it. Mounting needs the right to (CI runs as root);
// where it is missing, skip_reason() says why and the test skips.
#include <filesystem>
#include <string>

namespace vellox::testing {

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
