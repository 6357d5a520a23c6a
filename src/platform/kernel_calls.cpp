#include "platform/kernel_calls.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vellox::platform {

namespace {

// Not in every system's headers.
struct FsUuid {
  std::uint8_t len = 0;
  std::uint8_t uuid[16] = {};
};
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid);

#ifdef VELLOX_TEST_HOOKS
std::atomic<bool>& as_linux_6_1() {
  static std::atomic<bool> on{[] {
    const char* text = std::getenv("VELLOX_KERNEL");
    if (text == nullptr || *text == '\0') return false;
    if (std::string_view(text) == "6.1") return true;
    std::fprintf(stderr, "VELLOX_KERNEL ignored: %s\n", text);
    return false;
  }()};
  return on;
}
#endif

}  // namespace

#ifdef VELLOX_TEST_HOOKS
void answer_as_linux_6_1(bool on) { as_linux_6_1() = on; }
bool answers_as_linux_6_1() { return as_linux_6_1(); }
#endif

int file_system_uuid(int fd, std::string& uuid) {
#ifdef VELLOX_TEST_HOOKS
  // 6.1 hands the call on to the file system, and none knows it.
  if (as_linux_6_1()) return ENOTTY;
#endif
  FsUuid got;
  got.len = sizeof got.uuid;
  if (::ioctl(fd, kGetFsUuid, &got) != 0) return errno;
  if (got.len > sizeof got.uuid) return EINVAL;
  uuid.assign(reinterpret_cast<const char*>(got.uuid), got.len);
  return 0;
}

int handle_of(int fd, int flags, struct file_handle* handle, int* mount_id) {
#ifdef VELLOX_TEST_HOOKS
  // 6.1 refuses every flag it does not know before it looks at the file.
  if (as_linux_6_1() && (flags & kHandleFid) != 0) return EINVAL;
#endif
  if (::name_to_handle_at(fd, "", handle, mount_id, flags | AT_EMPTY_PATH) != 0) return errno;
  return 0;
}

}  // namespace vellox::platform
