#include "platform/root_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/changes.h"
#include "platform/command_work.h"
#include "platform/fs.h"
#include "platform/kernel_calls.h"
#include "platform/mounts.h"

namespace vellox::platform {

namespace stdfs = std::filesystem;

namespace {

// Links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

std::string without_trailing_separators(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The part of text below base ("a/b" of "<base>/a/b"); nothing for base
// itself, for a path beside it or for the file-system root as base.
std::optional<std::string> below(const std::string& text, const std::string& base) {
  if (base.size() < 2 || text.size() <= base.size() + 1 || text.compare(0, base.size(), base) != 0 ||
      text[base.size()] != '/')
    return std::nullopt;
  std::size_t start = base.size() + 1;
  while (start < text.size() && text[start] == '/') ++start;
  std::size_t end = text.size();
  while (end > start && text[end - 1] == '/') --end;
  if (end == start) return std::nullopt;
  return text.substr(start, end - start);
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int read_link_at(int dir, const std::string& name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      out = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

// The part of an absolute text below the root's real path ("" for the root
// itself): where the folder lay when opened, else where it lies now (a
// folder moved since, reached through a link left at its path).
std::optional<std::string> below_real_path(const RootFolder& root, const std::string& text) {
  const std::string whole = without_trailing_separators(text);
  if (whole == root.opened_real_path().native()) return std::string();
  if (auto rel = below(text, root.opened_real_path().native())) return rel;
  const stdfs::path now = root.real_path();
  if (now == root.opened_real_path()) return std::nullopt;
  if (whole == now.native()) return std::string();
  return below(text, now.native());
}

// The resolution the kernel cannot do in one call: a link with an absolute
// target (which RESOLVE_BENEATH refuses outright) is followed when the
// target lies inside the root's real path, from the root's descriptor;
// every other step is taken name by name without following anything the
// walk has not looked at itself. A descriptor, or -errno (EXDEV: the path
// leads out of the root).
int walk_below(const RootFolder& root, const std::string& rel, int flags, mode_t mode) {
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  std::vector<UniqueFd> folders;  // the folders entered below the root
  auto current = [&] { return folders.empty() ? root.fd() : folders.back().get(); };
  std::deque<std::string> todo;
  for (auto& part : split(rel)) todo.push_back(std::move(part));
  int hops = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.empty()) return -EXDEV;
      folders.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat st {};
    if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!last || errno != ENOENT) return -errno;
      const int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd >= 0 ? fd : -errno;
    }
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++hops > kMaxLinkHops) return -ELOOP;
      std::string target;
      if (int e = read_link_at(current(), name, target)) return -e;
      if (target.starts_with('/')) {
        std::optional<std::string> rest = below_real_path(root, target);
        if (!rest) return -EXDEV;
        folders.clear();
        target = *rest;
      }
      auto parts = split(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      const int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return -errno;
      return fd;
    }
    UniqueFd next(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -errno;
    folders.push_back(std::move(next));
  }
  // The path ended at a folder ("a/b/.." or a link to one).
  const int fd = ::openat(current(), ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// rel resolved below the root and opened with flags: a descriptor, or
// -errno (EXDEV: the path leads out of the root).
int open_below(const RootFolder& root, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? (mode & 07777) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere in the file system raced a ".." step; the
  // kernel asks for another try.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root.fd(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN || errno == EINTR) continue;
    // EXDEV: a step out, or a link with an absolute target that may still
    // land inside; ENOSYS: a kernel without openat2.
    if (errno == EXDEV || errno == ENOSYS) return walk_below(root, rel, flags, mode);
    return -errno;
  }
  return walk_below(root, rel, flags, mode);
}

// The part of path below the root: "" for the root itself. A path that does
// not lie below the root by its text is none of the root's: it fails here,
// and nothing of it reaches the disk.
IoResult<std::string> relative_below(const RootFolder& root, const stdfs::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with('/')) {
    std::string rel = without_trailing_separators(text);
    if (rel == "." || rel == "/") rel.clear();
    return rel;
  }
  if (without_trailing_separators(text) == root.path().native()) return std::string();
  if (auto rel = below(text, root.path().native())) return std::move(*rel);
  if (auto rel = below_real_path(root, text)) return std::move(*rel);
  return err(beneath::outside_root_error());
}

IoError error_of(int errnum) { return errnum == EXDEV ? beneath::outside_root_error() : IoError::from_errno(errnum); }

constexpr decltype(statfs::f_type) kFuseMagic = 0x65735546;
constexpr decltype(statfs::f_type) kMsdosMagic = 0x4d44;  // FAT and vfat
constexpr decltype(statfs::f_type) kExfatMagic = 0x2011BAB0;
constexpr decltype(statfs::f_type) kOverlayMagic = 0x794c7630;
constexpr decltype(statfs::f_type) kSmbMagic = 0xFE534D42;
constexpr decltype(statfs::f_type) kCifsMagic = static_cast<decltype(statfs::f_type)>(0xFF534D42);

// Whether the file system keeps a folder's inode number while the folder
// lies there. FAT and exFAT make one up whenever the kernel loads the
// folder, FUSE hands out the daemon's node numbers (given anew after the
// kernel forgets a folder), an overlay whose layers lie on two file systems
// numbers its folders itself, and an SMB share without server numbers
// makes them up: after a cache drop the same folder shows another number.
bool keeps_inode_numbers(decltype(statfs::f_type) type) {
  return type != kFuseMagic && type != kMsdosMagic && type != kExfatMagic && type != kOverlayMagic &&
         type != kSmbMagic && type != kCifsMagic;
}

// The kernel's handle of the open folder where it lasts as long as the
// folder: one the file system gives because it can open the folder from it
// again later, not FUSE's (the daemon's node number, given anew after a
// cache drop), nor FAT's (made of the made-up inode number). An overlay
// gives such a handle only where it is set up for it, but always one that
// names the folder by its layers' own handles, which lasts as they do;
// asked of any other file system, that kind is only its inode number.
std::string lasting_handle(int fd, decltype(statfs::f_type) type) {
  if (type == kFuseMagic || type == kMsdosMagic || type == kExfatMagic) return {};
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* head = reinterpret_cast<file_handle*>(buffer);
  int mount_id = 0;
  head->handle_bytes = MAX_HANDLE_SZ;
  if (handle_of(fd, type == kOverlayMagic ? kHandleFid : 0, head, &mount_id) != 0) return {};
  if (head->handle_bytes == 0 || head->handle_bytes > MAX_HANDLE_SZ) return {};
  std::string out = std::to_string(head->handle_type) + ":";
  out.append(reinterpret_cast<const char*>(head->f_handle), head->handle_bytes);
  return out;
}

// The identity of an open folder.
IoResult<FolderIdentity> identity_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return err(IoError::last());
  FolderIdentity id;
  id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.inode = sx.stx_ino;
  // A birth time of exactly zero is none kept: the top folder of a vfat
  // volume has no creation time on disk and shows 0 (with inode 1) on every
  // such volume, so it cannot tell one volume's from another's.
  if ((sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0))
    id.birth = std::make_pair(std::int64_t{sx.stx_btime.tv_sec}, sx.stx_btime.tv_nsec);
  // Where there is no birth time the generation tells a folder made anew
  // from the one it replaced (ext2/3, some network file systems); many file
  // systems answer ENOTTY.
  if (!id.birth) {
    int generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) id.generation = static_cast<std::uint32_t>(generation);
  }
  struct statfs st {};
  if (::fstatfs(fd, &st) == 0) {
    id.numbers_kept = keeps_inode_numbers(st.f_type);
    id.handle = lasting_handle(fd, st.f_type);
    id.file_system = file_system_id(fd, st);
  } else {
    id.numbers_kept = false;
  }
  return id;
}

