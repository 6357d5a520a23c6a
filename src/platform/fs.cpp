#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/changes.h"
#include "platform/command_work.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

namespace {

// ---------------------------------------------------------------------------
// Fault injection: test builds only. The app as shipped has no plan to
// follow and reads no variable that could make it fail or stop.

#ifdef VELLOX_TEST_HOOKS
struct FaultState {
  std::mutex mutex;
  FaultPlan plan;
  std::uint64_t count = 0;
  std::once_flag env_once;
};

FaultState& fault_state() {
  static FaultState state;
  return state;
}

std::optional<FaultPlan> parse_fault_env(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string s(text);
  FaultPlan plan;
  auto number = [](const std::string& t, std::uint64_t& out) {
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    errno = 0;
    unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
    if (errno != 0) return false;
    out = v;
    return true;
  };
  if (s.starts_with("fail:")) {
    std::string rest = s.substr(5);
    auto colon = rest.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::uint64_t k = 0, e = 0;
    if (!number(rest.substr(0, colon), k) || !number(rest.substr(colon + 1), e) || k == 0 || e == 0 || e > INT_MAX)
      return std::nullopt;
    plan.action = FaultPlan::Action::Fail;
    plan.at_call = k;
    plan.errnum = static_cast<int>(e);
    return plan;
  }
  if (s.starts_with("crash:")) {
    std::uint64_t k = 0;
    if (!number(s.substr(6), k) || k == 0) return std::nullopt;
    plan.action = FaultPlan::Action::Crash;
    plan.at_call = k;
    return plan;
  }
  if (s.starts_with("hold:")) {
    const std::string rest = s.substr(5);
    const auto colon = rest.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return std::nullopt;
    auto held = std::make_shared<std::atomic<bool>>(false);
    plan.before_call = [operation = rest.substr(0, colon), release = rest.substr(colon + 1), held](
                           std::uint64_t, std::string_view called) {
      if (called != operation || held->exchange(true)) return 0;
      // "<file>.held" says that the call is held now: a test that acts
      // meanwhile knows that the work has come that far.
      const std::string said = release + ".held";
      if (int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0) ::close(fd);
      // A minute at most: a run whose release never comes (its test gone)
      // still goes on, and the app can still end.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      struct stat st {};
      while (::stat(release.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return 0;
    };
    return plan;
  }
  return std::nullopt;
}

void load_env_plan_once(FaultState& st) {
  std::call_once(st.env_once, [&st] {
    const char* text = std::getenv("VELLOX_FAULT");
    if (auto plan = parse_fault_env(text)) {
      std::lock_guard lock(st.mutex);
      st.plan = *plan;
      st.count = 0;
    } else if (text && *text) {
      std::fprintf(stderr, "VELLOX_FAULT ignored: %s\n", text);
    }
  });
}

}  // namespace

// Counts one mutating call. Returns the errno that the plan makes this call
// fail with, or 0 to go ahead.
int count_mutating_call(std::string_view operation) {
  if (int given_up = given_up_errno()) return given_up;
  FaultState& st = fault_state();
  load_env_plan_once(st);
  std::uint64_t n = 0;
  std::function<int(std::uint64_t, std::string_view)> before_call;
  {
    std::lock_guard lock(st.mutex);
    n = ++st.count;
    before_call = st.plan.before_call;
  }
  // Outside the lock: the hook may itself reach the disk through here.
  const int hooked = before_call ? before_call(n, operation) : 0;
  // A hook that held the call stands for a volume that did: the call is
  // made once it lets go, and fails if the work was given up meanwhile.
  if (int given_up = given_up_errno()) return given_up;
  std::lock_guard lock(st.mutex);
  if (st.plan.action == FaultPlan::Action::None || n != st.plan.at_call) return hooked;
  if (st.plan.action == FaultPlan::Action::Crash) {
    std::fflush(stderr);
    _exit(86);
  }
  return st.plan.errnum;
}

int listing_fault(const fs::path& folder) {
  FaultState& st = fault_state();
  load_env_plan_once(st);
  std::function<int(const fs::path&)> before_listing;
  {
    std::lock_guard lock(st.mutex);
    before_listing = st.plan.before_listing;
  }
  return before_listing ? before_listing(folder) : 0;
}
#else
}  // namespace
#endif

namespace {

// ---------------------------------------------------------------------------
// Helpers

template <class T>
IoResult<T> errno_error() {
  return err(IoError::last());
}

FileTimeMs to_ms(std::int64_t sec, std::int64_t nsec) { return sec * 1000 + nsec / 1000000; }

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// An empty path would reach the kernel as "" and fail with ENOENT anyway;
// a NUL inside would silently cut the path short, so it never gets there.

// The folder part of a path as parent_path() gives it ("." for a bare
// name), taken from the text: every rename and save asks for it, and
// splitting the path into components costs more than the look.
fs::path parent_or_dot(const fs::path& p) {
  const std::string& s = p.native();
  if (s.empty()) return fs::path(".");
  std::size_t end = s.size();
  if (s.back() == '/') {
    while (end > 1 && s[end - 1] == '/') --end;
    return fs::path(s.substr(0, end));
  }
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return fs::path(".");
  std::size_t cut = slash;
  while (cut > 0 && s[cut - 1] == '/') --cut;
  return fs::path(cut == 0 ? std::string("/") : s.substr(0, cut));
}

int fsync_open_dir(const UniqueFd& fd) {
  int rc = ::fsync(fd.get());
  int saved = errno;
  // Some file systems cannot sync a folder; that says nothing about the data.
  if (rc != 0 && saved != EINVAL && saved != EROFS) return saved;
  return 0;
}

// The folder that holds a located entry, synced; errors of the open are
// the caller's to ignore: the step before it has happened.
void fsync_folder_of(const beneath::Located& at, const fs::path& path) {
  if (at.below_root) {
    // The located folder is open for reading unless it could only be
    // searched (EBADF): then it is opened once more to be synced.
    if (::fsync(at.dir) == 0 || errno != EBADF) return;
    UniqueFd fd(::openat(at.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)fsync_open_dir(fd);
    return;
  }
  UniqueFd fd(::open(parent_or_dot(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)fsync_open_dir(fd);
}

// After a rename or exchange between two folders: each synced once.
void sync_both_folders(const beneath::Located& a, const fs::path& a_path, const beneath::Located& b,
                       const fs::path& b_path) {
  fsync_folder_of(b, b_path);
  bool same = false;
  if (a.below_root && b.below_root) {
    struct stat sa {}, sb {};
    same = a.dir == b.dir ||
           (::fstat(a.dir, &sa) == 0 && ::fstat(b.dir, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino);
  } else if (!a.below_root && !b.below_root) {
    same = parent_or_dot(a_path).native() == parent_or_dot(b_path).native();
  }
  if (!same) fsync_folder_of(a, a_path);
}

int write_all_fd(int fd, std::string_view bytes, std::string& text_error) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, std::min<std::size_t>(left, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      text_error = "failed to write whole buffer";
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// What is read as a file's bytes must be a regular file: a FIFO, a socket or
// a device would block, never end or have side effects.
IoError not_regular_error(mode_t mode) {
  const char* what = S_ISFIFO(mode)                      ? "FIFO"
                     : S_ISSOCK(mode)                    ? "소켓"
                     : (S_ISCHR(mode) || S_ISBLK(mode)) ? "장치"
                                                         : "특수 파일";
  return IoError::from_kind(IoKind::Other, std::string("일반 파일이 아닙니다 (") + what + ")");
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading

namespace {

FileIdentity identity_of(const struct statx& sx) {
  FileIdentity out;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  out.size = sx.stx_size;
  out.modified_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
  return out;
}

FileTimes times_of(const struct statx& sx) {
  FileTimes out;
  out.modified = to_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  out.changed = to_ms(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  if (sx.stx_mask & STATX_BTIME) out.created = to_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  if (sx.stx_mask & STATX_SIZE) out.size = sx.stx_size;
  out.modified_ns = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * 1'000'000'000 + sx.stx_mtime.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  return out;
}

// Reads an open file to its end and closes it.
IoResult<std::string> read_open_file(UniqueFd fd, std::uint64_t size_hint) {
  std::string out;
  if (size_hint > 0) out.reserve(static_cast<std::size_t>(size_hint));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

IoResult<FileContent> read_file_content(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come, and a device may wait for its hardware; with it the open returns
  // at once and the type is judged on the descriptor itself, so nothing can
  // be swapped in between.
  //
  // O_NOATIME: reading a memo is no reason to write its inode. Under
  // relatime a read after each save would change the access time, and the
  // next flush (the save's own, for one) would carry that to the journal.
  // Only the file's owner may ask for it; others read it the usual way.
  auto opened = beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOATIME);
  if (!opened && opened.error().os_code() == EPERM) opened = beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    // A socket cannot be opened at all (ENXIO); say what it is.
    if (opened.error().os_code() == ENXIO) {
      if (auto st = stat_path(under, path); st && !S_ISREG(st->mode)) return err(not_regular_error(st->mode));
    }
    return err(std::move(opened).error());
  }
  UniqueFd fd = std::move(*opened);
  // The type, mode and times of the very file that is read, in one call.
  struct statx sx {};
  const unsigned wanted = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(fd.get(), "", AT_EMPTY_PATH, wanted, &sx) != 0) return err(IoError::from_errno(errno));
  if (S_ISDIR(sx.stx_mode)) return err(IoError::from_errno(EISDIR));
  if (!S_ISREG(sx.stx_mode)) return err(not_regular_error(sx.stx_mode));
  auto bytes = VELLOX_TRY(read_open_file(std::move(fd), sx.stx_size));
  return FileContent{std::move(bytes), sx.stx_mode, times_of(sx), identity_of(sx)};
}

IoResult<std::string> read_file(Under under, const fs::path& path) {
  auto content = VELLOX_TRY(read_file_content(under, path));
  return std::move(content.bytes);
}

IoResult<std::string> read_regular_file_no_follow(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  // O_NONBLOCK keeps a FIFO planted under the name from holding the open.
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return err(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  return read_open_file(std::move(fd), static_cast<std::uint64_t>(st.st_size));
}

namespace {

FileStat file_stat_of(const struct stat& st) {
  FileStat out;
  out.type = type_of_mode(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mode = st.st_mode;
  out.inode = st.st_ino;
  out.device = st.st_dev;
  out.modified = to_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

}  // namespace

IoResult<FileStat> stat_path(Under under, const fs::path& path, bool follow_links) {
  if (has_nul(path)) return err(nul_error());
  struct stat st {};
  if (follow_links) {
    UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_PATH));
    if (::fstat(fd.get(), &st) != 0) return errno_error<FileStat>();
  } else {
    auto at = VELLOX_TRY(beneath::locate(under, path));
    if (::fstatat(at.dir, at.c_name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error<FileStat>();
  }
  return file_stat_of(st);
}

IoResult<HeldEntry> hold_entry(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_PATH | O_NOFOLLOW));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error<HeldEntry>();
  return HeldEntry{std::move(fd), file_stat_of(st)};
}

bool exists(Under under, const fs::path& path) {
  return static_cast<bool>(stat_path(under, path, /*follow_links=*/false));
}

bool is_directory(Under under, const fs::path& path) {
  auto st = stat_path(under, path, /*follow_links=*/true);
  return st && st->type == EntryType::Directory;
}

namespace {

// Reads one folder's entries (without "." and "..") and hands each to
// on_entry with the open folder, so that callers can look at an entry
// relative to it. The result is sorted by name: directory order is
// arbitrary, and a fixed order keeps every caller repeatable.
template <class Entry, class OnEntry>
IoResult<std::vector<Entry>> read_dir(Under under, const fs::path& path, OnEntry on_entry) {
  if (has_nul(path)) return err(nul_error());
  if (int e = listing_fault(path)) return err(IoError::from_errno(e));
  UniqueFd dfd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_DIRECTORY));
  DIR* dir = ::fdopendir(dfd.get());
  if (!dir) return err(IoError::from_errno(errno));
  const int dirfd = dfd.release();  // the folder stream closes it from here on
  std::vector<Entry> out;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        int saved = errno;
        ::closedir(dir);
        return err(IoError::from_errno(saved));
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = std::string(name);
    on_entry(dirfd, *ent, e);
    out.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

// The entry's type from the folder listing; std::nullopt when the file
// system did not say (DT_UNKNOWN) and the caller must ask.
std::optional<EntryType> listed_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::File;
    case DT_DIR: return EntryType::Directory;
    case DT_LNK: return EntryType::Symlink;
    case DT_UNKNOWN: return std::nullopt;
    default: return EntryType::Other;
  }
}

}  // namespace

IoResult<std::vector<DirEntry>> list_dir(Under under, const fs::path& path) {
  return read_dir<DirEntry>(under, path, [](int dfd, const struct dirent& ent, DirEntry& e) {
    if (auto type = listed_type(ent.d_type)) {
      e.type = *type;
      return;
    }
    struct stat st {};
    if (::fstatat(dfd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) e.type = type_of_mode(st.st_mode);
  });
}

namespace {

// The statx of what path names, links followed, resolved as every call is:
// one call where the last name is no link, the open of the whole path
// otherwise (and for any path the entry's folder cannot be found for).
IoResult<void> statx_followed(Under under, const fs::path& path, unsigned mask, struct statx& sx) {
  if (auto at = beneath::locate(under, path)) {
    if (::statx(at->dir, at->c_name(), AT_SYMLINK_NOFOLLOW, mask | STATX_TYPE, &sx) != 0) return errno_error<void>();
    if ((sx.stx_mask & STATX_TYPE) && !S_ISLNK(sx.stx_mode)) return {};
  }
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_PATH));
  if (::statx(fd.get(), "", AT_EMPTY_PATH, mask, &sx) != 0) return errno_error<void>();
  return {};
}

}  // namespace

IoResult<FileTimes> file_times(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  struct statx sx {};
  VELLOX_TRY(statx_followed(under, path, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, sx));
  return times_of(sx);
}

IoResult<FileTimes> open_file_times(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0)
    return err(IoError::last());
  return times_of(sx);
}

IoResult<FileIdentity> file_identity(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  struct statx sx {};
  VELLOX_TRY(statx_followed(under, path, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME, sx));
  return identity_of(sx);
}

IoResult<std::vector<DirEntryWithTimes>> list_dir_with_times(
    Under under, const fs::path& path, const std::function<bool(std::string_view name, EntryType type)>& wants_times) {
  return read_dir<DirEntryWithTimes>(under, path, [&](int dfd, const struct dirent& ent, DirEntryWithTimes& e) {
    if (auto type = listed_type(ent.d_type)) {
      e.type = *type;
      if (wants_times(e.name, e.type)) {
        struct statx sx {};
        if (::statx(dfd, ent.d_name, AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) == 0) e.times = times_of(sx);
      }
      return;
    }
    // The type and, where wanted, the times come from one call.
    struct statx sx {};
    if (::statx(dfd, ent.d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_TYPE)) {
      e.type = type_of_mode(sx.stx_mode);
      if (wants_times(e.name, e.type)) e.times = times_of(sx);
    }
  });
}

IoResult<std::vector<std::optional<FileTimes>>> entry_times(Under under, const fs::path& dir, std::span<const std::string> names) {
  if (has_nul(dir)) return err(nul_error());
  UniqueFd dfd = VELLOX_TRY(beneath::open(under, dir, O_RDONLY | O_DIRECTORY));
  std::vector<std::optional<FileTimes>> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    // A name, not a path: nothing may lead out of this folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      continue;
    struct statx sx {};
    if (::statx(dfd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) == 0) out[i] = times_of(sx);
  }
  return out;
}

IoResult<fs::path> canonical(const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  if (path.empty()) return err(IoError::from_errno(ENOENT));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return errno_error<fs::path>();
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

bool exists_without_links(const fs::path& path) {
  if (has_nul(path) || path.empty()) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

IoResult<fs::path> read_link(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  auto at = VELLOX_TRY(beneath::locate(under, path));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(at.dir, at.c_name(), buf.data(), buf.size());
    if (n < 0) return errno_error<fs::path>();
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// Mutating

IoResult<void> write_new_file(Under under, const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_new_file(under, path, bytes, mode, false);
}

namespace {

// Creates path exclusively, hands it to made (when given), lets write put
// the bytes in, then fsyncs and closes it.
IoResult<void> write_new_file_with(Under under, const fs::path& path, mode_t mode, bool exact_mode,
                                   const std::function<int(int fd, std::string& text_error)>& write,
                                   const std::function<int(int fd, int dir, const char* name)>& made = nullptr) {
  if (has_nul(path)) return err(nul_error());
  report_change(beneath::shown(under, path));
  // Exclusive and without following links: a planted link or file at this
  // name makes the call fail instead of writing somewhere else.
  auto at = VELLOX_TRY(beneath::locate(under, path));
  UniqueFd fd(::openat(at.dir, at.c_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return errno_error<void>();
  if (made)
    if (int e = made(fd.get(), at.dir, at.c_name())) return err(IoError::from_errno(e));
  std::string text_error;
  int e = 0;
  if (exact_mode && ::fchmod(fd.get(), mode & 07777) != 0) e = errno;
  if (e == 0) e = write(fd.get(), text_error);
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  if (!fd.close() && e == 0 && errno != EINTR) e = errno;
  if (e == -1) return err(IoError::from_kind(IoKind::Other, text_error));
  if (e != 0) return err(IoError::from_errno(e));
  return {};
}

}  // namespace

IoResult<void> write_new_file(Under under, const fs::path& path, std::string_view bytes, mode_t mode, bool exact_mode) {
  if (int e = count_mutating_call("write_new_file")) return err(IoError::from_errno(e));
  return write_new_file_with(under, path, mode, exact_mode,
                             [&](int fd, std::string& text_error) { return write_all_fd(fd, bytes, text_error); });
}

IoResult<void> write_new_file_in_parts(Under under, const fs::path& path, const std::function<bool(std::string&)>& next_part,
                                       mode_t mode, bool exact_mode) {
  return write_new_file_made(under, path, next_part, mode, exact_mode, nullptr);
}

IoResult<void> write_new_file_made(Under under, const fs::path& path, const std::function<bool(std::string&)>& next_part,
                                   mode_t mode, bool exact_mode, const std::function<int(int fd, int dir, const char* name)>& made) {
  if (int e = count_mutating_call("write_new_file")) return err(IoError::from_errno(e));
  return write_new_file_with(
      under, path, mode, exact_mode,
      [&](int fd, std::string& text_error) {
        std::string part;
        for (bool more = true; more;) {
          part.clear();
          more = next_part(part);
          if (int e = write_all_fd(fd, part, text_error)) return e;
        }
        return 0;
      },
      made);
}

IoResult<void> replace_file(Under under, const fs::path& from, const fs::path& to) {
  if (int e = count_mutating_call("replace_file")) return err(IoError::from_errno(e));
  if (has_nul(from) || has_nul(to)) return err(nul_error());
  report_change(beneath::shown(under, from));
  report_change(beneath::shown(under, to));
  auto [src, dst] = VELLOX_TRY(beneath::locate_both(under, from, to));
  if (::renameat(src.dir, src.c_name(), dst.dir, dst.c_name()) != 0) return errno_error<void>();
  // The rename has happened; a folder that cannot be synced does not undo it,
  // and reporting a failure now would make the caller clean up a file that is
  // already in place.
  fsync_folder_of(dst, to);
  return {};
}

namespace {

// renameat2(RENAME_NOREPLACE) between two located entries.
IoResult<void> rename_located_no_replace(const beneath::Located& a, const beneath::Located& b) {
  if (::renameat2(a.dir, a.c_name(), b.dir, b.c_name(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    // File systems without RENAME_NOREPLACE (some network and FUSE mounts)
    // answer EINVAL. A file can still move without replacing through a hard
    // link; otherwise check for the target and rename.
    if (e != EINVAL) return err(IoError::from_errno(e));
    struct stat src {};
    if (::fstatat(a.dir, a.c_name(), &src, AT_SYMLINK_NOFOLLOW) != 0) return errno_error<void>();
    struct stat dst {};
    if (::fstatat(b.dir, b.c_name(), &dst, AT_SYMLINK_NOFOLLOW) == 0) return err(IoError::from_errno(EEXIST));
    if (S_ISDIR(src.st_mode)) {
      if (::renameat(a.dir, a.c_name(), b.dir, b.c_name()) != 0) return errno_error<void>();
    } else if (::linkat(a.dir, a.c_name(), b.dir, b.c_name(), 0) == 0) {
      if (::unlinkat(a.dir, a.c_name(), 0) != 0) {
        int saved = errno;
        ::unlinkat(b.dir, b.c_name(), 0);
        return err(IoError::from_errno(saved));
      }
    } else {
      int le = errno;
      if (le == EEXIST || le == ENOENT || le == EXDEV) return err(IoError::from_errno(le));
      if (::fstatat(b.dir, b.c_name(), &dst, AT_SYMLINK_NOFOLLOW) == 0) return err(IoError::from_errno(EEXIST));
      if (::renameat(a.dir, a.c_name(), b.dir, b.c_name()) != 0) return errno_error<void>();
    }
  }
  return {};
}

}  // namespace

IoResult<void> move_no_replace(Under under, const fs::path& from, const fs::path& to) {
  if (int e = count_mutating_call("move_no_replace")) return err(IoError::from_errno(e));
  if (has_nul(from) || has_nul(to)) return err(nul_error());
  report_change(beneath::shown(under, from));
  report_change(beneath::shown(under, to));
  auto [a, b] = VELLOX_TRY(beneath::locate_both(under, from, to));
  VELLOX_TRY(rename_located_no_replace(a, b));
  sync_both_folders(a, from, b, to);
  return {};
}

IoResult<void> move_between(Under from_under, const fs::path& from, Under to_under, const fs::path& to) {
  if (int e = count_mutating_call("move_between")) return err(IoError::from_errno(e));
  if (has_nul(from) || has_nul(to)) return err(nul_error());
  report_change(beneath::shown(from_under, from));
  report_change(beneath::shown(to_under, to));
  auto a = VELLOX_TRY(beneath::locate(from_under, from));
  auto b = VELLOX_TRY(beneath::locate(to_under, to));
  return rename_located_no_replace(a, b);
}

IoResult<void> move_no_replace(Under from_under, const fs::path& from, Under to_under, const fs::path& to) {
  if (int e = count_mutating_call("move_no_replace")) return err(IoError::from_errno(e));
  if (has_nul(from) || has_nul(to)) return err(nul_error());
  report_change(beneath::shown(from_under, from));
  report_change(beneath::shown(to_under, to));
  auto a = VELLOX_TRY(beneath::locate(from_under, from));
  auto b = VELLOX_TRY(beneath::locate(to_under, to));
  VELLOX_TRY(rename_located_no_replace(a, b));
  sync_both_folders(a, from, b, to);
  return {};
}

// An injected errno of these two goes through the same reading as a real
// one, so that a test can play a file system that lacks the operation.
IoResult<void> link_file(Under under, const fs::path& from, const fs::path& to) {
  int e = count_mutating_call("link_file");
  if (e == 0 && (has_nul(from) || has_nul(to))) return err(nul_error());
  if (e == 0) {
    report_change(beneath::shown(under, to));
    auto [a, b] = VELLOX_TRY(beneath::locate_both(under, from, to));
    if (::linkat(a.dir, a.c_name(), b.dir, b.c_name(), 0) != 0) e = errno;
  }
  if (e == 0) return {};
  // File systems without hard links (FAT, exFAT) refuse with EPERM.
  if (e == EPERM || e == EOPNOTSUPP)
    return err(IoError::from_kind(IoKind::Unsupported, "이 파일 시스템은 하드 링크를 지원하지 않습니다"));
  return err(IoError::from_errno(e));
}

IoResult<void> exchange_paths(Under under, const fs::path& a, const fs::path& b) {
  int e = count_mutating_call("exchange_paths");
  if (e == 0 && (has_nul(a) || has_nul(b))) return err(nul_error());
  if (e == 0) {
    report_change(beneath::shown(under, a));
    report_change(beneath::shown(under, b));
  }
  std::optional<std::pair<beneath::Located, beneath::Located>> at;
  if (e == 0) {
    at = VELLOX_TRY(beneath::locate_both(under, a, b));
    if (::renameat2(at->first.dir, at->first.c_name(), at->second.dir, at->second.c_name(), RENAME_EXCHANGE) != 0)
      e = errno;
  }
  if (e != 0) {
    // The file system cannot exchange (network and FUSE mounts, exFAT).
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
      return err(IoError::from_kind(IoKind::Unsupported, "이 파일 시스템은 파일 맞바꾸기를 지원하지 않습니다"));
    return err(IoError::from_errno(e));
  }
  // As for a rename: once done, a folder that cannot be synced undoes nothing.
  sync_both_folders(at->first, a, at->second, b);
  return {};
}

IoResult<void> remove_file(Under under, const fs::path& path) {
  if (int e = count_mutating_call("remove_file")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  report_change(beneath::shown(under, path));
  auto at = VELLOX_TRY(beneath::locate(under, path));
  if (::unlinkat(at.dir, at.c_name(), 0) != 0) return errno_error<void>();
  return {};
}

IoResult<void> remove_empty_dir(Under under, const fs::path& path) {
  if (int e = count_mutating_call("remove_empty_dir")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  report_change(beneath::shown(under, path));
  auto at = VELLOX_TRY(beneath::locate(under, path));
  if (::unlinkat(at.dir, at.c_name(), AT_REMOVEDIR) != 0) return errno_error<void>();
  return {};
}

IoResult<void> create_dir(Under under, const fs::path& path) {
  if (int e = count_mutating_call("create_dir")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  report_change(beneath::shown(under, path));
  auto at = VELLOX_TRY(beneath::locate(under, path));
  if (::mkdirat(at.dir, at.c_name(), 0777) != 0) {
    const int e = errno;
    // A link in the name's place that leads out of the storage is no
    // folder of it, whatever lies at its target: say so, rather than that
    // the name is taken (which callers read as "the folder is there").
    if (e == EEXIST && at.below_root) {
      auto st = stat_path(under, path, /*follow_links=*/true);
      if (!st && st.error().kind() == IoKind::OutsideRoot) return err(std::move(st).error());
    }
    return err(IoError::from_errno(e));
  }
  return {};
}

IoResult<void> create_dirs(Under under, const fs::path& path) {
  if (int e = count_mutating_call("create_dirs")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  if (path.empty()) return err(IoError::from_errno(ENOENT));
  // Find the deepest existing ancestor, then create downwards.
  std::vector<fs::path> missing;
  fs::path cur = path;
  for (;;) {
    auto st = stat_path(under, cur, /*follow_links=*/true);
    if (st) {
      if (st->type != EntryType::Directory) return err(IoError::from_errno(missing.empty() ? EEXIST : ENOTDIR));
      break;
    }
    if (st.error().os_code() != ENOENT) return err(std::move(st).error());
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    report_change(beneath::shown(under, *it));
    auto at = VELLOX_TRY(beneath::locate(under, *it));
    if (::mkdirat(at.dir, at.c_name(), 0777) != 0) {
      int e = errno;
      // Someone else made it meanwhile: fine when it is a folder.
      if (e == EEXIST && platform::is_directory(under, *it)) continue;
      return err(IoError::from_errno(e));
    }
  }
  return {};
}

IoResult<void> fsync_dir(Under under, const fs::path& path) {
  if (int e = count_mutating_call("fsync_dir")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_DIRECTORY));
  if (int e = fsync_open_dir(fd)) return err(IoError::from_errno(e));
  return {};
}

IoResult<void> set_modified_time(Under under, const fs::path& path, FileTimeMs modified) {
  if (int e = count_mutating_call("set_modified_time")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  std::int64_t sec = modified / 1000;
  std::int64_t ms = modified % 1000;
  if (ms < 0) {
    ms += 1000;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ms * 1000000);
  report_change(beneath::shown(under, path));
  // Links followed, below the anchored root too: the open file's times are set.
  auto at = VELLOX_TRY(beneath::locate(under, path));
  if (at.below_root) {
    UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (::futimens(fd.get(), times) != 0) return errno_error<void>();
    return {};
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errno_error<void>();
  return {};
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

IoError nul_error() { return IoError::from_kind(IoKind::InvalidInput, "paths cannot contain NUL characters"); }

// ---------------------------------------------------------------------------
// Fault injection

#ifdef VELLOX_TEST_HOOKS
void set_fault_plan(const FaultPlan& plan) {
  FaultState& st = fault_state();
  load_env_plan_once(st);
  std::lock_guard lock(st.mutex);
  st.plan = plan;
  st.count = 0;
}

void clear_fault_plan() { set_fault_plan(FaultPlan{}); }

std::uint64_t mutating_call_count() {
  FaultState& st = fault_state();
  load_env_plan_once(st);
  std::lock_guard lock(st.mutex);
  return st.count;
}
#endif

}  // namespace vellox::platform
