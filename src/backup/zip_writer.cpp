/*
 * Writes a ZIP archive in one forward pass, going back only to complete local headers. A file
 * entry is begun, written in pieces and ended, one at a time, while a folder takes a single call;
 * finish comes last and writes the directory from the records collected on the way. Output passes
 * through a pending buffer in State, so offsets are taken from State::pos() rather than from the
 * file. end_file patches CRC and sizes into the header that begin_file wrote with zeros.
 */
#include "backup/zip_writer.h"

#include <zlib.h>

#include <algorithm>

#include "backup/entry_names.h"
#include "platform/file_io.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

constexpr int kDeflateLevel = 6;
constexpr std::uint16_t kUtf8NamesFlag = 0x800;
// The high byte names the system, 3 for Unix, which tells readers to look for a Unix mode in the
// upper half of the external attributes.
constexpr std::uint16_t kMadeByUnix = 3u << 8;
// Marks a 32-bit field whose value is in the ZIP64 extra field. A real value equal to it must
// therefore go to ZIP64 as well, hence the >= tests below.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kOutChunk = 65536;
constexpr std::size_t kPendingLimit = 1 << 20;

// What the directory needs to know of an entry, kept in memory until finish. For a file, CRC and
// sizes stay 0 until end_file fills them in.
struct CentralRecord {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t version = 20;
  std::uint32_t dos_time = kDosEpoch;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t offset = 0;
  std::uint32_t external = 0;
  bool zip64 = false;  // sizes in the ZIP64 field
  std::string ntfs;    // the NTFS extra block, or empty
  std::string real_name;     // the real-name extra block, or empty
};

}  // namespace

struct ZipWriter::State {
  platform::OutputFile file;
  std::vector<CentralRecord> records;
  // The entry being written.
  bool open = false;
  // True exactly while z holds a live deflate state; the destructor relies on it when an entry is
  // abandoned midway.
  bool deflating = false;
  z_stream z{};
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::unique_ptr<char[]> out;
  // Bytes not yet handed to the file: many small entries make many small
  // pieces, and one write per piece would cost more than the compression.
  std::string pending;

  // Where the next byte will land in the file, counting what is still pending.
  std::uint64_t pos() const { return file.position() + pending.size(); }
  IoResult<void> flush() {
    if (pending.empty()) return {};
    auto written = file.write(pending);
    pending.clear();
    return written;
  }
  IoResult<void> put(std::string_view bytes) {
    pending.append(bytes);
    if (pending.size() >= kPendingLimit) return flush();
    return {};
  }
  // Writes over bytes already put, still pending or already in the file.
  IoResult<void> patch(std::uint64_t offset, std::string_view bytes) {
    // Wholly pending: with the file at 1000, a patch at 1014 replaces pending bytes from index 14.
    if (offset >= file.position()) {
      pending.replace(static_cast<std::size_t>(offset - file.position()), bytes.size(), bytes);
      return {};
    }
    // The patch straddles the border, such as 12 bytes at 994 with the file at 1000. Flushing
    // first puts the whole range into the file, so one write_at covers it.
    if (offset + bytes.size() > file.position()) {
      if (auto r = flush(); !r) return r;
    }
    return file.write_at(offset, bytes);
  }