std::string tidy_path(const stdfs::path& path) { return without_trailing_separators(path.lexically_normal().native()); }

}  // namespace

// ---- The one rule for "the same folder" ----

namespace {

// Two folders held open at once, by the device and inode they show.
bool held_are_one(dev_t a_device, ino_t a_inode, dev_t b_device, ino_t b_inode) {
  return a_device == b_device && a_inode == b_inode;
}

Sameness same() { return {Sameness::Same, {}}; }
Sameness another() { return {Sameness::Another, {}}; }
Sameness cannot_tell(std::string why) { return {Sameness::CannotTell, std::move(why)}; }

constexpr const char* kTwoDrivesShowIt =
    "같은 파일 시스템 고유번호를 보이는 드라이브가 둘 이상 연결되어 있어 어느 쪽이 그 폴더인지 알 수 없습니다";
constexpr const char* kNotHeard = "다른 드라이브가 제때 응답하지 않아 같은 폴더인지 알 수 없습니다";

// What the folder's file-system id tells: Same while no other mounted file
// system shows it.
Sameness told_by_its_id(const RootFolder& folder) {
  const std::optional<bool> elsewhere = id_shown_by_another_file_system(folder.fd(), folder.identity().file_system);
  if (!elsewhere) return cannot_tell(kNotHeard);
  if (!*elsewhere) return same();
  Sameness two = cannot_tell(kTwoDrivesShowIt);
  two.two_drives = true;
  return two;
}

}  // namespace

