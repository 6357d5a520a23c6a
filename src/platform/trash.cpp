#include "platform/trash.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/changes.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "platform/random.h"
#include "platform/root_folder.h"
#include "text/unicode.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr std::size_t kNameMax = 255;
// Tries at free names before giving up; a trash holding this many items of
// one name is not one to keep adding to.
constexpr unsigned kNameTries = 10000;
static_assert(trash_parts::kNamesKeptWhole + kInfoSuffix.size() + std::string_view(".10000").size() == kNameMax);

TrashError no_trash(std::string why) {
  return TrashError{TrashError::Kind::NoTrash, G_IO_ERROR_NOT_SUPPORTED, std::move(why)};
}

TrashError failed(int e, std::string_view what) {
  return TrashError{TrashError::Kind::Failed, g_io_error_from_errno(e), std::string(what) + ": " + std::strerror(e)};
}

// The fault plan of the tests; the app as shipped has none.
int planned_failure() { return count_mutating_call("send_to_trash"); }

bool is_entry_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A folder directly in `at`, made (0700) when missing. Never through a link:
// a link or a file in its place fails (ELOOP, ENOTDIR), as does any other
// refusal; the errno is the answer.
Result<UniqueFd, int> open_folder_in(int at, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(at, name.c_str(), kFlags));
  if (!fd && errno == ENOENT) {
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return err(errno);
    fd.reset(::openat(at, name.c_str(), kFlags));
  }
  if (!fd) return err(errno);
  return fd;
}

std::optional<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// The files/ and info/ folders of the trash folder `trash`; files/ must lie
// on the item's device, or the rename could only be a copy.
Result<std::pair<UniqueFd, UniqueFd>, int> open_parts(int trash, dev_t device) {
  auto files = VELLOX_TRY(open_folder_in(trash, "files"));
  auto info = VELLOX_TRY(open_folder_in(trash, "info"));
  auto st = stat_of(files.get());
  if (!st) return err(errno);
  if (st->st_dev != device) return err(EXDEV);
  return std::pair{std::move(files), std::move(info)};
}

// Where the home trash lies: the Trash folder when it is a folder (a link
// followed), else the data folder (or its nearest ancestor that exists),
// where it would be made.
std::optional<dev_t> home_trash_device(const fs::path& data_home) {
  struct stat st {};
  if (::stat((data_home / "Trash").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return st.st_dev;
  for (fs::path folder = data_home;; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) == 0) return st.st_dev;
    if (!folder.has_relative_path()) return std::nullopt;
  }
}

// The home trash, made where missing. It is the user's own folder, and the
// desktop's trash call follows a link there (a trash kept on a folder of
// the user's elsewhere on the same file system): so does this one, and
// what it leads to must be a folder of the user's. The desktop's trash
// view lists nothing behind such a link; docs/departures.md says why it is
// used all the same. A volume's trash is shared ground and never followed
// (open_volume_trash).
Result<UniqueFd, int> open_home_trash_folder(int data) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  UniqueFd fd(::openat(data, "Trash", kFlags));
  if (!fd && errno == ENOENT) {
    // A link to nothing answers ENOENT too, and mkdir then EEXIST: it stays.
    if (::mkdirat(data, "Trash", 0700) != 0 && errno != EEXIST) return err(errno);
    fd.reset(::openat(data, "Trash", kFlags));
  }
  if (!fd) return err(errno);
  return fd;
}

