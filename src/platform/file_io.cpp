/*
 * Does file work through open descriptors, so that a check and the step it guards concern the same
 * file even if its name is given to another meanwhile. A counted call asks count_mutating_call
 * first and returns a non-zero answer as its error before it touches the disk. OutputFile writes a
 * new file and InputFile reads a regular one, both retrying calls that a signal interrupts.
 * write_new_file_held and remove_file_unless_locked are two sides of one agreement: each takes the
 * same flock, then compares device and inode to see that the name still leads to the locked file.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/changes.h"
#include "platform/fs.h"
#include "platform/root_folder.h"

namespace vellox::platform {

namespace fs = std::filesystem;

namespace {

// Also right before 1970, where the seconds are negative and the nanoseconds still count forward:
// -1 s and 999999999 ns give -1. set_modified_time_ns does the reverse split.
std::int64_t to_ns(std::int64_t sec, std::uint32_t nsec) { return sec * 1000000000LL + nsec; }

PreciseTimes times_of(const struct statx& sx) {
  PreciseTimes out;
  out.modified_ns = to_ns(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  out.accessed_ns = to_ns(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // A file system without birth times leaves this bit out of the answered mask. created_ns then
  // stays empty, where a plain copy of the field would pass for a real time.
  if (sx.stx_mask & STATX_BTIME) out.created_ns = to_ns(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return out;
}

// Asked for by both info() and precise_times(), since times_of reads the three times from
// whichever result it gets. STATX_BTIME is a request only; the answer may lack it.
constexpr unsigned kTimesMask = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME;

}  // namespace

// ---------------------------------------------------------------------------
// OutputFile

IoResult<OutputFile> OutputFile::create_new(Under under, const fs::path& path, mode_t mode) {
  if (int e = count_mutating_call("OutputFile::create_new")) return err(IoError::from_errno(e));
  // The system reads a name as a C string, so one with a NUL inside would be cut there and a
  // different file would be made.
  if (has_nul(path)) return err(nul_error());
  report_change(beneath::shown(under, path));
  auto at = VELLOX_TRY(beneath::locate(under, path));
  // O_EXCL makes the call fail with EEXIST when anything has the name, a dangling link included,
  // so existing content is never truncated. The mask drops file type bits, which lets a caller
  // pass an st_mode as it is; the process umask still applies.
  UniqueFd fd(::openat(at.dir, at.c_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!fd) return err(IoError::last());
  OutputFile out;
  out.fd_ = std::move(fd);
  return out;
}

// Writes all the bytes or fails. After a failure part of them may be in the file, and position()
// counts that part, because it advances with each piece. Empty input succeeds without a system
// call.
IoResult<void> OutputFile::write(std::string_view bytes) {
  if (int e = count_mutating_call("OutputFile::write")) return err(IoError::from_errno(e));
  if (!fd_) return err(IoError::from_errno(EBADF));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // One request is at most 1 GiB, and the system may take less than it was offered, so 3 GiB
    // needs at least three rounds.
    ssize_t n = ::write(fd_.get(), p, std::min<std::size_t>(left, 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    // Without this a write that takes nothing would repeat forever.
    if (n == 0) return err(IoError::from_kind(IoKind::Other, "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
    position_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

IoResult<void> OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (int e = count_mutating_call("OutputFile::write_at")) return err(IoError::from_errno(e));
  if (!fd_) return err(IoError::from_errno(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pwrite leaves the descriptor's offset alone, so position_ must not change here either: the
    // next write() goes on where the last one ended.
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (n == 0) return err(IoError::from_kind(IoKind::Other, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> OutputFile::sync() {
  if (int e = count_mutating_call("OutputFile::sync")) return err(IoError::from_errno(e));
  if (!fd_) return err(IoError::from_errno(EBADF));
  if (::fsync(fd_.get()) != 0) return err(IoError::last());
  return {};
}

IoResult<void> OutputFile::seek(std::uint64_t offset) {
  if (!fd_) return err(IoError::from_errno(EBADF));
  // position_ follows only once the system has moved, so a failed seek leaves the two in step.
  // Seeking past the end is allowed; a later write there leaves a gap that reads as zeros.
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return err(IoError::last());
  position_ = offset;
  return {};
}

IoResult<void> OutputFile::close() {
  // An interrupted close has still released the descriptor on Linux.
  if (!fd_.close() && errno != EINTR) return err(IoError::last());
  return {};
}

// ---------------------------------------------------------------------------
// FileLock

IoResult<std::optional<FileLock>> FileLock::take_now(const OutputFile& file) {
  if (!file.fd_) return err(IoError::from_errno(EBADF));
  // A descriptor of the same open file: the lock is the open file's, and
  // stays while this one is open, after the writer has closed its own.
  UniqueFd fd(::fcntl(file.fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return err(IoError::last());
  for (;;) {
    // The answer has three forms: a lock that holds, a FileLock holding nothing (no locks on this
    // file system), and an empty optional (someone else has it). Callers tell the first two apart
    // with holds().
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    // No such locks here: nothing to hold.
    return std::optional<FileLock>(FileLock(UniqueFd()));
  }
}

IoResult<std::optional<FileLock>> FileLock::take_on_file_now(const fs::path& path, bool exclusive) {
  if (has_nul(path)) return err(nul_error());
  // flock needs no write access, so read-only is enough even for an exclusive lock. O_NONBLOCK
  // keeps a FIFO at this path from stopping the open until a writer comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return err(IoError::last());
  for (;;) {
    // Each call opens the file anew, and flock belongs to the open file. Two exclusive takes
    // within one process therefore exclude each other just as two processes do.
    if (::flock(fd.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
      return std::optional<FileLock>(FileLock(std::move(fd)));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(UniqueFd()));
  }
}

IoResult<std::optional<FileLock>> FileLock::take_on_file_until(const fs::path& path, bool exclusive,
                                                                std::chrono::steady_clock::time_point until) {
  constexpr auto kAgainAfter = std::chrono::milliseconds(20);
  for (;;) {
    // Tried before the clock is read, so an `until` already past still gets one attempt. The path
    // is opened again each round, so a file replaced in between is the one locked next.
    auto lock = VELLOX_TRY(take_on_file_now(path, exclusive));
    if (lock) return lock;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return lock;
    // The wait is cut to what remains: with 7 ms left it sleeps 7 ms, not 20, and then tries a
    // last time.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kAgainAfter, until - now));
  }
}

IoResult<FileLock> write_new_file_held(Under under, const fs::path& path, const std::function<bool(std::string&)>& next_part,
                                       mode_t mode, bool exact_mode) {
  UniqueFd held;
  // The callback answers 0 to go on or an errno to give up. It reports both ways of losing to a
  // sweep as EEXIST, so the caller sees one error for them.
  auto written = write_new_file_made(under, path, next_part, mode, exact_mode, [&](int fd, int dir, const char* name) {
    // A descriptor of the same open file, which keeps the lock once the
    // writer's own is closed.
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return errno;
    for (;;) {
      if (::flock(own.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      // A sweep holds it, and removes it.
      if (errno == EWOULDBLOCK) return EEXIST;
      // No such locks here: nothing to hold.
      own.reset();
      break;
    }
    // Skipped when the file system keeps no locks: there is then no lock for a sweep to have taken
    // first.
    if (own) {
      // Locked: a sweep that came before may have removed the name in the
      // instant between the file's making and the lock.
      struct stat mine {}, named {};
      if (::fstat(own.get(), &mine) != 0) return errno;
      if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? EEXIST : errno;
      // Inode numbers are unique only within one file system, so the device is compared too.
      if (mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) return EEXIST;
    }
    // Handed out only after every check has passed. Where no lock could be had, `own` is empty
    // here and the FileLock returned answers false to holds().
    held = std::move(own);
    return 0;
  });
  if (!written) return err(std::move(written).error());
  return FileLock(std::move(held));
}

IoResult<bool> remove_file_unless_locked(Under under, const fs::path& path) {
  if (int e = count_mutating_call("remove_file")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  auto at = VELLOX_TRY(beneath::locate(under, path));
  // Opening is needed only to have something to lock. A link at the name fails with ELOOP, and a
  // file the caller may not read fails here instead of being removed.
  UniqueFd fd(::openat(at.dir, at.c_name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return err(IoError::last());
  struct stat locked {};
  if (::fstat(fd.get(), &locked) != 0) return err(IoError::last());
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // A writer still holds the file, which is an ordinary outcome for a sweep and not an error.
    if (errno == EWOULDBLOCK) return false;
    break;  // no such locks here: as if unheld
  }
  // Removed by its name: only while the name still leads to the file that
  // was locked, not to one another program put there meanwhile.
  struct stat now {};
  if (::fstatat(at.dir, at.c_name(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return err(IoError::last());
  }
  if (now.st_dev != locked.st_dev || now.st_ino != locked.st_ino) return false;
  report_change(beneath::shown(under, path));
  // The lock is still held while the name goes. A writer that has just made this file either finds
  // the lock taken or, once it gets the lock, finds its name gone; write_new_file_held gives up
  // with EEXIST in both cases.
  if (::unlinkat(at.dir, at.c_name(), 0) != 0) return err(IoError::last());
  return true;
}

// ---------------------------------------------------------------------------
// InputFile

IoResult<InputFile> InputFile::open(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  // O_NONBLOCK: a FIFO under a file's name must not hold the caller; it is
  // refused below like every other special file.
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(IoError::last());
  // Asked of the descriptor, not of the path, so the file that was checked is the file that will
  // be read.
  if (!S_ISREG(st.st_mode))
    return err(IoError::from_kind(IoKind::InvalidInput, "일반 파일이 아닙니다: " + path.string()));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  InputFile in;
  in.fd_ = std::move(fd);
  return in;
}

IoResult<FileIdentity> InputFile::identity() const {
  if (!fd_) return err(IoError::from_errno(EBADF));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return err(IoError::last());
  FileIdentity out;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // The change time also moves when only metadata is altered, and utimensat cannot set it to a
  // chosen value. A file rewritten and given back its old modified time still differs here.
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return out;
}

IoResult<FileTimes> InputFile::times() const {
  if (!fd_) return err(IoError::from_errno(EBADF));
  return open_file_times(fd_.get());
}

IoResult<OpenFileInfo> InputFile::info() const {
  if (!fd_) return err(IoError::from_errno(EBADF));
  struct statx sx {};
  // With AT_EMPTY_PATH and an empty name, statx describes the open descriptor itself, whatever its
  // path leads to by now.
  if (::statx(fd_.get(), "", AT_EMPTY_PATH, kTimesMask, &sx) != 0) return err(IoError::last());
  OpenFileInfo out;
  out.size = sx.stx_size;
  out.mode = sx.stx_mode;
  out.times = times_of(sx);
  return out;
}

// May return fewer bytes than asked before the end, so only 0 for a non-zero size means the end;
// read_at, by contrast, fills the buffer as far as the file reaches.
IoResult<std::size_t> InputFile::read(char* buffer, std::size_t size) {
  if (!fd_) return err(IoError::from_errno(EBADF));
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return err(IoError::last());
  }
}

IoResult<std::size_t> InputFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) const {
  if (!fd_) return err(IoError::from_errno(EBADF));
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd_.get(), buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    // The end of the file. For a 10-byte file, offset 6 and size 8, the first pread gives 4 bytes,
    // the next one at offset 10 gives 0, and the answer is 4.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// ---------------------------------------------------------------------------

IoResult<PreciseTimes> precise_times(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  auto at = VELLOX_TRY(beneath::locate(under, path));
  struct statx sx {};
  if (::statx(at.dir, at.c_name(), AT_SYMLINK_NOFOLLOW, kTimesMask, &sx) != 0) return err(IoError::last());
  return times_of(sx);
}

IoResult<FileTimes> copy_file_new(Under from_under, const fs::path& from, Under to_under, const fs::path& to) {
  if (int e = count_mutating_call("copy_file_new")) return err(IoError::from_errno(e));
  if (has_nul(from) || has_nul(to)) return err(nul_error());
  report_change(beneath::shown(to_under, to));
  UniqueFd in_fd = VELLOX_TRY(beneath::open(from_under, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  const int in = in_fd.get();
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))
    return err(S_ISREG(st.st_mode) ? IoError::last()
                                   : IoError::from_kind(IoKind::InvalidInput, "일반 파일이 아닙니다: " + from.string()));
  int flags = ::fcntl(in, F_GETFL);
  if (flags >= 0) (void)::fcntl(in, F_SETFL, flags & ~O_NONBLOCK);
  auto to_at = VELLOX_TRY(beneath::locate(to_under, to));
  // Created exclusively before `fail` exists, so a name that was already taken returns above the
  // cleanup and the file standing there is not unlinked.
  UniqueFd out_fd(::openat(to_at.dir, to_at.c_name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 07777));
  if (!out_fd) return err(IoError::last());
  const int out = out_fd.get();
  // The partly written copy goes; the descriptors close on every way out.
  auto fail = [&](IoError e) -> IoResult<FileTimes> {
    out_fd.reset();
    ::unlinkat(to_at.dir, to_at.c_name(), 0);
    return err(std::move(e));
  };
  // openat applied the umask: a 0666 source under umask 022 was created as 0644. This restores the
  // exact bits.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail(IoError::last());

  // The kernel copies inside the file system (sharing blocks where it can);
  // where it will not, an ordinary read and write loop takes over from the
  // same position.
  bool plain = false;
  for (;;) {
    if (!plain) {
      // Null offsets make the kernel advance both descriptors' own positions. That is what lets
      // the read and write loop carry on after a partial kernel copy.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) {
        // Stays set for the rest of the copy, so a refusal costs one failed call and not one per
        // block.
        plain = true;
        continue;
      }
      return fail(IoError::last());
    }
    char buffer[65536];
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may take only part of the buffer; the rest must go out before the next read overwrites
    // it.
    while (done < n) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(IoError::last());
      }
      done += w;
    }
  }
  // The copy's last-write time is the source's (access time untouched).
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  // Must follow the last write, since each write sets the modified time to now.
  if (::futimens(out, times) != 0) return fail(IoError::last());
  // Read after futimens, so the answer carries the source's modified time and not the time of
  // copying.
  auto written = open_file_times(out);
  if (!written) return fail(std::move(written).error());
  in_fd.reset();
  if (!out_fd.close() && errno != EINTR) return fail(IoError::last());
  return written;
}

IoResult<void> set_modified_time_ns(Under under, const fs::path& path, std::int64_t modified_ns) {
  if (int e = count_mutating_call("set_modified_time_ns")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  std::int64_t sec = modified_ns / 1000000000LL;
  std::int64_t ns = modified_ns % 1000000000LL;
  // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. For -1500000000 it gives
  // -1 s and -500000000 ns, which becomes -2 s and 500000000 ns.
  if (ns < 0) {
    ns += 1000000000LL;
    sec -= 1;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(ns);
  report_change(beneath::shown(under, path));
  auto at = VELLOX_TRY(beneath::locate(under, path));
  // For a link this sets the link's own time, not its target's.
  if (::utimensat(at.dir, at.c_name(), times, AT_SYMLINK_NOFOLLOW) != 0) return err(IoError::last());
  return {};
}

IoResult<void> sync_file_system(Under under, const fs::path& path) {
  if (int e = count_mutating_call("sync_file_system")) return err(IoError::from_errno(e));
  if (has_nul(path)) return err(nul_error());
  // Any file or folder on the file system will do for syncfs, but it has to be really opened: an
  // O_PATH descriptor is refused.
  UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (::syncfs(fd.get()) != 0) return err(IoError::last());
  return {};
}

IoResult<std::uint64_t> available_space(Under under, const fs::path& path) {
  if (has_nul(path)) return err(nul_error());
  struct statvfs sv {};
  if (under.is_outside()) {
    if (::statvfs(path.c_str(), &sv) != 0) return err(IoError::last());
  } else {
    // O_PATH is enough for fstatvfs and needs no read permission on the entry itself.
    UniqueFd fd = VELLOX_TRY(beneath::open(under, path, O_PATH));
    if (::fstatvfs(fd.get(), &sv) != 0) return err(IoError::last());
  }
  // f_bavail counts blocks of f_frsize bytes, not of f_bsize: 1000 blocks of 4096 are 4096000
  // bytes. Both are widened first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
}

}  // namespace vellox::platform