Sameness judge_unremembered(const RootFolder& folder) {
  if (folder.identity().file_system.empty()) return same();
  return told_by_its_id(folder);
}

bool kept_signs_agree(const FolderIdentity& a, const FolderIdentity& b) {
  if (!a.file_system.empty() && !b.file_system.empty() ? a.file_system != b.file_system : a.device != b.device)
    return false;
  if (!a.handle.empty() && !b.handle.empty() ? a.handle != b.handle : a.inode != b.inode) return false;
  if (a.birth && b.birth && *a.birth != *b.birth) return false;
  return !(a.generation && b.generation && *a.generation != *b.generation);
}

bool same_folder_now(const RootFolder& a, const RootFolder& b) {
  return held_are_one(a.device(), a.inode(), b.device(), b.inode());
}

Sameness RootPlace::judge(const RootFolder& folder) const {
  const FolderIdentity& now = folder.identity();
  if (identity.weak() && confirm) {
    // Nothing the file system keeps tells this folder: the place and what
    // it holds must. A folder on a file system that does keep its folders
    // apart lies on another one than the storage's.
    if (!now.weak() || tidy_path(folder.path()) != tidy_path(path)) return another();
    if (now.birth && identity.birth && *now.birth != *identity.birth) return another();
    if (!confirm(folder)) return another();
    const bool same_file_system = !now.file_system.empty() && !identity.file_system.empty()
                                      ? now.file_system == identity.file_system
                                      : now.device == identity.device;
    // The drive plugged in again comes back under another device number:
    // only once the file system it was is mounted nowhere, since two file
    // systems mounted at once are two drives.
    return same_file_system || !file_system_mounted(file_system) ? same() : another();
  }
  if (!kept_signs_agree(now, identity)) return another();
  // The folder where it was read, its file system not seen gone since: the
  // numbers are the file system's still (the normal path, nothing more
  // read). Without an id of the file system's own, the device decided.
  if ((now.device == identity.device && !seen_gone) || now.file_system.empty() || identity.file_system.empty())
    return same();
  // Another device, or the same number handed out again: the id speaks only
  // while no other mounted file system shows it, and what the caller says
  // tells the folder must be there too.
  if (confirm && !confirm(folder)) return another();
  const Sameness told = told_by_its_id(folder);
  if (!told.two_drives) return told;
  // A drive and its byte copy mounted at once. Where the place's own path
  // still leads to the folder remembered, on its own device, that is the
  // folder, and this one the copy.
  if (!seen_gone && now.device != identity.device) {
    if (auto there = RootFolder::open(path); there && (*there)->device() == identity.device &&
                                              kept_signs_agree((*there)->identity(), identity))
      return another();
  }
  return told;
}

bool RootPlace::holds(const RootFolder& folder) const { return judge(folder).answer == Sameness::Same; }

IoResult<std::shared_ptr<const RootFolder>> RootPlace::open() const {
  auto folder = VELLOX_TRY(RootFolder::open(path, confirm));
  const Sameness judged = judge(*folder);
  if (judged.answer == Sameness::CannotTell)
    return err(IoError::from_kind(IoKind::NotFound, judged.why + ": " + path.string()));
  if (judged.answer != Sameness::Same)
    return err(IoError::from_kind(IoKind::NotFound, "다른 폴더로 바뀌었습니다: " + path.string()));
  return folder;
}

RootPlace RootFolder::place() const {
  RootPlace out{path_, identity_, confirm_, {}};
  if (identity_.weak()) out.file_system = file_system_of(fd_.get());
  return out;
}

IoResult<std::shared_ptr<const RootFolder>> RootFolder::open(const stdfs::path& path, Confirm confirm) {
  if (has_nul(path)) return err(nul_error());
  // Before the open, which may be what waits on a volume that does not
  // answer: whoever waits for the command then asks that volume.
  note_work_root(path);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  return held(std::move(fd), path, std::move(confirm));
}

IoResult<std::shared_ptr<const RootFolder>> RootFolder::reopened_as_it_is_now() const {
  UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  return held(std::move(fd), path_, confirm_);
}

