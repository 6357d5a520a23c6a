/*
 * Maps a regular file read-only and unmaps it on destruction. The type check, size and mapping
 * share one descriptor, so they concern the same file even if its name is replaced meanwhile.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/root_folder.h"

namespace vellox::platform {

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

void MappedFile::release(std::size_t begin, std::size_t end) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (!data_) return;
  end = std::min(end, size_);
  // Rounded inwards to spare bytes outside the range: with 4096-byte pages, [100, 9000) of a
  // larger file gives back [4096, 8192).
  const std::size_t first = (begin + page - 1) / page * page;
  // The file's partial last page has no later bytes to keep, so it goes too.
  const std::size_t last = end == size_ ? end : end / page * page;
  if (first >= last) return;
  ::madvise(const_cast<char*>(data_) + first, last - first, MADV_DONTNEED);
}

IoResult<std::unique_ptr<MappedFile>> MappedFile::open(Under under, const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return err(IoError::from_errno(EINVAL));
  // O_NONBLOCK: a FIFO under the file's name would hold the opening until
  // some writer came; it is refused below like anything but a regular file.
  auto opened = beneath::open(under, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return err(std::move(opened).error());
  // Closed by hand from here on: every return below must close it first.
  const int fd = opened->release();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const IoError e = IoError::last();
    ::close(fd);
    return err(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::unique_ptr<MappedFile> file(new MappedFile());
  file->size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a zero length, so an empty file keeps data_ null.
  if (file->size_ > 0) {
    void* data = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      const IoError e = IoError::last();
      ::close(fd);
      return err(e);
    }
    ::madvise(data, file->size_, MADV_SEQUENTIAL);
    file->data_ = static_cast<const char*>(data);
  }
  ::close(fd);
  // The mapping outlives its closed descriptor.
  return file;
}

}  // namespace vellox::platform
