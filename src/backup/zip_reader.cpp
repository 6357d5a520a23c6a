/*
 * Opens a ZIP archive from a file or from memory, parses its directory into entries, and streams
 * the data of single entries. Opening works backwards from the end record, through the ZIP64
 * records when a locator is present, to the directory. data_offset then compares an entry's local
 * header with its directory record, and both open_entry and check_layout go through it. The
 * resulting stream shares the byte source with the reader, so it may outlive the reader. Failures
 * come back as ZipError, with messages naming the entry where one is known.
 */
#include "backup/zip_reader.h"

#include <algorithm>
#include <cstring>

#include "backup/zip_format.h"
#include "platform/file_io.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

// Compared with get_u32, which reads little-endian: 0x04034b50 stands in the file as the bytes 50
// 4B 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// The sizes below are the fixed parts of the records; names, extra fields and comments follow them
// and are measured separately.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// Compressed input is read in pieces of this size, and skip_to_end uses it for its scratch buffer.
constexpr std::size_t kChunk = 65536;

// The size is taken once, at opening. If the file shrinks later, a read comes up short, and the
// callers here report that as an error.
class FileSource : public ZipSource {
 public:
  FileSource(platform::InputFile file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  IoResult<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t n) const override {
    return file_.read_at(offset, buffer, n);
  }

 private:
  platform::InputFile file_;
  std::uint64_t size_;
};

class MemorySource : public ZipSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  IoResult<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t n) const override {
    // Needed before the subtraction below, which would wrap for an offset past the end.
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t count = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::string bytes_;
};

// Exactly n bytes at offset, or the reason why not.
ZipResult<std::string> read_exact(const ZipSource& source, std::uint64_t offset, std::size_t n, const char* what) {
  // Written as a subtraction because offset + n could overflow. With 100 bytes, offset 90 and n
  // 20, 20 > 10 refuses the read. It also keeps the allocation below from exceeding the archive's
  // own size.
  if (offset > source.size() || n > source.size() - offset)
    return err(ZipError::corrupt(std::string(what) + "이(가) 파일 밖에 있음"));
  std::string out(n, '\0');
  auto got = VELLOX_TRY_MAP(source.read_at(offset, out.data(), n), ZipError::from_io);
  if (got != n) return err(ZipError::corrupt(std::string(what) + "을(를) 끝까지 읽지 못함"));
  return out;
}

// The pointer is valid only while the string lives unchanged, and nothing is checked here: callers
// make sure that the bytes they read exist.
const unsigned char* bytes(const std::string& s, std::size_t at = 0) {
  return reinterpret_cast<const unsigned char*>(s.data()) + at;
}

// The ZIP64 values of an extra-field block, in their fixed order, for the
// fields whose 32-bit form is saturated.
struct Zip64Wanted {
  bool uncompressed = false, compressed = false, offset = false;
};
struct Zip64Values {
  std::optional<std::uint64_t> uncompressed, compressed, offset;
};

// Values are packed without gaps, so which ones are wanted decides where each lies. If only the
// offset is saturated, it is the first 8 bytes; if both sizes are too, it starts at byte 16. A
// missing field or one too short for the wanted values gives nullopt.
std::optional<Zip64Values> read_zip64_extra(std::string_view extra, Zip64Wanted wanted) {
  auto field = find_extra_field(extra, 0x0001);
  if (!field) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(field->data());
  Zip64Values out;
  std::size_t at = 0;
  // Takes the next 8 bytes if wanted. An unwanted value consumes nothing, so the calls must keep
  // the order uncompressed, compressed, offset.
  auto take = [&](bool want, std::optional<std::uint64_t>& slot) {
    if (!want) return true;
    if (at + 8 > field->size()) return false;
    slot = get_u64(p + at);
    at += 8;
    return true;
  };
  if (!take(wanted.uncompressed, out.uncompressed) || !take(wanted.compressed, out.compressed) ||
      !take(wanted.offset, out.offset))
    return std::nullopt;
  return out;
}

// Entry names are raw bytes from the archive, so they are cleaned to UTF-8 and quoted before going
// into a message.
std::string entry_label(std::string_view name) { return debug_quote(sanitize_utf8(name)); }

}  // namespace

