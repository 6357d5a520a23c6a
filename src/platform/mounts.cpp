#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "platform/unique_fd.h"

namespace vellox::platform {

std::string read_mount_table() {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<Mount> parse_mount_table(std::string_view text) {
  const auto number = [](std::string_view s, auto& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  // Spaces, tabs, newlines and backslashes in a mount point are written as
  // \ooo.
  const auto unescape = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
          s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        out += s[i];
      }
    }
    return out;
  };

  std::vector<Mount> table;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t sp = line.find(' ');
      if (sp != 0) fields.push_back(line.substr(0, sp));
      line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
    }
    // id parent major:minor root point options [optional...] - type source super
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 6 || dash + 1 >= fields.size()) continue;
    Mount m;
    unsigned major = 0, minor = 0;
    const std::string_view dev = fields[2];
    const std::size_t colon = dev.find(':');
    if (!number(fields[0], m.id) || colon == std::string_view::npos || !number(dev.substr(0, colon), major) ||
        !number(dev.substr(colon + 1), minor) || !fields[4].starts_with('/'))
      continue;
    m.device = makedev(major, minor);
    m.point = unescape(fields[4]);
    m.type = std::string(fields[dash + 1]);
    if (dash + 2 < fields.size()) m.source = unescape(fields[dash + 2]);
    table.push_back(std::move(m));
  }
  return table;
}

namespace {

std::optional<std::uint64_t> fsid_of(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return std::nullopt;
  std::uint64_t id = 0;
  static_assert(sizeof st.f_fsid == sizeof id);
  std::memcpy(&id, &st.f_fsid, sizeof id);
  return id;
}

// The file system's own id as the mount at m's place shows it; none when
// the place shows another mount now (one mounted over it) or cannot be
// looked at.
std::optional<std::uint64_t> fsid_at(const Mount& m) {
  UniqueFd fd(::open(m.point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID) ||
      sx.stx_mnt_id != m.id)
    return std::nullopt;
  return fsid_of(fd.get());
}

}  // namespace

FileSystemOf file_system_of(int folder_fd) {
  FileSystemOf out;
  struct statx sx {};
  if (::statx(folder_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID)) return out;
  for (const auto& m : parse_mount_table(read_mount_table())) {
    if (m.id != sx.stx_mnt_id) continue;
    out.known = true;
    out.device = m.device;
    out.type = m.type;
    out.source = m.source;
    out.fsid = fsid_of(folder_fd).value_or(0);
    break;
  }
  return out;
}

bool file_system_mounted(const FileSystemOf& file_system) {
  if (!file_system.known) return true;
  const std::string text = read_mount_table();
  if (text.empty()) return true;
  // Device, type and source name where the file system was mounted from,
  // not which one it is: another stick may take the device node (and its
  // number) the storage's had, and a new tmpfs or FUSE mount the anonymous
  // number of one that went. The file system's own id tells them apart
  // where both sides have one (from the UUID on ext4; from the device
  // number on vfat, exFAT and xfs, where it tells nothing more). On btrfs it
  // names a subvolume, not the file system: another subvolume mounted
  // elsewhere is the same file system, so there device, type and source
  // decide.
  const bool id_names_it = file_system.fsid != 0 && file_system.type != "btrfs";
  for (const auto& m : parse_mount_table(text)) {
    if (m.device != file_system.device || m.type != file_system.type || m.source != file_system.source) continue;
    if (!id_names_it) return true;
    const auto fsid = fsid_at(m);
    if (!fsid || *fsid == 0 || *fsid == file_system.fsid) return true;
  }
  return false;
}

}  // namespace vellox::platform
