#pragma once
// Reading a file that someone else named: only a regular file (never a
// FIFO, a device or a folder, whose reads could block or never end), and
// only up to a size limit, checked before any memory is spent and again
// while reading, in case the file grows.
#include <cstdint>
#include <filesystem>
#include <string>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::platform {

struct BoundedReadError {
  enum class Kind { Io, NotRegular, TooLarge } kind = Kind::Io;
  IoError io = IoError::from_kind(IoKind::Other);  // Io
  std::uint64_t size = 0;                          // TooLarge: the size seen
};

// Links are followed (the user may pick a link to a picture).
Result<std::string, BoundedReadError> read_regular_file(Under under, const std::filesystem::path& path, std::uint64_t max_bytes);

// At most the first n bytes of a file (fewer when it is shorter).
IoResult<std::string> read_file_prefix(Under under, const std::filesystem::path& path, std::size_t n);

}  // namespace vellox::platform