std::unique_ptr<ZipSource> memory_zip_source(std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

ZipResult<ZipReader> ZipReader::open(const fs::path& path) { return open(platform::outside, path); }

ZipResult<ZipReader> ZipReader::open(platform::Under under, const fs::path& path) {
  auto file = VELLOX_TRY_MAP(platform::InputFile::open(under, path), ZipError::from_io);
  // Asked of the opened file rather than of the path, so the size belongs to the file that will be
  // read.
  auto info = VELLOX_TRY_MAP(file.info(), ZipError::from_io);
  return open(std::make_unique<FileSource>(std::move(file), info.size));
}

// Fills the reader step by step: end record, optional ZIP64 end record, directory bounds, then the
// entries. The reader is returned only after the whole directory has parsed; one bad record fails
// the opening.
ZipResult<ZipReader> ZipReader::open(std::unique_ptr<ZipSource> source_ptr) {
  ZipReader reader;
  reader.source_ = std::move(source_ptr);
  const ZipSource& source = *reader.source_;
  const std::uint64_t size = source.size();
  if (size < kEndSize) return err(ZipError::corrupt("ZIP 파일이 아님 (너무 짧음)"));

  // The end record: the last one whose comment reaches exactly to the end.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
  // The tail is at most 22 + 65535 = 65557 bytes, the longest an end record with its comment can
  // be.
  auto tail = VELLOX_TRY(read_exact(source, size - tail_size, tail_size, "끝 레코드"));
  std::optional<std::size_t> end_at;
  // Runs from the last place where a full record fits down to 0; the start is one higher because
  // i-- lowers it before the body. A tail of exactly 22 bytes is tested once, at i = 0.
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (get_u32(bytes(tail, i)) != kEndSig) continue;
    // A comment may itself contain the signature, so the record's comment length must also fit.
    // With a 5-byte comment the tail is 27 bytes and the record at 0 passes: 0 + 22 + 5 = 27.
    if (i + kEndSize + get_u16(bytes(tail, i + 20)) == tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return err(ZipError::corrupt("ZIP 파일이 아니거나 끝이 잘림 (끝 레코드 없음)"));
  const unsigned char* end = bytes(tail, *end_at);
  // Turns the position within the tail into one within the archive.
  const std::uint64_t end_offset = size - tail_size + *end_at;
  // Bytes 4 and 6 are disk numbers, 8 and 10 the entry counts of this disk and of the whole
  // archive. A single-part archive has zeros and equal counts.
  if (get_u16(end + 4) != 0 || get_u16(end + 6) != 0 || get_u16(end + 8) != get_u16(end + 10))
    return err(ZipError::corrupt("여러 조각으로 나뉜 ZIP 파일"));
  // These 16- and 32-bit values hold unless a ZIP64 locator is found, which replaces all of them.
  std::uint64_t count = get_u16(end + 10);
  std::uint64_t dir_size = get_u32(end + 12);
  std::uint64_t dir_offset = get_u32(end + 16);
  std::uint64_t dir_limit = end_offset;  // the directory ends before this

  // The ZIP64 end record, found through its locator just before the end
  // record.
  if (end_offset >= kLocatorSize) {
    auto locator = VELLOX_TRY(read_exact(source, end_offset - kLocatorSize, kLocatorSize, "ZIP64 위치 레코드"));
    // Without this signature the archive is taken as plain ZIP. With it, the 64-bit values are
    // used even if the short ones are not saturated.
    if (get_u32(bytes(locator)) == kEnd64LocatorSig) {
      const std::uint64_t at = get_u64(bytes(locator, 8));
      if (get_u32(bytes(locator, 4)) != 0 || get_u32(bytes(locator, 16)) > 1)
        return err(ZipError::corrupt("여러 조각으로 나뉜 ZIP 파일"));
      // The record must fit wholly before the locator. The first test keeps the subtraction in the
      // second from wrapping.
      if (at > end_offset - kLocatorSize || end_offset - kLocatorSize - at < kEnd64Size)
        return err(ZipError::corrupt("ZIP64 끝 레코드의 위치가 잘못됨"));
      auto end64 = VELLOX_TRY(read_exact(source, at, kEnd64Size, "ZIP64 끝 레코드"));
      if (get_u32(bytes(end64)) != kEnd64Sig) return err(ZipError::corrupt("ZIP64 끝 레코드가 없음"));
      if (get_u32(bytes(end64, 16)) != 0 || get_u32(bytes(end64, 20)) != 0 ||
          get_u64(bytes(end64, 24)) != get_u64(bytes(end64, 32)))
        return err(ZipError::corrupt("여러 조각으로 나뉜 ZIP 파일"));
      count = get_u64(bytes(end64, 32));
      dir_size = get_u64(bytes(end64, 40));
      dir_offset = get_u64(bytes(end64, 48));
      // The directory has to end before the ZIP64 record, which lies ahead of the ordinary end
      // record.
      dir_limit = at;
    }
  }
  if (dir_offset > dir_limit || dir_size > dir_limit - dir_offset)
    return err(ZipError::corrupt("목차가 파일 밖에 있음"));
  // A directory record takes at least 46 bytes, so 100 bytes can hold at most 2. This also bounds
  // the reserve below by the bytes really present, whatever count the archive claims.
  if (count > dir_size / kCentralSize) return err(ZipError::corrupt("항목 수가 목차 크기와 맞지 않음"));

  auto dir = VELLOX_TRY(read_exact(source, dir_offset, static_cast<std::size_t>(dir_size), "목차"));
  // data_offset uses this as the upper limit for entry data.
  reader.directory_offset_ = dir_offset;
  reader.entries_.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos advances only by lengths already checked against the directory, so the subtraction
    // cannot wrap.
    if (dir.size() - pos < kCentralSize) return err(ZipError::corrupt("목차가 잘림"));
    const unsigned char* c = bytes(dir, pos);
    if (get_u32(c) != kCentralSig) return err(ZipError::corrupt("목차 항목의 서명이 잘못됨"));
    ZipEntryInfo e;
    e.version_made_by = get_u16(c + 4);
    e.flags = get_u16(c + 8);
    e.method = get_u16(c + 10);
    // Date in the high half and time in the low one, the same layout that dos_date_time returns.
    e.dos_time = (static_cast<std::uint32_t>(get_u16(c + 14)) << 16) | get_u16(c + 12);
    e.crc = get_u32(c + 16);
    e.compressed_size = get_u32(c + 20);
    e.uncompressed_size = get_u32(c + 24);
    const std::size_t name_len = get_u16(c + 28);
    const std::size_t extra_len = get_u16(c + 30);
    const std::size_t comment_len = get_u16(c + 32);
    const std::uint16_t disk = get_u16(c + 34);
    e.external_attributes = get_u32(c + 38);
    e.local_header_offset = get_u32(c + 42);
    // The three lengths are 16-bit values, so their sum cannot overflow. The check has to come
    // before the substr calls and the step to the next record.
    if (dir.size() - pos - kCentralSize < name_len + extra_len + comment_len)
      return err(ZipError::corrupt("목차 항목이 목차 밖으로 이어짐"));
    e.name = dir.substr(pos + kCentralSize, name_len);
    e.extra = dir.substr(pos + kCentralSize + name_len, extra_len);
    pos += kCentralSize + name_len + extra_len + comment_len;

    // A 32-bit field of all ones says that the real value is in the ZIP64 extra field. Just the
    // saturated fields are asked for, since others are not stored there.
    Zip64Wanted wanted{e.uncompressed_size == 0xFFFFFFFFu, e.compressed_size == 0xFFFFFFFFu,
                       e.local_header_offset == 0xFFFFFFFFu};
    if (wanted.uncompressed || wanted.compressed || wanted.offset) {
      auto values = read_zip64_extra(e.extra, wanted);
      if (!values) return err(ZipError::corrupt("ZIP64 크기 정보가 없음: " + entry_label(e.name)));
      if (values->uncompressed) e.uncompressed_size = *values->uncompressed;
      if (values->compressed) e.compressed_size = *values->compressed;
      if (values->offset) e.local_header_offset = *values->offset;
    }
    if (disk != 0 && disk != 0xFFFF) return err(ZipError::corrupt("여러 조각으로 나뉜 ZIP 파일"));
    // Checked after the ZIP64 values are in place, so it covers the final offset. It also keeps
    // the additions in data_offset far from overflow.
    if (e.local_header_offset >= dir_offset) return err(ZipError::corrupt("항목이 목차 뒤를 가리킴: " + entry_label(e.name)));
    reader.entries_.push_back(std::move(e));
  }
  return reader;
}

// Compares the stored bytes in directory order; with duplicate names the later entries can be
// reached by index only.
std::optional<std::size_t> ZipReader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return i;
  return std::nullopt;
}

