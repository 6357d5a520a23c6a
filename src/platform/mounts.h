#pragma once
// The mount table (/proc/self/mountinfo): which file systems are mounted
// where, and whether the one that held a folder still is.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellox::platform {

// One line of /proc/self/mountinfo.
struct Mount {
  std::uint64_t id = 0;  // the mount's id (statx's stx_mnt_id): given out again once it is gone
  dev_t device = 0;      // the file system's device number: anonymous ones are given out again too
  std::string point;     // where it is mounted, unescaped
  std::string type;      // the file system type
  std::string source;    // what it was mounted from ("/dev/sdb1", "tmpfs"), unescaped
};

// The whole table as the kernel shows it to this process; empty when it
// cannot be read.
std::string read_mount_table();

// The lines that read whole; others are skipped.
std::vector<Mount> parse_mount_table(std::string_view text);

// The file system a folder lies on, as what tells it apart later from a
// file system mounted after it went, which may be given its numbers: its
// device as the mount table shows it (on btrfs not the one a folder
// shows), with its type and source, and the file system's own id where it
// has one (statfs's f_fsid: from the file system's UUID on most disk file
// systems, drawn anew for each tmpfs; 0 where it has none).
struct FileSystemOf {
  bool known = false;  // false: the mount table did not name it
  dev_t device = 0;
  std::string type;
  std::string source;
  std::uint64_t fsid = 0;
};

// The file system of an open folder.
FileSystemOf file_system_of(int folder_fd);

// Whether that file system is mounted still, at any place (the mount the
// folder was reached through, or another: btrfs and bind mounts show one
// file system at several places). A mount counts when its device, type and
// source are the file system's and its own id does not tell it apart (on
// btrfs, where the id names a subvolume, device, type and source alone
// decide). An unknown file system, a table that cannot be read, or an id
// that cannot be read answer yes: the answer that takes nothing for gone.
bool file_system_mounted(const FileSystemOf& file_system);

}  // namespace vellox::platform