// The data folder, made (0700) where missing, but never within the
// storage: the nearest folder of its path that exists (links followed: the
// data folder is the user's own setting and may well be a link) is judged
// first, and a data folder that lies within the storage is no place for a
// trash before anything is made there. What is missing is then made
// beneath the folder judged, one name at a time, never through a link.
Result<UniqueFd, TrashError> open_data_folder(const fs::path& data_home, Under storage) {
  fs::path existing = data_home.lexically_normal();
  if (!existing.has_filename() && existing.has_relative_path()) existing = existing.parent_path();  // "a/b/"
  std::vector<std::string> missing;  // the names below it, the last first
  UniqueFd data;
  for (;;) {
    data.reset(::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (data) break;
    if (errno != ENOENT || !existing.has_relative_path() || !existing.has_filename())
      return err(failed(errno, "cannot open the data folder"));
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  if (const RootFolder* root = storage.root()) {
    auto within = lies_within(data.get(), *root);
    if (!within) return err(failed(within.error().os_code().value_or(EIO), "cannot tell where the data folder lies"));
    if (*within) return err(no_trash("the data folder lies within the storage"));
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (::mkdirat(data.get(), name->c_str(), 0700) != 0 && errno != EEXIST)
      return err(failed(errno, "cannot make the data folder"));
    UniqueFd below(::openat(data.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) return err(failed(errno, "cannot make the data folder"));
    data = std::move(below);
  }
  return data;
}

Result<trash_parts::TrashFolders, TrashError> open_home_trash(const fs::path& data_home, dev_t device, uid_t uid,
                                                              Under storage) {
  // The data folder may be a link; the trash's files/ and info/ must not be.
  UniqueFd data = VELLOX_TRY(open_data_folder(data_home, storage));
  const auto refused = [](int e, std::string_view what) {
    if (e == ELOOP || e == ENOTDIR || e == EEXIST) return no_trash(std::string(what) + " is a link or not a folder");
    if (e == ENOENT) return no_trash(std::string(what) + " is a link to nothing");
    if (e == EXDEV) return no_trash(std::string(what) + " is on another file system");
    return failed(e, std::string("cannot open ") + std::string(what));
  };
  auto trash = open_home_trash_folder(data.get());
  if (!trash) return err(refused(trash.error(), "the home trash"));
  auto st = stat_of(trash->get());
  if (!st) return err(failed(errno, "cannot look at the home trash"));
  if (st->st_uid != uid) return err(no_trash("the home trash is not a folder of this user"));
  if (st->st_dev != device) return err(refused(EXDEV, "the home trash"));
  // A trash inside the storage holds nothing apart from it: judged before
  // anything is made there.
  if (const RootFolder* root = storage.root()) {
    auto within = lies_within(trash->get(), *root);
    if (!within) return err(failed(within.error().os_code().value_or(EIO), "cannot tell where the home trash lies"));
    if (*within) return err(no_trash("the home trash lies within the storage"));
  }
  auto parts = open_parts(trash->get(), device);
  if (!parts) return err(refused(parts.error(), "a folder of the home trash"));
  trash_parts::TrashFolders out;
  out.files = std::move(parts->first);
  out.info = std::move(parts->second);
  out.where = (data_home / "Trash").string();
  return out;
}

struct Item {
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<std::uint64_t> mount_id;
};

Result<trash_parts::TrashFolders, TrashError> open_top_trash(const Item& item, const fs::path& shown,
                                                             const trash_parts::Surroundings& around) {
  const auto table = parse_mount_table(around.mount_table ? around.mount_table() : std::string());
  const auto mount = trash_parts::mount_of(table, item.mount_id, item.device, shown);
  if (!mount) return err(no_trash("the item's mount is not in the mount table"));
  if (trash_parts::is_system_mount(*mount)) return err(no_trash("no trash on a system mount (" + mount->point + ")"));

  // The mount point is text; what it names now must be the item's mount.
  UniqueFd top(::open(mount->point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return err(no_trash("cannot open the top of the item's file system: " + std::string(std::strerror(errno))));
  struct statx sx {};
  if (::statx(top.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0)
    return err(no_trash("cannot look at the top of the item's file system"));
  const bool same_mount = !item.mount_id || !(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id == *item.mount_id;
  if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != item.device || !same_mount)
    return err(no_trash("the folder at " + mount->point + " is not the top of the item's file system"));
  // A mount's own top folder cannot move into a folder below itself.
  if (sx.stx_ino == item.inode) return err(no_trash("the item is the top of its file system"));

  auto folders = VELLOX_TRY(trash_parts::open_volume_trash(top.get(), around.uid, item.device));
  folders.top = mount->point;
  return folders;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An info file's bytes are written into a file of the app's own beside the
// info files first, and only a file written whole and synced takes the
// info file's name: however the program ends, no info file it made is ever
// empty or cut short. The name begins with '.' and does not end in
// ".trashinfo", so no trash program takes it for a record.
constexpr std::string_view kPartPrefix = ".vellox-trashinfo-";
// Every info text begins so; a part holds nothing else at its start.
constexpr std::string_view kInfoStart = "[Trash Info]\nPath=";
// No info text this program writes comes near it (a path of 4096 bytes,
// each escaped to three).
constexpr off_t kMaxPartBytes = 64 * 1024;

std::string new_part_name() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*s%016" PRIx64, static_cast<int>(kPartPrefix.size()), kPartPrefix.data(),
                random_u64());
  return buf;
}

bool is_part_name(std::string_view name) {
  if (!name.starts_with(kPartPrefix) || name.size() != kPartPrefix.size() + 16) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPartPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The steps of one hand-off, each counted once for the fault plan however
// often it is taken (a name taken in the trash, a part written again): the
// steps a test can stop at do not depend on what the trash holds.
class HandOffSteps {
 public:
  int operator()(std::string_view step) { return counted_.insert(step).second ? count_mutating_call(step) : 0; }

 private:
  std::set<std::string_view> counted_;
};

// A part of the info text under a new name in `info`, written whole and
// synced: its name, or the errno.
Result<std::string, int> write_part(int info, std::string_view text, HandOffSteps& step) {
  for (int tries = 0;; ++tries) {
    if (const int e = step("create_trash_info")) return err(e);
    std::string part = new_part_name();
    UniqueFd fd(::openat(info, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST && tries < 8) continue;
      return err(errno);
    }
    int e = step("write_trash_info");
    if (e == 0 && (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0 || !fd.close())) e = errno;
    if (e != 0) {
      ::unlinkat(info, part.c_str(), 0);
      return err(e);
    }
    return part;
  }
}

// The part takes the info file's name, never replacing anything there: the
// name is claimed by this one step, as the trash's rule asks of a program
// that puts an item in. 0, or the errno (EEXIST: the name is taken; ENOENT:
// the part is gone). Where the file system cannot rename without replacing,
// a second name (link) claims the name as exclusively; only where it keeps
// no second names either is the name looked at before a plain rename.
int claim_info_name(int info, const std::string& part, const std::string& name) {
  if (::renameat2(info, part.c_str(), info, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (::linkat(info, part.c_str(), info, name.c_str(), 0) == 0) {
    ::unlinkat(info, part.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return trash_parts::rename_no_replace(info, part, info, name);
}

// Whether the bytes are a part's: nothing, the start of an info text, or
// an info text.
bool holds_part_bytes(std::string_view bytes) {
  return kInfoStart.starts_with(bytes) || bytes.starts_with(kInfoStart);
}

// A part that a hand-off left (the program ended before the part took its
// name) goes. It is judged on the open file (a regular file of this user,
// small, with a part's bytes), then moved to a new name of its own, which
// no other program knows, and removed there only when it is still the file
// judged: anything put under the old name meanwhile goes back to it.
void remove_left_part(int info, const std::string& name, uid_t uid) {
  // Only a regular file is opened at all (a device is never opened), and it
  // is judged again as opened.
  struct stat looked {};
  if (::fstatat(info, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(looked.st_mode)) return;
  UniqueFd fd(::openat(info, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat judged {};
  if (::fstat(fd.get(), &judged) != 0 || !S_ISREG(judged.st_mode) || judged.st_uid != uid ||
      judged.st_size > kMaxPartBytes)
    return;
  std::string bytes(static_cast<std::size_t>(judged.st_size), '\0');
  const ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
  if (n < 0) return;
  bytes.resize(static_cast<std::size_t>(n));
  if (!holds_part_bytes(bytes)) return;
  const std::string aside = new_part_name();
  if (trash_parts::rename_no_replace(info, name, info, aside) != 0) return;
  struct stat there {};
  if (::fstatat(info, aside.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == judged.st_dev &&
      there.st_ino == judged.st_ino) {
    ::unlinkat(info, aside.c_str(), 0);
    return;
  }
  (void)trash_parts::rename_no_replace(info, aside, info, name);
}

// The parts left in an info folder by a program that ended half-way, looked
// for once per process in each info folder it hands items to: a part is
// left only by a process that did not live to remove it, so one look at the
// first hand-off of the next finds them all, and the folder, which may hold
// thousands of records, is not read again for every item.
void remove_left_parts_once(int info, uid_t uid) {
  struct stat st {};
  if (::fstat(info, &st) != 0) return;
  static std::mutex mutex;
  static pid_t looked_by = 0;
  static std::set<std::pair<dev_t, ino_t>> looked_at;
  {
    std::lock_guard lock(mutex);
    // A forked child is another process, which looks for itself.
    if (looked_by != ::getpid()) {
      looked_by = ::getpid();
      looked_at.clear();
    }
    if (!looked_at.insert({st.st_dev, st.st_ino}).second) return;
  }
  UniqueFd listing(::openat(info, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (!dir) return;
  (void)listing.release();  // the stream closes it
  std::vector<std::string> parts;
  while (const struct dirent* entry = ::readdir(dir))
    if (is_part_name(entry->d_name)) parts.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const auto& part : parts) remove_left_part(info, part, uid);
}


std::string path_value(const fs::path& shown, const fs::path& top) {
  if (!top.empty()) {
    const fs::path relative = shown.lexically_relative(top);
    const auto first = relative.begin();
    if (!relative.empty() && first != relative.end() && *first != ".." && *first != ".")
      return trash_parts::escape_trash_path(relative.native());
  }
  return trash_parts::escape_trash_path(shown.native());
}


bool path_holds(std::string_view folder, std::string_view path) {
  if (folder == "/") return path.starts_with('/');
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

namespace trash_parts {

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // File systems without RENAME_NOREPLACE (some network and FUSE mounts)
  // answer EINVAL. The targets are the user's trash and the folder an item
  // was moved aside from or into, where a look before a plain rename is
  // enough. (A folder moved into itself answers EINVAL too, and the plain
  // rename refuses it again.)
  struct stat st {};
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return 0;
  return errno;
}


std::optional<Mount> mount_of(const std::vector<Mount>& table, std::optional<std::uint64_t> mount_id, dev_t device,
                              const fs::path& shown_path) {
  if (mount_id) {
    for (const auto& m : table)
      if (m.id == *mount_id) return m;
  }
  const std::string shown = shown_path.lexically_normal().native();
  const Mount* closest = nullptr;
  const Mount* only = nullptr;
  std::size_t count = 0;
  for (const auto& m : table) {
    if (m.device != device) continue;
    ++count;
    only = &m;
    // A later line with the same mount point lies on top of the earlier.
    if (path_holds(m.point, shown) && (!closest || m.point.size() >= closest->point.size())) closest = &m;
  }
  if (closest) return *closest;
  if (count == 1) return *only;
  return std::nullopt;
}

bool is_system_mount(const Mount& mount) {
  // Kernel file systems, and the system's own top folders (a drive of the
  // user's mounts below them, never at them).
  // A file system in memory (tmpfs, ramfs) takes what lies there along when
  // it goes, and the desktop lists no trash of its: an item "kept" there
  // could not be taken back.
  static constexpr std::string_view kTypes[] = {
      "autofs",   "binfmt_misc", "bpf",     "cgroup",   "cgroup2",    "configfs",  "debugfs", "devpts",
      "devtmpfs", "efivarfs",    "fusectl", "hugetlbfs", "mqueue",    "nfsd",      "proc",    "pstore",
      "ramfs",    "rootfs",      "rpc_pipefs", "securityfs", "selinuxfs", "sysfs", "tmpfs",   "tracefs",
  };
  static constexpr std::string_view kPoints[] = {
      "/",         "/bin",       "/boot",    "/boot/efi",      "/dev",      "/efi",     "/etc",     "/home",
      "/lib",      "/lib64",     "/media",   "/mnt",           "/net",      "/opt",     "/proc",    "/root",
      "/run",      "/sbin",      "/srv",     "/sys",           "/tmp",      "/usr",     "/usr/local",
      "/var",      "/var/crash", "/var/local", "/var/log",     "/var/log/audit", "/var/mail", "/var/run", "/var/tmp",
  };
  for (auto type : kTypes)
    if (mount.type == type) return true;
  for (auto point : kPoints)
    if (mount.point == point) return true;
  return mount.point.starts_with("/dev/") || mount.point.starts_with("/proc/") || mount.point.starts_with("/sys/");
}

std::string escape_trash_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-_.!~*'()/").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string trash_entry_name(std::string_view name, unsigned n) {
  const std::string suffix = n <= 1 ? std::string() : "." + std::to_string(n);
  const std::size_t budget = kNameMax - kInfoSuffix.size() - suffix.size();
  return std::string(text::utf8_prefix(name, budget)) + suffix;
}

std::string trash_info_text(std::string_view escaped_path, const LocalTimeParts& t) {
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return "[Trash Info]\nPath=" + std::string(escaped_path) + "\nDeletionDate=" + date + "\n";
}

Result<TrashFolders, TrashError> open_volume_trash(int top_fd, uid_t uid, dev_t device) {
  const std::string user = std::to_string(uid);
  const auto own_folder = [&](int fd) {
    auto st = stat_of(fd);
    return st && S_ISDIR(st->st_mode) && st->st_uid == uid && st->st_dev == device;
  };
  const auto with_parts = [&](UniqueFd trash, std::string where) -> std::optional<TrashFolders> {
    auto parts = open_parts(trash.get(), device);
    if (!parts) return std::nullopt;
    TrashFolders out;
    out.files = std::move(parts->first);
    out.info = std::move(parts->second);
    out.where = std::move(where);
    return out;
  };

  // The administrator's shared trash: a real folder with the sticky bit, so
  // that no user can take another's folder away; anything else there is
  // not used.
  if (UniqueFd shared(::openat(top_fd, ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); shared) {
    auto st = stat_of(shared.get());
    if (st && S_ISDIR(st->st_mode) && (st->st_mode & S_ISVTX) && st->st_dev == device) {
      if (auto mine = open_folder_in(shared.get(), user); mine && own_folder(mine->get()))
        if (auto folders = with_parts(std::move(*mine), ".Trash/" + user)) return std::move(*folders);
    }
  }
  const std::string own_name = ".Trash-" + user;
  auto own = open_folder_in(top_fd, own_name);
  if (!own) return err(no_trash("no usable trash folder at the top of the item's file system (" + own_name +
                                "): " + std::strerror(own.error())));
  if (!own_folder(own->get())) return err(no_trash(own_name + " is not a folder of this user"));
  auto folders = with_parts(std::move(*own), own_name);
  if (!folders) return err(no_trash("the folders of " + own_name + " are not usable"));
  return std::move(*folders);
}

Surroundings this_process() {
  Surroundings around;
  // GLib reads XDG_DATA_HOME once and keeps it, as every other part of the
  // program that asks for it does.
  around.data_home = g_get_user_data_dir();
  around.mount_table = read_mount_table;
  around.uid = ::geteuid();
  return around;
}

Result<void, TrashError> hand_over(Under storage, int dir_fd, const std::string& name, const fs::path& shown_path,
                                   const Surroundings& around, const std::optional<EntryIdentity>& expected) {
  if (storage.missing()) return err(failed(ENOENT, "the storage folder is not open"));
  if (!is_entry_name(name)) return err(failed(EINVAL, "not the name of an entry"));
  struct statx sx {};
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_MNT_ID,
              &sx) != 0)
    return err(failed(errno, "cannot look at the item"));
  Item item;
  item.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  item.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_MNT_ID) item.mount_id = sx.stx_mnt_id;
  const auto is_expected = [&](dev_t device, ino_t inode) {
    return !expected || (device == expected->device && inode == expected->inode);
  };
  if (!is_expected(item.device, item.inode)) return err(failed(ESTALE, "the name leads to another item"));

  std::error_code ec;
  fs::path shown = shown_path.is_absolute() ? shown_path : fs::absolute(shown_path, ec);
  shown = shown.lexically_normal();

  const auto local = to_local_time(now_ms());
  if (!local) return err(failed(EINVAL, "the local time is not known"));

  // The home trash serves the file system it lies on; another file system
  // has its own trash at the top of its mount. A home trash that cannot be
  // used does not send the item to another trash of the same file system,
  // where the user would not look for it.
  trash_parts::TrashFolders folders;
  const auto home_device = around.data_home.empty() ? std::nullopt : home_trash_device(around.data_home);
  if (home_device && *home_device == item.device)
    folders = VELLOX_TRY(open_home_trash(around.data_home, item.device, around.uid, storage));
  else
    folders = VELLOX_TRY(open_top_trash(item, shown, around));

  const std::string info_text = trash_parts::trash_info_text(path_value(shown, folders.top), *local);
  remove_left_parts_once(folders.info.get(), around.uid);
  report_change(shown);
  std::string part;
  // A part is removed only as a leftover, but one taken all the same (the
  // first look of another copy came between its making and its claim) is
  // written again, a few times at most.
  int parts_written = 0;
  HandOffSteps step;
  const auto drop_part = [&] {
    if (!part.empty()) ::unlinkat(folders.info.get(), part.c_str(), 0);
  };
  for (unsigned n = 1; n <= kNameTries;) {
    const std::string entry = trash_parts::trash_entry_name(name, n);
    const std::string info_name = entry + std::string(kInfoSuffix);
    if (part.empty()) {
      if (++parts_written > 4) return err(failed(ENOENT, "the trash info went before it took its name"));
      auto written = write_part(folders.info.get(), info_text, step);
      if (!written) return err(failed(written.error(), "cannot write the trash info"));
      part = std::move(*written);
    }
    // The info file takes the name first, as every desktop does: two
    // programs trashing items of one name at once get different names.
    if (const int e = step("claim_trash_info")) {
      drop_part();
      return err(failed(e, "cannot make the trash info"));
    }
    if (const int claimed = claim_info_name(folders.info.get(), part, info_name); claimed != 0) {
      if (claimed == ENOENT) {
        part.clear();
        continue;
      }
      if (claimed == EEXIST) {
        ++n;
        continue;
      }
      drop_part();
      return err(failed(claimed, "cannot make the trash info"));
    }
    part.clear();
    // The record is on disk before the item moves: after a crash the item
    // is never in the trash without it.
    ::fsync(folders.info.get());

    int e = step("move_into_trash");
    if (e == 0) e = trash_parts::rename_no_replace(dir_fd, name, folders.files.get(), entry);
    if (e == 0) {
      // Another program may have exchanged another entry in since the look
      // above; what moved is looked at where nobody else puts anything.
      struct stat moved {};
      if (expected && (::fstatat(folders.files.get(), entry.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                       !is_expected(moved.st_dev, moved.st_ino))) {
        if (const int back = trash_parts::rename_no_replace(folders.files.get(), entry, dir_fd, name); back != 0)
          return err(failed(back, "another item came to the name and went to the trash as " + entry));
        ::unlinkat(folders.info.get(), info_name.c_str(), 0);
        ::fsync(folders.info.get());
        ::fsync(dir_fd);
        return err(failed(ESTALE, "the name leads to another item"));
      }
      // The move has happened; a folder that cannot be synced undoes nothing.
      ::fsync(folders.files.get());
      ::fsync(dir_fd);
      return {};
    }
    ::unlinkat(folders.info.get(), info_name.c_str(), 0);
    ::fsync(folders.info.get());
    // An item in files/ whose info is gone: the next name.
    if (e == EEXIST || e == ENOTEMPTY) {
      ++n;
      continue;
    }
    if (e == EXDEV) return err(no_trash("the trash is on another file system"));
    return err(failed(e, "cannot move the item into the trash"));
  }
  drop_part();
  return err(failed(EEXIST, "no free name in the trash"));
}

}  // namespace trash_parts

Result<void, TrashError> send_to_trash_at(Under storage, int dir_fd, const std::string& name,
                                          const fs::path& shown_path) {
  if (int e = planned_failure()) return err(failed(e, "send_to_trash"));
  return trash_parts::hand_over(storage, dir_fd, name, shown_path, trash_parts::this_process());
}

Result<void, TrashError> send_to_trash_at(Under storage, int dir_fd, const std::string& name,
                                          const fs::path& shown_path, const EntryIdentity& expected) {
  if (int e = planned_failure()) return err(failed(e, "send_to_trash"));
  return trash_parts::hand_over(storage, dir_fd, name, shown_path, trash_parts::this_process(), expected);
}

Result<void, TrashError> send_to_trash(Under under, const fs::path& path) {
  if (int e = planned_failure()) return err(failed(e, "send_to_trash"));
  if (path.native().find('\0') != std::string::npos) return err(failed(EINVAL, "a path with a NUL"));
  if (!under.is_outside()) {
    // Below a root the item is found beneath it: an item reached through a
    // link that leads out of the storage is not the storage's to hand over.
    auto at = beneath::locate(under, path);
    if (!at) return err(TrashError{TrashError::Kind::Failed, 0, at.error().display()});
    if (!is_entry_name(at->name)) return err(failed(EINVAL, "not the path of an entry"));
    return trash_parts::hand_over(under, at->dir, at->name, beneath::shown(under, path), trash_parts::this_process());
  }
  std::error_code ec;
  fs::path item = (path.is_absolute() ? path : fs::absolute(path, ec)).lexically_normal();
  if (!item.has_filename() && item.has_relative_path()) item = item.parent_path();  // "a/b/"
  const std::string name = item.filename();
  if (!is_entry_name(name)) return err(failed(EINVAL, "not the path of an entry"));
  UniqueFd parent(::open(item.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return err(failed(errno, "cannot open the item's folder"));
  return trash_parts::hand_over(outside, parent.get(), name, item, trash_parts::this_process());
}

}  // namespace vellox::platform