bool copies_up_on_write(const RootFolder& folder) {
  constexpr decltype(statfs::f_type) kOverlay = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC
  struct statfs st {};
  return ::fstatfs(folder.fd(), &st) == 0 && st.f_type == kOverlay;
}

IoResult<FolderIdentity> folder_identity(int folder_fd) { return identity_of(folder_fd); }

IoResult<std::shared_ptr<const RootFolder>> RootFolder::open(Under under, const stdfs::path& path) {
  if (under.is_outside()) return open(path);
  auto fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_DIRECTORY));
  return held(std::move(fd), beneath::shown(under, path));
}

IoResult<std::shared_ptr<const RootFolder>> RootFolder::held(UniqueFd fd, const stdfs::path& path, Confirm confirm) {
  auto root = std::shared_ptr<RootFolder>(new RootFolder());
  root->fd_ = std::move(fd);
  root->confirm_ = std::move(confirm);
  root->identity_ = VELLOX_TRY(identity_of(root->fd_.get()));
  root->path_ = without_trailing_separators(path.native());
  std::string real;
  if (read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(root->fd_.get()), real) == 0 && real.starts_with('/'))
    root->real_path_ = without_trailing_separators(real);
  else
    root->real_path_ = root->path_;
  return std::shared_ptr<const RootFolder>(std::move(root));
}

stdfs::path RootFolder::real_path() const {
  std::string now;
  if (read_link_at(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd_.get()), now) == 0 && now.starts_with('/'))
    return without_trailing_separators(std::move(now));
  return real_path_;
}

namespace {

// What open_own does at a link in place of a folder.
enum class AtLink {
  Fail,
  Replace,  // taken away and a folder made instead
  Follow,   // the user's own: followed to the folder it leads to
};

// One step of open_own: the folder `name` directly in `dir`.
IoResult<UniqueFd> open_own_step(int dir, const stdfs::path& shown, const std::string& name, bool make,
                                 AtLink at_link) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const auto users_own = [&](UniqueFd fd) -> IoResult<UniqueFd> {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(IoError::last());
    if (st.st_uid != ::geteuid())
      return err(IoError::from_kind(IoKind::PermissionDenied, "다른 사용자의 폴더입니다: " + shown.string()));
    return fd;
  };
  // Another program that keeps putting things in the name's place gets a
  // few rounds, then an error.
  for (int round = 0; round < 4; ++round) {
    UniqueFd fd(::openat(dir, name.c_str(), kFlags));
    if (fd) return users_own(std::move(fd));
    const int e = errno;
    if (e == ENOENT && make) {
      if (int planned = count_mutating_call("create_dir")) return err(IoError::from_errno(planned));
      report_change(shown);
      if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) return err(IoError::last());
      continue;
    }
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(st.st_mode))
        return err(IoError::from_kind(IoKind::Other, "폴더가 아닙니다: " + shown.string()));
      if (at_link == AtLink::Follow) {
        // Whatever the link leads to when it is opened is what is judged.
        UniqueFd followed(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (followed) return users_own(std::move(followed));
        if (errno == ENOENT || errno == ENOTDIR)
          return err(IoError::from_kind(IoKind::Other, "링크가 폴더로 이어지지 않습니다: " + shown.string()));
        return err(IoError::last());
      }
      if (!make || at_link != AtLink::Replace)
        return err(IoError::from_kind(IoKind::Other, "폴더 자리에 링크가 있습니다: " + shown.string()));
      if (int planned = count_mutating_call("remove_file")) return err(IoError::from_errno(planned));
      report_change(shown);
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return err(IoError::last());
      continue;
    }
    return err(IoError::from_errno(e));
  }
  return err(IoError::from_errno(ELOOP));
}

}  // namespace

IoResult<std::shared_ptr<const RootFolder>> RootFolder::open_own(const stdfs::path& base,
                                                                 const std::vector<std::string>& names, Own how,
                                                                 First first) {
  if (has_nul(base)) return err(nul_error());
  if (names.empty()) return err(IoError::from_errno(EINVAL));
  note_work_root(base);
  for (const auto& name : names)
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return err(IoError::from_errno(EINVAL));
  UniqueFd at(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return err(IoError::last());
  stdfs::path shown = without_trailing_separators(base.native());
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown /= names[i];
    const AtLink at_link = i == 0 && first == First::UsersLinkFollowed ? AtLink::Follow
                           : i + 1 == names.size()                     ? AtLink::Replace
                                                                       : AtLink::Fail;
    auto next = open_own_step(at.get(), shown, names[i], how == Own::Made, at_link);
    if (!next) return err(std::move(next).error());
    at = std::move(*next);
  }
  return held(std::move(at), shown);
}

