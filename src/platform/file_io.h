#pragma once
// Files read and written in steps (archives, copies), nanosecond file times,
// whole-file-system flushes and free space. Every mutating call counts for
// the fault plan of platform/fs.h, so tests can stop or fail any of them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/unique_fd.h"

namespace vellox::platform {

// Nanoseconds since the Unix epoch.
struct PreciseTimes {
  std::int64_t modified_ns = 0;
  std::int64_t accessed_ns = 0;
  std::optional<std::int64_t> created_ns;  // where the file system reports a birth time
};

struct OpenFileInfo {
  std::uint64_t size = 0;
  mode_t mode = 0;
  PreciseTimes times;
};

// A new file written from the start, in pieces. Created exclusively and
// never through a link; the descriptor is closed by close() or the
// destructor.
class OutputFile {
 public:
  OutputFile() = default;

  // Counts as one mutating call.
  static IoResult<OutputFile> create_new(Under under, const std::filesystem::path& path, mode_t mode = 0644);

  // Each counts as one mutating call.
  IoResult<void> write(std::string_view bytes);
  IoResult<void> sync();
  // Writes at an earlier offset (a header filled in afterwards) without
  // moving the position. Counts as one mutating call.
  IoResult<void> write_at(std::uint64_t offset, std::string_view bytes);
  // Not counted: they only move the position.
  IoResult<void> seek(std::uint64_t offset);
  std::uint64_t position() const { return position_; }
  IoResult<void> close();
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  friend class FileLock;
  UniqueFd fd_;
  std::uint64_t position_ = 0;
};

// An advisory lock (flock) on a file being written, held through a
// descriptor of its own for as long as this value lives, whether the file
// itself has been closed by then or not: it tells a sweep of leftovers
// (remove_file_unless_locked) that a writer is still at work on the file.
// The system lets it go with the process, however that ends, so a file a
// writer left when it died is never held.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Takes the lock on the open file without waiting. None when another
  // holder has it. On a file system that keeps no such locks the value
  // holds nothing, and a sweep there cannot tell a writer's file from a
  // leftover.
  static IoResult<std::optional<FileLock>> take_now(const OutputFile& file);

  // Takes a lock of its own on the file at path, made (empty) when it is
  // missing and never through a link, without waiting: shared beside other
  // shared holders, or exclusive. None while another open file holds a
  // lock that excludes it (another process, or another lock of this one).
  // On a file system that keeps no such locks the value holds nothing.
  static IoResult<std::optional<FileLock>> take_on_file_now(const std::filesystem::path& path, bool exclusive);
  // The same, asked again every 20 ms while another holder keeps it, until
  // `until` has come (never longer): none when it still does then. The
  // system has no lock wait with an end.
  static IoResult<std::optional<FileLock>> take_on_file_until(const std::filesystem::path& path, bool exclusive,
                                                              std::chrono::steady_clock::time_point until);

  // Whether the file is held: false where the file system keeps no such
  // locks, and a sweep there cannot tell a writer's file from a leftover.
  bool holds() const { return static_cast<bool>(fd_); }

 private:
  friend IoResult<FileLock> write_new_file_held(Under under, const std::filesystem::path& path,
                                                const std::function<bool(std::string&)>& next_part, mode_t mode,
                                                bool exact_mode);
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// write_new_file_in_parts, the new file held by a FileLock of its own from
// the moment it is made, before a byte is in it, until the answer is
// dropped (after the file has its final name, or has gone): a sweep of
// leftovers (remove_file_unless_locked) never takes it for one. Should a
// sweep have locked it in the instant between its making and the lock, the
// call fails with AlreadyExists having written nothing, and the name is
// left to the sweep. Counts as one mutating call, as write_new_file.
IoResult<FileLock> write_new_file_held(Under under, const std::filesystem::path& path,
                                       const std::function<bool(std::string&)>& next_part, mode_t mode,
                                       bool exact_mode);

// Removes a file that no writer holds (see FileLock): the file is opened
// (the last name not followed) and locked without waiting, and removed only
// while its name still leads to the file that was locked. Answers whether
// it was removed: false when a writer holds it or another file stands at
// the name by then. Where the file system keeps no locks the file is
// removed as remove_file would. Counts as one mutating call.
IoResult<bool> remove_file_unless_locked(Under under, const std::filesystem::path& path);

// A regular file opened for reading. Links are not followed, and anything
// that is not a regular file (a FIFO that would block, a device) is refused
// with InvalidInput.
class InputFile {
 public:
  InputFile() = default;

  static IoResult<InputFile> open(Under under, const std::filesystem::path& path);

  IoResult<OpenFileInfo> info() const;
  // The identity of the file that is open (platform/fs.h).
  IoResult<FileIdentity> identity() const;
  // Its times, size, device and inode, as file_times reads them.
  IoResult<FileTimes> times() const;
  // Up to size bytes from the current position; 0 at the end.
  IoResult<std::size_t> read(char* buffer, std::size_t size);
  // Up to size bytes at offset, leaving the position alone; 0 at the end.
  IoResult<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t size) const;
  bool is_open() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// The times of an entry, links not followed.
IoResult<PreciseTimes> precise_times(Under under, const std::filesystem::path& path);

// Copies a regular file to a new file (created exclusively, never through a
// link) with the kernel's copy where it can (copy_file_range), keeping the
// mode bits and the last-write time. Not flushed: callers flush the whole file system once
// (sync_file_system). Counts as one mutating call. A failure removes the
// partly written copy. Answers the new file as it was written (its times,
// size, device and inode, read from the file itself).
IoResult<FileTimes> copy_file_new(Under from_under, const std::filesystem::path& from, Under to_under,
                             const std::filesystem::path& to);

// Sets the last-write time (the access time stays); a file system without
// settable creation times keeps its own. Counts as one mutating call.
IoResult<void> set_modified_time_ns(Under under, const std::filesystem::path& path, std::int64_t modified_ns);

// Flushes everything written to the file system that holds path (syncfs):
// one call in place of one flush per file. Counts as one mutating call.
IoResult<void> sync_file_system(Under under, const std::filesystem::path& path);

// Bytes an unprivileged writer may still use on the file system of path.
IoResult<std::uint64_t> available_space(Under under, const std::filesystem::path& path);

}  // namespace vellox::platform