// Finds where entry i's data begins, after refusing an entry whose local header and directory
// record disagree. An index out of range throws, through at().
ZipResult<std::uint64_t> ZipReader::data_offset(std::size_t i) const {
  const ZipEntryInfo& e = entries_.at(i);
  const std::string who = entry_label(e.name);
  if (e.flags & 0x0001) return err(ZipError::corrupt("암호화된 항목: " + who));
  if (e.method != 0 && e.method != 8)
    return err(ZipError::corrupt("지원하지 않는 압축 방식 " + std::to_string(e.method) + ": " + who));
  // Stored data is copied unchanged, so both sizes must be equal; read() relies on this when it
  // counts down the compressed size alone.
  if (e.method == 0 && e.compressed_size != e.uncompressed_size)
    return err(ZipError::corrupt("압축하지 않은 항목의 크기가 서로 다름: " + who));
  auto head = VELLOX_TRY(read_exact(*source_, e.local_header_offset, kLocalSize, "항목 머리"));
  const unsigned char* l = bytes(head);
  if (get_u32(l) != kLocalSig) return err(ZipError::corrupt("항목 머리의 서명이 잘못됨: " + who));
  const std::uint16_t flags = get_u16(l + 6);
  if (flags & 0x0001) return err(ZipError::corrupt("암호화된 항목: " + who));
  if (get_u16(l + 8) != e.method) return err(ZipError::corrupt("항목 머리와 목차의 압축 방식이 다름: " + who));
  // The local lengths are used because the local extra field may differ in length from the
  // directory's.
  const std::size_t name_len = get_u16(l + 26);
  const std::size_t extra_len = get_u16(l + 28);
  // Holds the name with the extra field right behind it; both are cut out of it below.
  auto names = VELLOX_TRY(read_exact(*source_, e.local_header_offset + kLocalSize, name_len + extra_len, "항목 이름"));
  if (std::string_view(names).substr(0, name_len) != e.name)
    return err(ZipError::corrupt("항목 머리와 목차의 이름이 다름: " + who));
  if (!(flags & 0x0008)) {
    // Without a data descriptor the local header carries the same CRC and
    // sizes as the directory (the sizes through ZIP64 when saturated).
    std::uint64_t csize = get_u32(l + 18);
    std::uint64_t usize = get_u32(l + 22);
    if (csize == 0xFFFFFFFFu || usize == 0xFFFFFFFFu) {
      auto values = read_zip64_extra(std::string_view(names).substr(name_len),
                                     Zip64Wanted{usize == 0xFFFFFFFFu, csize == 0xFFFFFFFFu, false});
      if (!values) return err(ZipError::corrupt("항목 머리에 ZIP64 크기 정보가 없음: " + who));
      if (values->uncompressed) usize = *values->uncompressed;
      if (values->compressed) csize = *values->compressed;
    }
    if (get_u32(l + 14) != e.crc || csize != e.compressed_size || usize != e.uncompressed_size)
      return err(ZipError::corrupt("항목 머리와 목차의 크기나 CRC가 다름: " + who));
  }
  // A header at 0 with a 5-byte name and 36 bytes of extra field puts the data at 0 + 30 + 5 + 36
  // = 71.
  const std::uint64_t data = e.local_header_offset + kLocalSize + name_len + extra_len;
  if (data > directory_offset_ || e.compressed_size > directory_offset_ - data)
    return err(ZipError::corrupt("항목 데이터가 잘렸거나 목차와 겹침: " + who));
  return data;
}