IoResult<std::shared_ptr<const RootFolder>> RootFolder::open_beneath(Under under, const stdfs::path& path) {
  if (has_nul(path)) return err(nul_error());
  auto fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  return held(std::move(fd), beneath::shown(under, path));
}

IoResult<std::string> RootFolder::read_entry(std::string_view name, std::size_t most) const {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return err(IoError::from_errno(EINVAL));
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last());
  if (!S_ISREG(st.st_mode)) return err(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n_read = ::read(fd.get(), buf, sizeof buf);
    if (n_read < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (n_read == 0) break;
    if (out.size() + static_cast<std::size_t>(n_read) > most) return err(IoError::from_errno(EFBIG));
    out.append(buf, static_cast<std::size_t>(n_read));
  }
  return out;
}

IoResult<std::optional<FolderLock>> lock_folder_until(const RootFolder& folder,
                                                      std::chrono::steady_clock::time_point until) {
  // A descriptor of its own: a lock is the open file's, so one taken
  // through a descriptor another holder of this process shares would be
  // that holder's too.
  UniqueFd fd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  // The system has no lock wait with an end: it is asked without waiting,
  // again and again, until the end has come.
  constexpr auto kAgainAfter = std::chrono::milliseconds(20);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FolderLock>(FolderLock(std::move(fd)));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::optional<FolderLock>(FolderLock(std::move(fd)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::optional<FolderLock>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAgainAfter, until - now));
  }
}

bool keeps_own_change_times(Under under, const stdfs::path& folder) {
  struct statfs st {};
  const int got = under.root() ? ::fstatfs(under.root()->fd(), &st)
                  : under.is_outside() ? ::statfs(folder.c_str(), &st)
                                       : -1;
  if (got != 0) return false;
  constexpr decltype(statfs::f_type) kExt = 0xEF53, kXfs = 0x58465342,
                                     kBtrfs = static_cast<decltype(statfs::f_type)>(0x9123683E),
                                     kF2fs = static_cast<decltype(statfs::f_type)>(0xF2F52010), kTmpfs = 0x01021994;
  return st.f_type == kExt || st.f_type == kXfs || st.f_type == kBtrfs || st.f_type == kF2fs || st.f_type == kTmpfs;
}

bool names_root_folder(const stdfs::path& path, const RootFolder& root) {
  if (has_nul(path)) return false;
  RootPlace place = root.place();
  place.path = path;
  return place.open().ok();
}

IoResult<bool> lies_within(const RootFolder& folder, const RootFolder& other) {
  return lies_within(folder.fd(), other);
}

