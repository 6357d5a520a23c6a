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
  std::uint64_t id = 0;  // the mount's id (statx's stx_mnt_id)
  dev_t device = 0;
  std::string point;  // where it is mounted, unescaped
  std::string type;   // the file system type
};

// The whole table as the kernel shows it to this process; empty when it
// cannot be read.
std::string read_mount_table();

// The lines that read whole; others are skipped.
std::vector<Mount> parse_mount_table(std::string_view text);

// Whether a file system that was mounted with this mount id (0: unknown)
// and device is mounted still: a mount with either is in the table. A
// table that cannot be read answers yes, the answer that takes nothing for
// gone.
bool file_system_mounted(dev_t device, std::uint64_t mount_id);

}  // namespace vellox::platform
