#include "platform/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <linux/btrfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/bounded_look.h"
#include "platform/kernel_calls.h"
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
    m.root = unescape(fields[3]);
    m.point = unescape(fields[4]);
    m.type = std::string(fields[dash + 1]);
    if (dash + 2 < fields.size()) m.source = unescape(fields[dash + 2]);
    table.push_back(std::move(m));
  }
  return table;
}

namespace {

constexpr decltype(statfs::f_type) kExt4Magic = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr decltype(statfs::f_type) kBtrfsMagic = 0x9123683E;
constexpr decltype(statfs::f_type) kXfsMagic = 0x58465342;

// xfs's own account of its geometry (XFS_IOC_FSGEOMETRY_V1), which every
// kernel answers and which holds the file system's UUID; not in the
// system's headers.
struct XfsGeometry {
  std::uint32_t blocksize, rtextsize, agblocks, agcount, logblocks, sectsize, inodesize, imaxpct;
  std::uint64_t datablocks, rtblocks, rtextents, logstart;
  std::uint8_t uuid[16];
  std::uint32_t sunit, swidth;
  std::int32_t version;
  std::uint32_t flags, logsectsize, rtsectsize, dirblocksize;
};
static_assert(sizeof(XfsGeometry) == 112, "the kernel's struct xfs_fsop_geom_v1");
constexpr unsigned long kXfsGeometry = _IOR('X', 100, XfsGeometry);

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

// The mount at m's place, opened: none when the place shows another mount
// now (one mounted over it) or cannot be looked at. A mount of one file
// (a bind mount) is opened too, never waiting on a FIFO nor taking a
// terminal: only its file system is asked about.
UniqueFd open_mount(const Mount& m) {
  UniqueFd fd(::open(m.point.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fd;
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID) ||
      sx.stx_mnt_id != m.id)
    return UniqueFd();
  return fd;
}

// Whether a FUSE daemon answers for the mount: an open of its place waits
// on the daemon, and its folders tell nothing lasting.
bool served_by_a_daemon(const Mount& m) {
  return m.type == "fuse" || m.type == "fuseblk" || m.type.starts_with("fuse.");
}

// Two looks at the folder a mount shows at its place, both while mounted:
// the kernel holds that folder meanwhile, so even a number made up for it
// stays; another file system given the same device number shows another
// folder there.
bool same_top(const FolderIdentity& a, const FolderIdentity& b) {
  return a.inode == b.inode && a.handle == b.handle && a.birth == b.birth && a.generation == b.generation;
}

}  // namespace

std::string file_system_id(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return {};
  return file_system_id(fd, st);
}

std::string file_system_id(int fd, const struct statfs& st) {
  // btrfs gives no UUID through the common call, and its statfs id mixes
  // in the subvolume: the file system's own UUID comes from its own call.
  // The one written on the drive: a copy mounted beside the drive it was
  // copied from (or the drive beside its copy) is given a UUID made up for
  // that mount, and only the metadata UUID keeps what the drive holds.
  if (st.f_type == kBtrfsMagic) {
    btrfs_ioctl_fs_info_args info {};
    info.flags = BTRFS_FS_INFO_FLAG_METADATA_UUID;
    if (::ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) return {};
    const std::uint8_t* uuid = (info.flags & BTRFS_FS_INFO_FLAG_METADATA_UUID) &&
                                       !all_zero(info.metadata_uuid, sizeof info.metadata_uuid)
                                   ? info.metadata_uuid
                                   : info.fsid;
    if (all_zero(uuid, sizeof info.fsid)) return {};
    return "btrfs:" + hex(uuid, sizeof info.fsid);
  }
  // xfs gives its UUID through its own call on every kernel, also where
  // the common one is missing (Linux 6.1), and its statfs id is made of
  // the device number: one way of reading it, wherever the app runs.
  if (st.f_type == kXfsMagic) {
    XfsGeometry geometry {};
    if (::ioctl(fd, kXfsGeometry, &geometry) == 0 && !all_zero(geometry.uuid, sizeof geometry.uuid))
      return "uuid:" + hex(geometry.uuid, sizeof geometry.uuid);
    return {};
  }
  std::string uuid;
  if (file_system_uuid(fd, uuid) == 0 && !uuid.empty()) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(uuid.data());
    if (!all_zero(bytes, uuid.size())) return "uuid:" + hex(bytes, uuid.size());
  }
  // Before that call existed ext4's statfs id was already made of its UUID.
  std::uint8_t fsid[sizeof st.f_fsid];
  std::memcpy(fsid, &st.f_fsid, sizeof fsid);
  if (st.f_type == kExt4Magic && !all_zero(fsid, sizeof fsid)) return "fsid:" + hex(fsid, sizeof fsid);
  return {};
}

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
    out.id = file_system_id(folder_fd);
    if (out.id.empty() && !served_by_a_daemon(m)) {
      if (UniqueFd top = open_mount(m)) {
        auto identity = folder_identity(top.get());
        if (identity && !identity->weak()) {
          out.top_path = m.root;
          out.top = std::move(*identity);
        }
      }
    }
    break;
  }
  return out;
}