  ~State() {
    if (deflating) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter() : state_(std::make_unique<State>()) {}
// Defined here because destroying the state needs the complete State type.
ZipWriter::~ZipWriter() = default;

IoResult<std::unique_ptr<ZipWriter>> ZipWriter::create(platform::Under under, const fs::path& path) {
  return into(VELLOX_TRY(platform::OutputFile::create_new(under, path)));
}

// Takes over the file. The 64 KiB output buffer is allocated once and reused by every deflated
// entry.
std::unique_ptr<ZipWriter> ZipWriter::into(platform::OutputFile file) {
  std::unique_ptr<ZipWriter> writer(new ZipWriter());
  writer->state_->file = std::move(file);
  writer->state_->out = std::make_unique<char[]>(kOutChunk);
  return writer;
}

namespace {

// end_file patches this header at fixed places: CRC and sizes from byte 14, ZIP64 sizes 4 bytes
// into the extra field. Keep the field order, and the ZIP64 block first, in step with it.
std::string local_header(const CentralRecord& r) {
  std::string h;
  put_u32(h, 0x04034b50);
  put_u16(h, r.version);
  put_u16(h, kUtf8NamesFlag);
  put_u16(h, r.method);
  put_u16(h, static_cast<std::uint16_t>(r.dos_time & 0xFFFF));
  put_u16(h, static_cast<std::uint16_t>(r.dos_time >> 16));
  put_u32(h, r.crc);
  put_u32(h, r.zip64 ? kMax32 : static_cast<std::uint32_t>(r.compressed));
  put_u32(h, r.zip64 ? kMax32 : static_cast<std::uint32_t>(r.uncompressed));
  std::string extra;
  if (r.zip64) {
    put_u16(extra, 0x0001);
    put_u16(extra, 16);
    put_u64(extra, r.uncompressed);
    put_u64(extra, r.compressed);
  }
  extra += r.ntfs;
  extra += r.real_name;
  put_u16(h, static_cast<std::uint16_t>(r.name.size()));
  put_u16(h, static_cast<std::uint16_t>(extra.size()));
  h += r.name;
  h += extra;
  return h;
}

// Builds the directory record from final values, so ZIP64 is used here also when only the offset
// needs it, whatever begin_file chose.
std::string central_header(const CentralRecord& r) {
  const bool big_sizes = r.zip64 || r.compressed >= kMax32 || r.uncompressed >= kMax32;
  const bool big_offset = r.offset >= kMax32;
  std::string extra;
  if (big_sizes || big_offset) {
    std::string fields;
    // The order is fixed, and only saturated values are present. A small entry at 5 GiB gets an
    // 8-byte field holding just the offset.
    if (big_sizes) {
      put_u64(fields, r.uncompressed);
      put_u64(fields, r.compressed);
    }
    if (big_offset) put_u64(fields, r.offset);
    put_u16(extra, 0x0001);
    put_u16(extra, static_cast<std::uint16_t>(fields.size()));
    extra += fields;
  }
  extra += r.ntfs;
  extra += r.real_name;
  const std::uint16_t version = big_sizes || big_offset ? 45 : r.version;
  std::string h;
  put_u32(h, 0x02014b50);
  put_u16(h, kMadeByUnix | version);
  put_u16(h, version);
  put_u16(h, kUtf8NamesFlag);
  put_u16(h, r.method);
  put_u16(h, static_cast<std::uint16_t>(r.dos_time & 0xFFFF));
  put_u16(h, static_cast<std::uint16_t>(r.dos_time >> 16));
  put_u32(h, r.crc);
  put_u32(h, big_sizes ? kMax32 : static_cast<std::uint32_t>(r.compressed));
  put_u32(h, big_sizes ? kMax32 : static_cast<std::uint32_t>(r.uncompressed));
  put_u16(h, static_cast<std::uint16_t>(r.name.size()));
  put_u16(h, static_cast<std::uint16_t>(extra.size()));
  put_u16(h, 0);  // comment
  put_u16(h, 0);  // disk
  put_u16(h, 0);  // internal attributes
  put_u32(h, r.external);
  put_u32(h, big_offset ? kMax32 : static_cast<std::uint32_t>(r.offset));
  h += r.name;
  h += extra;
  return h;
}

IoError name_too_long(const std::string& name) {
  return IoError::from_kind(IoKind::InvalidFilename, "ZIP 항목 이름이 너무 김: " + name);
}

// The real-name block of an entry, or empty when the real name is the
// stored one; it must fit the extra field beside the ZIP64 and NTFS blocks.
IoResult<std::string> real_name_of(const std::string& name, std::string_view real_name) {
  // An empty result adds nothing to the headers.
  if (real_name.empty() || real_name == name) return std::string();
  constexpr std::size_t kOtherBlocks = 4 + 24 + 36;  // the largest ZIP64 block and the NTFS one
  // The extra field's length is stored in 16 bits. The limit works out at 65535 - 64 - 4 - 5 =
  // 65462 bytes.
  if (real_name.size() > 0xFFFF - kOtherBlocks - 4 - 5) return err(name_too_long(name));
  return real_name_extra_field(name, real_name);
}

}  // namespace

IoResult<void> ZipWriter::add_folder(std::string name, std::string_view real_name) {
  // A "\" is part of a name here, never the mark of a folder.
  if (!name.ends_with('/')) name.push_back('/');
  // Checked after the slash is added, since that counts towards the 16-bit name length.
  if (name.size() > 0xFFFF) return err(name_too_long(name));
  State& s = *state_;
  CentralRecord r;
  r.real_name = VELLOX_TRY(real_name_of(name, real_name));
  r.name = std::move(name);
  r.offset = s.pos();
  // Mode 040755 in the upper half and the DOS directory bit 0x10 in the lower: 0x41ED0010.
  r.external = (040755u << 16) | 0x10u;
  // CRC and sizes are truly 0 for a folder, so this header is final and needs no patch.
  if (auto w = s.put(local_header(r)); !w) return w;
  s.records.push_back(std::move(r));
  return {};
}

// Writes a provisional local header and readies the counters and, if asked for, the compressor.
// The record pushed here must stay the last one until end_file, which completes records.back().
IoResult<void> ZipWriter::begin_file(const ZipFileEntry& entry) {
  if (entry.name.size() > 0xFFFF) return err(name_too_long(entry.name));
  State& s = *state_;
  CentralRecord r;
  r.real_name = VELLOX_TRY(real_name_of(entry.name, entry.real_name));
  r.name = entry.name;
  r.method = entry.deflate ? 8 : 0;
  r.version = entry.zip64 ? 45 : 20;
  r.dos_time = entry.dos_time;
  // Taken before the header is put, as both the directory and the later patches need the header's
  // start.
  r.offset = s.pos();
  r.external = (entry.unix_mode & 0177777u) << 16;
  // The caller must choose ZIP64 up front: the header cannot grow once data follows it, and
  // end_file refuses larger entries without it.
  r.zip64 = entry.zip64;
  if (entry.ntfs) r.ntfs = ntfs_extra_field(*entry.ntfs);
  if (auto w = s.put(local_header(r)); !w) return w;
  s.records.push_back(std::move(r));
  s.open = true;
  s.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  s.compressed = 0;
  s.uncompressed = 0;
  if (entry.deflate) {
    s.z = z_stream{};
    // Raw deflate, matching the reader's inflateInit2 with the same negative window bits.
    if (deflateInit2(&s.z, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return err(IoError::from_kind(IoKind::Other, "압축을 시작하지 못함"));
    s.deflating = true;
  }
  return {};
}

// Runs deflate until it has taken the input set by the caller or, with finish, until the stream is
// closed. Compressed bytes are counted as they are put.
IoResult<void> ZipWriter::flush_deflate(bool finish) {
  State& s = *state_;
  for (;;) {
    s.z.next_out = reinterpret_cast<Bytef*>(s.out.get());
    s.z.avail_out = static_cast<uInt>(kOutChunk);
    const int rc = deflate(&s.z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return err(IoError::from_kind(IoKind::Other, "압축하지 못함"));
    const std::size_t produced = kOutChunk - s.z.avail_out;
    if (produced > 0) {
      if (auto w = s.put(std::string_view(s.out.get(), produced)); !w) return w;
      s.compressed += produced;
    }
    // A full output buffer may hide more output, so exactly 65536 bytes produced means another
    // round. When finishing, only Z_STREAM_END shows that the last bytes are out.
    if (finish ? rc == Z_STREAM_END : (s.z.avail_in == 0 && s.z.avail_out != 0)) return {};
  }
}

IoResult<void> ZipWriter::write(std::string_view bytes) {
  State& s = *state_;
  // The CRC covers the uncompressed bytes, so it is taken before the two methods part.
  s.crc = static_cast<std::uint32_t>(crc32_z(s.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  s.uncompressed += bytes.size();
  if (!s.deflating) {
    s.compressed += bytes.size();
    return s.put(bytes);
  }
  while (!bytes.empty()) {
    // avail_in is a uInt, so larger input goes in pieces of 1 GiB.
    const auto chunk = std::min<std::size_t>(bytes.size(), 1u << 30);
    // The cast is for zlib's non-const pointer type; deflate only reads the input.
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    s.z.avail_in = static_cast<uInt>(chunk);
    if (auto r = flush_deflate(false); !r) return r;
    // flush_deflate(false) succeeds only once avail_in is 0, so the whole chunk has been used.
    bytes.remove_prefix(chunk);
  }
  return {};
}

// Closes the compressor first, because its last bytes still add to s.compressed, then completes
// the record and patches the local header.
IoResult<void> ZipWriter::end_file() {
  State& s = *state_;
  if (s.deflating) {
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    if (auto r = flush_deflate(true); !r) return r;
    deflateEnd(&s.z);
    s.deflating = false;
  }
  s.open = false;
  CentralRecord& r = s.records.back();
  if (!r.zip64 && (s.compressed >= kMax32 || s.uncompressed >= kMax32))
    return err(IoError::from_kind(IoKind::Other, "4 GiB를 넘은 항목을 ZIP64 없이 쓸 수 없음: " + r.name));
  r.crc = s.crc;
  r.compressed = s.compressed;
  r.uncompressed = s.uncompressed;
  // The local header is complete now: its CRC and sizes, and for ZIP64 the
  // sizes in its extra field.
  std::string fields;
  put_u32(fields, r.crc);
  put_u32(fields, r.zip64 ? kMax32 : static_cast<std::uint32_t>(r.compressed));
  put_u32(fields, r.zip64 ? kMax32 : static_cast<std::uint32_t>(r.uncompressed));
  // One patch covers bytes 14 to 25: CRC, compressed size, uncompressed size.
  if (auto w = s.patch(r.offset + 14, fields); !w) return w;
  if (r.zip64) {
    std::string sizes;
    put_u64(sizes, r.uncompressed);
    put_u64(sizes, r.compressed);
    // Skips the fixed header, the name and the ZIP64 id and length. At offset 0 with a 5-byte name
    // this is 30 + 5 + 4 = 39.
    if (auto w = s.patch(r.offset + 30 + r.name.size() + 4, sizes); !w) return w;
  }
  return {};
}

// Must come after the last end_file. Writes the directory, the end records, and then flushes,
// syncs and closes the file.
IoResult<void> ZipWriter::finish() {
  State& s = *state_;
  const std::uint64_t directory_offset = s.pos();
  std::string block;
  for (const auto& r : s.records) {
    block += central_header(r);
    // Gathers records into blocks of about 64 KiB before handing them on.
    if (block.size() >= kOutChunk) {
      if (auto w = s.put(block); !w) return w;
      block.clear();
    }
  }
  if (!block.empty()) {
    if (auto w = s.put(block); !w) return w;
    block.clear();
  }
  // Also the position of the ZIP64 end record, if one is written; the locator below points to it.
  const std::uint64_t directory_end = s.pos();
  const std::uint64_t directory_size = directory_end - directory_offset;
  const std::uint64_t count = s.records.size();
  // 0xFFFF is the marker for a count kept elsewhere, so 65535 entries already need ZIP64.
  const bool zip64_end = count > 0xFFFE || directory_offset >= kMax32 || directory_size >= kMax32;
  std::string end;
  if (zip64_end) {
    put_u32(end, 0x06064b50);
    // The record is 56 bytes, less the 12 of its signature and this field.
    put_u64(end, 44);  // size of the rest of this record
    put_u16(end, kMadeByUnix | 45);
    put_u16(end, 45);
    put_u32(end, 0);  // this disk
    put_u32(end, 0);  // disk of the directory
    put_u64(end, count);
    put_u64(end, count);
    put_u64(end, directory_size);
    put_u64(end, directory_offset);
    put_u32(end, 0x07064b50);
    put_u32(end, 0);
    put_u64(end, directory_end);
    put_u32(end, 1);  // disks in all
  }
  put_u32(end, 0x06054b50);
  put_u16(end, 0);
  put_u16(end, 0);
  // Each short field is saturated on its own: 70000 entries give 0xFFFF here, while a directory
  // below 4 GiB keeps its real size and offset.
  const auto count16 = static_cast<std::uint16_t>(zip64_end && count > 0xFFFE ? 0xFFFF : count);
  put_u16(end, count16);
  put_u16(end, count16);
  put_u32(end, zip64_end && directory_size >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directory_size));
  put_u32(end, zip64_end && directory_offset >= kMax32 ? kMax32 : static_cast<std::uint32_t>(directory_offset));
  put_u16(end, 0);  // no comment
  if (auto w = s.put(end); !w) return w;
  // Pending bytes must reach the file before sync, or the end records would miss it.
  if (auto w = s.flush(); !w) return w;
  if (auto r = s.file.sync(); !r) return r;
  return s.file.close();
}

}  // namespace vellox::backup
