#pragma once
// The calls that tell a folder's file system and the folder on it which
// Linux answers only from some version on. Debian 12's kernel (6.1) has
// neither: there the file system's UUID is asked in vain (ENOTTY) and a
// handle that need not open again is refused (EINVAL), and what tells a
// folder is what that kernel gives (ext4's statfs id, btrfs's and xfs's own
// calls, the device number; an overlay's folder has no handle).
#include <fcntl.h>

#include <string>

namespace vellox::platform {

// Not in every system's headers: a handle that names the file without
// promising that the kernel can open it from the handle again.
inline constexpr int kHandleFid = 0x200;  // AT_HANDLE_FID

// The UUID the kernel gives for the file system of the open file
// (FS_IOC_GETFSUUID): 0 with its bytes in uuid, or the errno (ENOTTY where
// the kernel or the file system has none).
int file_system_uuid(int fd, std::string& uuid);

// The kernel's handle of the open file itself (name_to_handle_at with
// AT_EMPTY_PATH, and flags beside it): 0, or the errno.
int handle_of(int fd, int flags, struct file_handle* handle, int* mount_id);

#ifdef VELLOX_TEST_HOOKS
// --- test builds only ---
// Whether the calls above answer as Linux 6.1 answers them, whatever the
// kernel the tests run on: the file system's UUID is asked in vain (ENOTTY),
// a handle asked with kHandleFid is refused (EINVAL); every other answer is
// the kernel's. Set from the environment variable VELLOX_KERNEL ("6.1") at
// the first call, and by this function.
void answer_as_linux_6_1(bool on);
bool answers_as_linux_6_1();
#endif

}  // namespace vellox::platform