IoResult<bool> lies_within(int folder_fd, const RootFolder& other) {
  // A folder has one parent: ".." of the open folder is where it lies now,
  // whatever its path said when it was opened.
  constexpr int kMostLevels = 4096;
  UniqueFd current(::openat(folder_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return err(IoError::last());
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return err(IoError::last());
  for (int level = 0; level < kMostLevels; ++level) {
    if (held_are_one(st.st_dev, st.st_ino, other.device(), other.inode())) return true;
    UniqueFd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return err(IoError::last());
    struct stat up_st {};
    if (::fstat(up.get(), &up_st) != 0) return err(IoError::last());
    if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino) return false;  // the top of the tree
    current = std::move(up);
    st = up_st;
  }
  return err(IoError::from_errno(ELOOP));
}

IoResult<bool> is_mount_root(const RootFolder& folder) {
  struct statx sx {};
  if (::statx(folder.fd(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &sx) != 0) return err(IoError::last());
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  UniqueFd up(::openat(folder.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return err(IoError::last());
  struct statx up_sx {};
  if (::statx(up.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &up_sx) != 0) return err(IoError::last());
  // The top of the tree is its own parent.
  if (up_sx.stx_dev_major == sx.stx_dev_major && up_sx.stx_dev_minor == sx.stx_dev_minor && up_sx.stx_ino == sx.stx_ino)
    return true;
  if ((sx.stx_mask & STATX_MNT_ID) && (up_sx.stx_mask & STATX_MNT_ID)) return sx.stx_mnt_id != up_sx.stx_mnt_id;
  return up_sx.stx_dev_major != sx.stx_dev_major || up_sx.stx_dev_minor != sx.stx_dev_minor;
}

IoResult<bool> folders_apart(const RootFolder& a, const RootFolder& b) {
  if (VELLOX_TRY(lies_within(a, b)) || VELLOX_TRY(lies_within(b, a))) return false;
  if (a.device() != b.device()) return true;
  return !VELLOX_TRY(is_mount_root(a)) && !VELLOX_TRY(is_mount_root(b));
}

namespace beneath {

IoError outside_root_error() {
  return IoError::from_kind(IoKind::OutsideRoot, "저장 폴더 밖으로 이어지는 링크를 지나는 경로입니다");
}

namespace {

// A root folder deleted since it was opened still lists, empty: to a
// caller that is no storage with nothing in it but one that is gone.
IoResult<void> check_root_still_there(const RootFolder& root) {
  struct stat st {};
  if (::fstat(root.fd(), &st) != 0) return err(IoError::last());
  if (st.st_nlink == 0) return err(IoError::from_kind(IoKind::NotFound, "저장 폴더가 지워졌습니다"));
  return {};
}

}  // namespace

IoResult<Located> locate(Under under, const stdfs::path& path) {
  Located out;
  if (under.missing()) return err(IoError::from_kind(IoKind::NotFound, "저장 폴더가 열려 있지 않습니다"));
  if (under.is_outside()) {
    out.name = path.native();
    return out;
  }
  const RootFolder& root = *under.root();
  const std::string rel = VELLOX_TRY(relative_below(root, path));
  out.below_root = true;
  // The root itself is found as "." of its own descriptor: it can be looked
  // at, and a rename or removal of it fails (that is a call on its parent
  // folder, outside).
  if (rel.empty()) {
    VELLOX_TRY(check_root_still_there(root));
    out.dir = root.fd();
    out.name = ".";
    return out;
  }
  const std::size_t slash = rel.rfind('/');
  out.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (out.name == "." || out.name == "..")
    return err(IoError::from_kind(IoKind::InvalidInput, "파일 이름이 없는 경로: " + path.native()));
  if (slash == std::string::npos) {
    out.dir = root.fd();
    return out;
  }
  const std::string parent = rel.substr(0, slash);
  // Opened for reading where it may be, so that the folder can be synced
  // through the same descriptor; a folder that may only be searched is
  // still one to resolve names from.
  int fd = open_below(root, parent, O_RDONLY | O_DIRECTORY, 0);
  if (fd == -EACCES) fd = open_below(root, parent, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return err(error_of(-fd));
  out.parent = UniqueFd(fd);
  out.dir = fd;
  return out;
}

IoResult<std::pair<Located, Located>> locate_both(Under under, const stdfs::path& a, const stdfs::path& b) {
  auto first = VELLOX_TRY(locate(under, a));
  // The folder part and the name of a path, by its text.
  auto split_last = [](const std::string& text) {
    const std::string whole = without_trailing_separators(text);
    const std::size_t slash = whole.rfind('/');
    if (slash == std::string::npos) return std::pair<std::string, std::string>{};
    return std::pair{without_trailing_separators(whole.substr(0, slash + 1)), whole.substr(slash + 1)};
  };
  const auto [a_folder, a_name] = split_last(a.native());
  auto [b_folder, b_name] = split_last(b.native());
  if (first.below_root && !a_folder.empty() && a_folder == b_folder && !b_name.empty() && b_name != "." &&
      b_name != "..") {
    Located second;
    second.below_root = true;
    second.dir = first.dir;
    second.name = std::move(b_name);
    return std::pair{std::move(first), std::move(second)};
  }
  auto second = VELLOX_TRY(locate(under, b));
  return std::pair{std::move(first), std::move(second)};
}

IoResult<UniqueFd> open(Under under, const stdfs::path& path, int flags, mode_t mode) {
  if (under.missing()) return err(IoError::from_kind(IoKind::NotFound, "저장 폴더가 열려 있지 않습니다"));
  if (!under.is_outside()) {
    const std::string rel = VELLOX_TRY(relative_below(*under.root(), path));
    if (rel.empty()) VELLOX_TRY(check_root_still_there(*under.root()));
    const int fd = open_below(*under.root(), rel.empty() ? std::string(".") : rel, flags, mode);
    if (fd < 0) return err(error_of(-fd));
    return UniqueFd(fd);
  }
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return err(IoError::last());
  return fd;
}

stdfs::path shown(Under under, const stdfs::path& path) {
  if (under.is_outside() || !under.root() || path.native().starts_with('/')) return path;
  return under.root()->path() / path;
}

}  // namespace beneath

}  // namespace vellox::platform
