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
#include <vector>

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
  // Takes away what is still mounted through a process of its own (a FUSE
  // file system's daemon would keep the namespace alive) and lets go of the
  // loop devices it attached.
  ~Drives();
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  // Empty when drives can be mounted here.
  const std::string& skip_reason() const { return skip_reason_; }

  // The file systems a drive may hold. exFAT goes through FUSE
  // (mount.exfat-fuse), as on systems without the kernel's driver: it keeps
  // neither a birth time nor a generation, and makes its inode numbers up at
  // every mount.
  enum class Kind { Ext4, Btrfs, ExFat };

  // Each answers an empty text, or what failed; a text that starts with
  // "skip: " names a tool this machine lacks.
  std::string mount_tmpfs(const std::filesystem::path& point);
  // A fresh image file of that kind (made at the first call) on a loop
  // device.
  std::string mount_image(const std::filesystem::path& image, const std::filesystem::path& point,
                          Kind kind = Kind::Ext4);
  // The image on a loop device: the given one ("/dev/loopN", a slot a
  // drive was in before), or the first free one; device says which.
  std::string attach(const std::filesystem::path& image, Kind kind, std::string& device);
  std::string mount_device(const std::string& device, const std::filesystem::path& point, Kind kind);
  // Lets go of a loop device attach() took, once nothing is mounted from it.
  void detach(const std::string& device);
  // An overlay of upper (with its work folder beside it) on lower.
  std::string mount_overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                            const std::filesystem::path& point);
  // umount(8) as the desktop's eject runs it: its exit status (0: done; 32:
  // the target is busy).
  int unmount(const std::filesystem::path& point);

 private:
  std::string make_image(const std::filesystem::path& image, Kind kind);
  std::string skip_reason_;
  std::vector<std::filesystem::path> fuse_points_;
  std::vector<std::string> attached_;
};

}  // namespace vellox::testing
