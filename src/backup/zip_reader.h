#pragma once
// Reading ZIP archives that come from outside: every size, offset and count
// is checked against the file before it is used, a local header must agree
// with its central record, and an entry's data is handed out only as far as
// its recorded size, its CRC checked at the end. Stored and deflated entries
// are read; encrypted ones and other methods are refused.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::backup {

// What went wrong: the archive itself (text), or reading the file (io).
struct ZipError {
  std::string text;
  std::optional<IoError> io;
  static ZipError corrupt(std::string text) { return {std::move(text), std::nullopt}; }
  static ZipError from_io(IoError e) { return {e.display(), std::move(e)}; }
};

template <class T>
using ZipResult = Result<T, ZipError>;

struct ZipEntryInfo {
  std::string name;  // the stored bytes
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t dos_time = 0;
  std::uint32_t crc = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::string extra;  // the central record's extra fields
};

// Where the archive's bytes come from.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to n bytes at offset; fewer only at the end.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t n) const = 0;
};

std::unique_ptr<ZipSource> memory_zip_source(std::string bytes);

class ZipEntryStream;

class ZipReader {
 public:
  // Opens the file for reading (not following a link, refusing anything but
  // a regular file) and reads its central directory. An archive lies outside
  // every storage (a backup folder, a file the user picked).
  static ZipResult<ZipReader> open(const std::filesystem::path& path);
  // The same for an archive found beneath an open folder (a backup folder
  // opened once).
  static ZipResult<ZipReader> open(platform::Under under, const std::filesystem::path& path);
  static ZipResult<ZipReader> open(std::unique_ptr<ZipSource> source);

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  std::uint64_t archive_size() const { return source_->size(); }
  // The first entry of exactly that name.
  std::optional<std::size_t> find(std::string_view name) const;

  // Checks entry i's local header and gives a stream of its data.
  ZipResult<ZipEntryStream> open_entry(std::size_t i) const;

  // Every entry's local header, their data ranges (inside the file, before
  // the directory, none overlapping another), without reading the data.
  ZipResult<void> check_layout() const;

 private:
  ZipReader() = default;
  ZipResult<std::uint64_t> data_offset(std::size_t i) const;

  std::shared_ptr<ZipSource> source_;
  std::vector<ZipEntryInfo> entries_;
  std::uint64_t directory_offset_ = 0;
};

// The data of one entry, inflated as needed. read() answers 0 only once the
// entry's whole recorded size has been produced and its CRC matches; data
// beyond the recorded size, data that ends early and a wrong CRC are errors.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) = delete;
  ~ZipEntryStream();

  ZipResult<std::size_t> read(char* buffer, std::size_t n);
  // Reads to the end, checking everything, and drops the data.
  ZipResult<void> skip_to_end();

 private:
  friend class ZipReader;
  ZipEntryStream(std::shared_ptr<ZipSource> source, const ZipEntryInfo& info, std::uint64_t data_offset);
  ZipResult<std::size_t> fill_input();

  std::shared_ptr<ZipSource> source_;
  std::string name_;
  std::uint16_t method_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t compressed_left_ = 0;
  std::uint64_t uncompressed_size_ = 0;
  std::uint64_t position_ = 0;   // next byte of compressed data
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
  bool inflating_ = false;
  z_stream z_{};
  std::unique_ptr<char[]> input_;
};

}  // namespace vellox::backup
