/*
 * Reads files into memory through beneath::open, either whole up to a byte limit or only the
 * leading bytes. Both readers refuse a path with an embedded NUL and loop over short reads until
 * end of file or their bound. The whole-file reader takes type and size from the open descriptor,
 * so a rename after the open cannot swap the file that was checked.
 */
#include "platform/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/root_folder.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

namespace {

Result<std::string, BoundedReadError> io_failure(int errnum) {
  return err(BoundedReadError{BoundedReadError::Kind::Io, IoError::from_errno(errnum), 0});
}

}  // namespace

Result<std::string, BoundedReadError> read_regular_file(Under under, const std::filesystem::path& path, std::uint64_t max_bytes) {
  // A C string ends at its first NUL, so a system call given "a\0b" would act on "a", a different
  // file.
  if (path.native().find('\0') != std::string::npos)
    return err(BoundedReadError{BoundedReadError::Kind::Io,
                                IoError::from_kind(IoKind::InvalidInput, "paths cannot contain NUL characters"), 0});
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // type is checked on what was opened, not on the name.
  auto opened = beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return err(BoundedReadError{BoundedReadError::Kind::Io, std::move(opened).error(), 0});
  UniqueFd file = std::move(*opened);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return err(BoundedReadError{BoundedReadError::Kind::NotRegular, IoError::from_kind(IoKind::InvalidInput), 0});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Comes before the reserve, so a huge file costs no memory; a size equal to max_bytes still
  // passes.
  if (size > max_bytes) return err(BoundedReadError{BoundedReadError::Kind::TooLarge, IoError::from_kind(IoKind::Other), size});

  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return io_failure(errno);
    }
    if (n == 0) break;
    // Catches growth after fstat. With a limit of 100000, two full reads of 65536 make 131072,
    // which is reported as the size seen so far, not the file's whole size.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return err(BoundedReadError{BoundedReadError::Kind::TooLarge, IoError::from_kind(IoKind::Other),
                                  out.size() + static_cast<std::uint64_t>(n)});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

IoResult<std::string> read_file_prefix(Under under, const std::filesystem::path& path, std::size_t n) {
  if (path.native().find('\0') != std::string::npos)
    return err(IoError::from_kind(IoKind::InvalidInput, "paths cannot contain NUL characters"));
  UniqueFd file = VELLOX_TRY(beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(file.get(), out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return err(IoError::last());
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cuts the zero-filled rest: n = 16 on a 5-byte file returns 5 bytes.
  out.resize(got);
  return out;
}

}  // namespace vellox::platform
