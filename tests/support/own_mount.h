#pragma once
// File systems of a test's own: a tmpfs (a file system held in memory), or
// an ext4 image on a loop device, mounted in a mount namespace of the
// test's own, either in a child process or in the test's process itself
// (ctest runs each test in a process of its own), so that none of them is
// seen outside or outlives it. Mounting needs the right to (CI runs as
// root); where it is missing the test skips.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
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
  // take_away_all().
  ~Drives();
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  // Empty when drives can be mounted here.
  const std::string& skip_reason() const { return skip_reason_; }

  // The file systems a drive may hold. exFAT goes through FUSE
  // (mount.exfat-fuse), as on systems without the kernel's driver: it keeps
  // neither a birth time nor a generation, and makes its inode numbers up at
  // every mount. FAT is the kernel's vfat, which not every kernel has (the
  // mount then answers "skip: ..."). xfs is mounted with nouuid, as a byte
  // copy beside its drive must be (xfs refuses a second file system of the
  // same UUID).
  enum class Kind { Ext4, Btrfs, ExFat, Xfs, Fat };

  // Each answers an empty text, or what failed; a text that starts with
  // "skip: " names a tool this machine lacks.
  //
  // Loop devices are the system's: another program (snapd, a container
  // runtime, a second test run) may take a slot the moment it is free, so a
  // test never counts on getting a freed one back. It takes whichever device
  // is free, another one on purpose where it means another device
  // (attach_on_another_device), and keeps a slot of its own where it means
  // the very same device (put_in_slot).
  std::string mount_tmpfs(const std::filesystem::path& point);
  // A fresh image file of that kind (made at the first call) on whichever
  // loop device is free, mounted at point. Mounted at a second place while
  // it is still mounted, it is the same drive through the same device;
  // unmounted everywhere (unmount()), it lets go of the device, so mounted
  // again it may come back on another one, as a drive plugged in again may.
  std::string mount_image(const std::filesystem::path& image, const std::filesystem::path& point,
                          Kind kind = Kind::Ext4);
  // The same drive plugged in again under another device number: the image
  // (mounted nowhere now) mounted at point through a loop device other than
  // the one it was last mounted through; on btrfs, whose folders show a
  // number the kernel hands out at the mount, that number is kept taken
  // meanwhile too. Fails unless the folder at point shows another device
  // number than at the image's last mount. With than, the device and number
  // avoided are those of that image's last mount (a copy plugged in where
  // its drive was, as another device).
  std::string mount_image_on_another_device(const std::filesystem::path& image, const std::filesystem::path& point,
                                            Kind kind = Kind::Ext4, const std::filesystem::path& than = {});
  // The image on whichever loop device is free (another program may take
  // the one the kernel named before the image is in it: then the next);
  // device says which. device must be empty.
  std::string attach(const std::filesystem::path& image, Kind kind, std::string& device);
  // The same, on a device other than avoid (one a drive was in before, free
  // again or another program's now): should the kernel give avoid, the image
  // is attached again while avoid is still held, and avoid let go of.
  std::string attach_on_another_device(const std::filesystem::path& image, Kind kind, const std::string& avoid,
                                       std::string& device);
  // A byte copy of a drive (dd, a disk tool's "restore image", a virtual
  // machine's disk copied): the image's bytes into another image, which
  // then holds the same file system, its id and every folder's handle
  // included. The image must be mounted nowhere.
  std::string copy_drive(const std::filesystem::path& image, const std::filesystem::path& copy);
  // A slot that keeps its device number while one drive is taken out of it
  // and another put in, as a card reader's: a loop device held for the
  // test's whole run on a file of its own (image's name with ".slot"), which
  // takes the bytes of each drive put in and hands them back to the drive's
  // image when it is taken out. With slot empty, a new slot, named in slot;
  // else the drive goes into that slot, which must be empty.
  std::string put_in_slot(const std::filesystem::path& image, Kind kind, std::string& slot);
  // The drive in the slot (mounted nowhere now) taken out: its bytes back in
  // its image. The slot stays, empty.
  std::string take_out_of_slot(const std::string& slot);
  std::string mount_device(const std::string& device, const std::filesystem::path& point, Kind kind);
  // The drive mounted at point from a device held here (a slot, or one
  // attach() took) unmounted as eject does and mounted there again from the
  // same device, once nothing has it mounted any more: a FUSE file system
  // then starts afresh in a daemon of its own.
  std::string mount_again(const std::filesystem::path& point, Kind kind);
  // Lets go of a loop device attach() took, once nothing is mounted from it
  // (a slot too: then put_in_slot makes a new one). A device this object
  // did not attach, or no longer holds, is left alone: it may be another
  // program's.
  void detach(const std::string& device);
  // The loop device ("/dev/loopN") through which point was mounted by
  // mount_image or mount_device; empty for any other point.
  std::string loop_device_at(const std::filesystem::path& point) const;
  // The device number the folder at path shows (stat's st_dev); 0 where
  // there is none.
  static dev_t device_number(const std::filesystem::path& path);
  // An overlay of upper (with its work folder beside it) on lower.
  std::string mount_overlay(const std::filesystem::path& lower, const std::filesystem::path& upper,
                            const std::filesystem::path& point);
  // umount(8) as the desktop's eject runs it: its exit status (0: done; 32:
  // the target is busy).
  int unmount(const std::filesystem::path& point);
  // Takes away everything still mounted here (a FUSE file system's daemon
  // would keep the namespace alive; the rest lazily, whatever still holds
  // it open) and lets go of the loop devices attached: before the folder
  // that holds the mount points is removed.
  void take_away_all();

 private:
  struct Attached {
    std::string device;
    std::filesystem::path file;  // what the device reads: the image, or a slot's own file
    struct stat backing {};      // its device and inode: the device holds it still while they are its
    std::filesystem::path image;  // the drive in the device; empty for an empty slot
    bool by_mount = false;        // attached by mount_image: the kernel lets go of it at the unmount
    bool slot = false;
  };
  // What was last mounted from an image: through which device, showing
  // which device number at its top folder.
  struct LastMount {
    std::string device;
    dev_t number = 0;
  };
  std::string make_image(const std::filesystem::path& image, Kind kind);
  Attached* ours(const std::string& device);
  std::string mount_attached(const std::filesystem::path& image, const std::filesystem::path& point, Kind kind,
                             const std::string& avoid);
  // Keeps the anonymous device number number taken (if it is free), by
  // tmpfs mounts of its own that hold every free number up to it; they go at
  // let_go_of_numbers().
  void hold_number(dev_t number);
  void let_go_of_numbers();
  std::string skip_reason_;
  std::vector<std::filesystem::path> points_;  // every mount made here, in order
  std::vector<std::filesystem::path> fuse_points_;
  std::vector<Attached> attached_;
  std::vector<std::pair<std::filesystem::path, std::string>> mounts_;  // point, loop device
  std::map<std::filesystem::path, LastMount> last_mount_;
  std::filesystem::path scratch_;  // the mount points of held numbers
  std::vector<std::filesystem::path> holders_;
};

}  // namespace vellox::testing