ZipResult<ZipEntryStream> ZipReader::open_entry(std::size_t i) const {
  // The header is checked again on each opening, so check_layout need not have run first.
  auto data = VELLOX_TRY(data_offset(i));
  return ZipEntryStream(source_, entries_.at(i), data);
}

ZipResult<void> ZipReader::check_layout() const {
  // Half-open range from the local header to the end of the data, so overlapping headers count
  // too. index keeps the entry's place through the sort.
  struct Span {
    std::uint64_t begin, end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto data = VELLOX_TRY(data_offset(i));
    spans.push_back({entries_[i].local_header_offset, data + entries_[i].compressed_size, i});
  }
  // Once sorted by start, comparing neighbours is enough. The ranges 0-100 and 80-200 are refused
  // because 80 < 100; gaps between entries are accepted.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      return err(ZipError::corrupt("두 항목의 데이터가 겹침: " + entry_label(entries_[spans[i].index].name)));
  return {};
}

// ---------------------------------------------------------------------------

ZipEntryStream::ZipEntryStream(std::shared_ptr<ZipSource> source, const ZipEntryInfo& info, std::uint64_t data_offset)
    : source_(std::move(source)),
      name_(info.name),
      method_(info.method),
      expected_crc_(info.crc),
      compressed_left_(info.compressed_size),
      uncompressed_size_(info.uncompressed_size),
      position_(data_offset),
      crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {
  if (method_ == 8) {
    input_ = std::make_unique<char[]>(kChunk);
    // Negative window bits select raw deflate, without a zlib header, as ZIP stores it. A
    // constructor cannot return an error, so a failure stays in inflating_ and read() reports it.
    inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
}

ZipEntryStream::ZipEntryStream(ZipEntryStream&& other) noexcept
    : source_(std::move(other.source_)),
      name_(std::move(other.name_)),
      method_(other.method_),
      expected_crc_(other.expected_crc_),
      compressed_left_(other.compressed_left_),
      uncompressed_size_(other.uncompressed_size_),
      position_(other.position_),
      produced_(other.produced_),
      crc_(other.crc_),
      finished_(other.finished_),
      inflating_(false),
      input_(std::move(other.input_)) {
  if (other.inflating_) {
    // zlib's state points back into its z_stream: start afresh instead of
    // copying it. Only a stream that has not been read yet is ever moved.
    other.inflating_ = false;
    // Ends the old state and clears its flag first, so the source's destructor does not end it a
    // second time.
    inflateEnd(&other.z_);
    inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
  }
}

ZipEntryStream::~ZipEntryStream() {
  if (inflating_) inflateEnd(&z_);
}

// Loads the next piece of compressed data into input_. Call it only when zlib has used up the
// previous piece, since it overwrites the buffer. Returns 0, leaving zlib's input empty, when
// nothing is left.
ZipResult<std::size_t> ZipEntryStream::fill_input() {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, compressed_left_));
  if (want == 0) return std::size_t{0};
  auto got = VELLOX_TRY_MAP(source_->read_at(position_, input_.get(), want), ZipError::from_io);
  if (got != want) return err(ZipError::corrupt("항목 데이터가 잘림: " + entry_label(name_)));
  // Moved on only after a complete read, so position_ and compressed_left_ stay in step.
  position_ += want;
  compressed_left_ -= want;
  z_.next_in = reinterpret_cast<Bytef*>(input_.get());
  z_.avail_in = static_cast<uInt>(want);
  return want;
}