namespace {

// What each mount's root shows (look(open root, or an invalid descriptor
// where it cannot be opened)), in the order of mounts, each place looked at
// within the command's wait on other volumes (the mounts at one place by
// one look): none for a mount not heard in time.
template <class Look>
auto shown_by_mounts(const std::vector<Mount>& mounts, const Look& look)
    -> std::vector<std::optional<std::invoke_result_t<const Look&, const UniqueFd&>>> {
  using T = std::invoke_result_t<const Look&, const UniqueFd&>;
  std::vector<std::filesystem::path> points;
  for (const auto& m : mounts) points.push_back(m.point);
  const auto shown = look_on_other_volumes(points, [mounts, look](const std::filesystem::path& point) {
    std::vector<T> out;
    for (const auto& m : mounts) {
      if (m.point != point.native()) continue;
      UniqueFd at = open_mount(m);
      out.push_back(look(at));
    }
    return out;
  });
  std::vector<std::optional<T>> out;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    // The answer for this mount among those at its place.
    std::size_t nth = 0;
    for (std::size_t j = 0; j < i; ++j) nth += mounts[j].point == mounts[i].point;
    if (!shown[i] || nth >= shown[i]->size())
      out.emplace_back();
    else
      out.emplace_back((*shown[i])[nth]);
  }
  return out;
}

// The id each mount's root shows: an empty text for one that cannot be
// looked at or shows no id.
std::vector<std::optional<std::string>> ids_shown(const std::vector<Mount>& mounts) {
  return shown_by_mounts(mounts, [](const UniqueFd& at) { return at ? file_system_id(at.get()) : std::string(); });
}

}  // namespace

bool file_system_mounted(const FileSystemOf& file_system) {
  if (!file_system.known) return true;
  const std::string text = read_mount_table();
  if (text.empty()) return true;
  // Device and source name where a file system was mounted from, not which
  // one it is: the storage's drive back as /dev/sdc1 is it, another stick
  // in /dev/sdb1 is not, and a new tmpfs or FUSE mount gets the anonymous
  // number of one that went at once. Where the file system has an id of
  // its own, that decides; where it has none, the folder its mount showed
  // at its place, where that is the same folder of the file system and
  // tells something.
  const bool by_id = !file_system.id.empty();
  std::vector<Mount> same_type;
  for (auto& m : parse_mount_table(text)) {
    if (m.type != file_system.type) continue;
    const bool same_device = m.device == file_system.device && m.source == file_system.source;
    if (!by_id) {
      if (!same_device) continue;
      if (!file_system.top || m.root != file_system.top_path) return true;
    }
    same_type.push_back(std::move(m));
  }
  if (same_type.empty()) return false;
  if (by_id) {
    const auto ids = ids_shown(same_type);
    for (std::size_t i = 0; i < same_type.size(); ++i) {
      const Mount& m = same_type[i];
      // Not heard: it may be it.
      if (!ids[i]) return true;
      // What cannot be looked at counts when it is mounted from the file
      // system's device.
      if (ids[i]->empty()) {
        if (m.device == file_system.device && m.source == file_system.source) return true;
        continue;
      }
      if (*ids[i] == file_system.id) return true;
    }
    return false;
  }
  // The mounts left are of the file system's device and source, showing
  // the folder its mount showed at its place: that folder tells whether it
  // is the same file system. Not heard, or not to be looked at, it may be.
  const auto tops = shown_by_mounts(same_type, [](const UniqueFd& at) -> std::optional<FolderIdentity> {
    if (!at) return std::nullopt;
    auto identity = folder_identity(at.get());
    if (!identity) return std::nullopt;
    return std::move(*identity);
  });
  for (const auto& top : tops)
    if (!top || !*top || same_top(**top, *file_system.top)) return true;
  return false;
}

std::optional<bool> id_shown_by_another_file_system(int folder_fd, const std::string& id) {
  struct statx sx {};
  if (::statx(folder_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  const std::string text = read_mount_table();
  if (text.empty()) return std::nullopt;
  std::vector<Mount> table = parse_mount_table(text);
  const auto own = std::find_if(table.begin(), table.end(), [&](const Mount& m) { return m.id == sx.stx_mnt_id; });
  if (own == table.end()) return std::nullopt;
  // A byte copy is of the same type: only the other file systems of that
  // type are looked at.
  std::vector<Mount> others;
  for (auto& m : table)
    if (m.type == own->type && m.device != own->device) others.push_back(m);
  const auto ids = ids_shown(others);
  bool unheard = false;
  for (const auto& shown : ids) {
    if (!shown) {
      unheard = true;
      continue;
    }
    if (*shown == id) return true;
  }
  if (unheard) return std::nullopt;
  return false;
}

}  // namespace vellox::platform
