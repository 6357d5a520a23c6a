#pragma once
// The mount table (/proc/self/mountinfo): which file systems are mounted
// where, and whether the one that held a folder still is.
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root_folder.h"

namespace vellox::platform {

// One line of /proc/self/mountinfo.
struct Mount {
  std::uint64_t id = 0;  // the mount's id (statx's stx_mnt_id): given out again once it is gone
  dev_t device = 0;      // the file system's device number: anonymous ones are given out again too
  std::string point;     // where it is mounted, unescaped
  std::string type;      // the file system type
  std::string source;    // what it was mounted from ("/dev/sdb1", "tmpfs"), unescaped
  std::string root;      // the folder of the file system shown at point ("/" for its top), unescaped
};

// The whole table as the kernel shows it to this process; empty when it
// cannot be read.
std::string read_mount_table();

// The lines that read whole; others are skipped.
std::vector<Mount> parse_mount_table(std::string_view text);

// The file system's own id, the same at every mount of it and another for
// every other file system: its UUID where the kernel gives it
// (FS_IOC_GETFSUUID: ext4, a tmpfs, which draws one at each mount, an
// overlay), on xfs the file system's UUID from its own call, on btrfs the
// UUID written on the drive (the subvolume is the folder's handle's part),
// on ext4 under an older kernel (Linux 6.1) the id statfs makes of the
// UUID. Empty where the file system has none (a tmpfs or an overlay under
// 6.1): there statfs's id is made of the device number (vfat, exFAT, xfs)
// or is 0 (FUSE), and tells nothing the device does not. A byte copy of a
// drive shows the drive's id: it tells which file system only while no
// other mounted one shows it (id_shown_by_another_file_system).
std::string file_system_id(int fd);
// The same, where the folder's statfs was already taken.
std::string file_system_id(int fd, const struct statfs& st);

// The file system of an open folder.
FileSystemOf file_system_of(int folder_fd);

// Whether that file system is mounted still, at any place (the mount the
// folder was reached through, or another: btrfs and bind mounts show one
// file system at several places, and a drive plugged in again comes back
// under another device and source). Where the file system has an id of its
// own, a mount of the same type counts when its id is that one (or, when
// its id cannot be read, when its device and source are the file system's);
// where it has none, a mount of the same device, type and source counts,
// unless it shows the same folder of the file system at its place as the
// file system's mount did, and that folder is another one (FileSystemOf's
// top): another file system given the device number of one that went.
// An unknown file system, a table that cannot be read and a mount of the
// type that is not heard in time answer yes: the answer that takes nothing
// for gone.
bool file_system_mounted(const FileSystemOf& file_system);

// Whether a file system mounted now, other than the one the open folder
// lies on, shows id (a byte copy of the drive, or the drive beside its
// copy): yes, no, or none (cannot tell: the mount table cannot be read, or
// a mount of the folder's file-system type was not heard in time; each is
// looked at within the command's wait on other volumes). File systems are
// told apart by the device the mount table shows for them: two mounts of
// one btrfs, or a bind mount, are one. A mount this process cannot look
// into (another user's, one mounted over) shows it nothing, and no path of
// its leads onto it.
std::optional<bool> id_shown_by_another_file_system(int folder_fd, const std::string& id);

}  // namespace vellox::platform