// Puts up to n bytes into buffer, then applies the size and CRC checks shared by both methods.
// Callers must read until 0: a stored entry is not checked against its CRC before that call.
ZipResult<std::size_t> ZipEntryStream::read(char* buffer, std::size_t n) {
  if (finished_ || n == 0) return std::size_t{0};
  std::size_t out = 0;
  if (method_ == 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, compressed_left_));
    if (want > 0) {
      auto got = VELLOX_TRY_MAP(source_->read_at(position_, buffer, want), ZipError::from_io);
      if (got != want) return err(ZipError::corrupt("항목 데이터가 잘림: " + entry_label(name_)));
      position_ += want;
      compressed_left_ -= want;
      out = want;
    }
    // A stored entry finishes in the call that finds nothing left, not in the one delivering the
    // last bytes. An empty entry therefore finishes on its first read.
    if (compressed_left_ == 0 && out == 0) finished_ = true;
  } else {
    if (!inflating_) return err(ZipError::corrupt("압축을 풀 준비를 하지 못함"));
    // zlib counts in uInt, so one call is capped at 1 GiB; the caller gets fewer bytes and asks
    // again.
    n = std::min<std::size_t>(n, 1u << 30);
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        // May load nothing at the end of the data. inflate is still called, because zlib can hold
        // output it has not yet delivered.
        VELLOX_TRY(fill_input());
      }
      const uInt before_in = z_.avail_in;
      const uInt before_out = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR means only that no progress was possible this time; the next test decides
      // whether that is final.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return err(ZipError::corrupt("압축 데이터가 잘못됨 (" + std::string(z_.msg ? z_.msg : "inflate") +
                                     "): " + entry_label(name_)));
      // No input used, no output made and nothing left to load: without this test a truncated
      // stream would loop forever.
      if (z_.avail_in == before_in && z_.avail_out == before_out && compressed_left_ == 0)
        return err(ZipError::corrupt("압축 데이터가 도중에 끝남: " + entry_label(name_)));
    }
    out = n - z_.avail_out;
  }
  // produced_ stays at or below the recorded size, so the subtraction cannot wrap. With size 10
  // and 8 produced, 3 more bytes fail because 3 > 2.
  if (out > uncompressed_size_ - produced_)
    return err(ZipError::corrupt("항목이 적힌 크기보다 큼: " + entry_label(name_)));
  produced_ += out;
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer), out));
  // A deflated entry can finish in a call that also delivers data; the checks then run before
  // those bytes are returned.
  if (finished_) {
    if (produced_ != uncompressed_size_) return err(ZipError::corrupt("항목이 적힌 크기보다 작음: " + entry_label(name_)));
    if (crc_ != expected_crc_) return err(ZipError::corrupt("CRC가 맞지 않음: " + entry_label(name_)));
  }
  return out;
}

ZipResult<void> ZipEntryStream::skip_to_end() {
  auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto got = VELLOX_TRY(read(buffer.get(), kChunk));
    // read() does the checking; a mismatch leaves through VELLOX_TRY above.
    if (got == 0 && finished_) return {};
  }
}

}  // namespace vellox::backup
