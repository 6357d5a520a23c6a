#pragma once
// A whole file mapped for reading: large files (the index cache) are parsed
// in place instead of being copied into memory first, and the pages already
// read can be given back as the reader moves on.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::platform {

class MappedFile {
 public:
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The whole file as it was when mapped (an empty file maps to nothing).
  std::string_view bytes() const { return {data_, size_}; }
  // Gives back the pages that lie wholly within [begin, end): the reader
  // will not look at them again soon, and they need not stay in memory (a
  // later read brings them back from the file).
  void release(std::size_t begin, std::size_t end);

  // Only a regular file (links followed) is mapped; anything else, a FIFO
  // included, is refused at once.
  static IoResult<std::unique_ptr<MappedFile>> open(Under under, const std::filesystem::path& path);

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vellox::platform
