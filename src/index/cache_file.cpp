#include "index/cache_file.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "json/write.h"
#include "platform/mapped_file.h"
#include "storage/atomic.h"
#include "text/unicode.h"

namespace vellox::index {

namespace fs = std::filesystem;

namespace {

constexpr int kCacheVersion = 1;

// --- writing

// --- reading

constexpr int kMaxDepth = 64;

// A strict reader of the one value a cache file holds. It builds the entries
// as it goes (no document tree: a cache holds every memo's text) and gives up
// at the first thing that is not exactly right.
class CacheParser {
 public:
  CacheParser(std::string_view bytes, const std::function<void(std::size_t, std::size_t)>& consumed)
      : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()), consumed_(consumed) {}

  std::optional<ParsedCache> parse() {
    skip_space();
    if (!parse_top()) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    if (!version_ || !have_entries_ || *version_ != static_cast<std::uint64_t>(kCacheVersion)) return std::nullopt;
    return std::move(result_);
  }

 private:
  struct Number {
    bool integer = false;   // no fraction, no exponent
    bool negative = false;
    bool overflow = false;  // beyond 64 bits
    std::uint64_t value = 0;
  };

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool eat(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skip_space();
    return p_ < end_ && *p_ == c;
  }

  void report_progress() {
    const auto done = static_cast<std::size_t>(p_ - begin_);
    if (consumed_ && done >= next_report_) {
      consumed_(reported_, done);
      reported_ = done;
      next_report_ = done + (16u << 20);
    }
  }

  // Appends the code point's UTF-8 form.
  static void append_utf8(std::string* out, std::uint32_t c) {
    if (!out) return;
    char buf[4];
    std::size_t n;
    if (c < 0x80) {
      buf[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (c >> 6));
      buf[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (c >> 12));
      buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (c >> 18));
      buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    out->append(buf, n);
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Eight bytes that a string holds as they are: no control character, no
  // quotation mark, no backslash. (The whole file was checked to be UTF-8
  // before, so bytes from 0x80 up need no look.)
  static bool plain8(const char* p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x80 * ones;
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t control = (v - 0x20 * ones) & ~v;
    const std::uint64_t q = v ^ ('"' * ones);
    const std::uint64_t b = v ^ ('\\' * ones);
    const std::uint64_t quote = (q - ones) & ~q;
    const std::uint64_t backslash = (b - ones) & ~b;
    return ((control | quote | backslash) & highs) == 0;
  }

  // A string; out may be null to check it only.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      const char* run = p_;
      // Text without escapes is the bulk of a cache: checked eight bytes at
      // a time while it is plain ASCII, a character at a time otherwise, and
      // copied in one piece.
      while (p_ < end_) {
        if (end_ - p_ >= 8 && plain8(p_)) {
          p_ += 8;
          continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c == '"' || c == '\\') break;
        ++p_;
      }
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          std::uint32_t u;
          if (!hex4(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;  // a lone low surrogate is no character
          }
          append_utf8(out, u);
          break;
        }
        default: return false;
      }
    }
  }

  bool number(Number& n) {
    skip_space();
    if (p_ < end_ && *p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    auto [ptr, ec] = std::from_chars(digits, p_, n.value);
    n.overflow = ec == std::errc::result_out_of_range;
    (void)ptr;
    n.integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      n.integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      n.integer = false;
    }
    return true;
  }

  // A non-negative whole number within 64 bits ("-0" is zero).
  static bool unsigned_value(const Number& n, std::uint64_t& out) {
    if (!n.integer || n.overflow || (n.negative && n.value != 0)) return false;
    out = n.value;
    return true;
  }

  bool literal(std::string_view word) {
    skip_space();
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Keys of one object, to refuse a repeated one.
  class Keys {
   public:
    bool add(std::string key) {
      if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
      keys_.push_back(std::move(key));
      return true;
    }

   private:
    std::vector<std::string> keys_;
  };

  // Any value, checked and dropped.
  bool skip_value(int depth) {
    if (depth > kMaxDepth) return false;
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        if (eat('}')) return true;
        Keys keys;
        do {
          std::string key;
          if (!string(&key) || !keys.add(std::move(key)) || !eat(':') || !skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat('}');
      }
      case '[': {
        ++p_;
        if (eat(']')) return true;
        do {
          if (!skip_value(depth + 1)) return false;
        } while (eat(','));
        return eat(']');
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        Number n;
        return number(n);
      }
    }
  }

  bool parse_top() {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    Keys keys;
    do {
      std::string key;
      if (!string(&key) || !keys.add(key) || !eat(':')) return false;
      if (key == "version") {
        Number n;
        std::uint64_t v;
        if (!number(n) || !unsigned_value(n, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
        version_ = v;
      } else if (key == "entries") {
        have_entries_ = true;
        if (!parse_entries()) return false;
      } else if (!skip_value(1)) {
        return false;
      }
    } while (eat(','));
    return eat('}');
  }

  bool parse_entries() {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!parse_entry()) return false;
      report_progress();
    } while (eat(','));
    return eat(']');
  }

  bool parse_entry() {
    if (!eat('{')) return false;
    std::optional<std::string> path;
    bool have_title = false, have_lines = false;
    bool usable = true;
    // Lines are gathered in one buffer reused for every entry and copied
    // once, at their exact size, into the record.
    std::string& text = lines_;
    text.clear();
    std::uint32_t line_count = 0;
    PackedStamp created;
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> size;
    Keys keys;
    if (!eat('}')) {
      do {
        std::string key;
        if (!string(&key) || !keys.add(key) || !eat(':')) return false;
        if (key == "path") {
          path.emplace();
          if (!string(&*path)) return false;
        } else if (key == "title") {
          // The title follows from the lines; the stored one is only checked.
          have_title = true;
          if (!string(nullptr)) return false;
        } else if (key == "lines") {
          have_lines = true;
          if (!eat('[')) return false;
          if (!eat(']')) {
            do {
              const std::size_t start = text.size();
              if (line_count) text += '\n';
              if (!string(&text)) return false;
              // A line never holds a line break; this one is not a memo's.
              if (text.find('\n', start + (line_count ? 1 : 0)) != std::string::npos) usable = false;
              ++line_count;
            } while (eat(','));
            if (!eat(']')) return false;
          }
        } else if (key == "created") {
          if (peek('n')) {
            if (!literal("null")) return false;
          } else {
            std::string stamp_text;
            if (!string(&stamp_text)) return false;
            auto stamp = memo::parse_created_stamp(stamp_text);
            if (stamp && stamp->text() == stamp_text) created = PackedStamp::of(stamp);
            else usable = false;
          }
        } else if (key == "modifiedMs" || key == "size") {
          std::optional<std::uint64_t>& target = key == "size" ? size : modified;
          if (peek('n')) {
            if (!literal("null")) return false;
          } else {
            Number n;
            std::uint64_t v;
            if (!number(n) || !unsigned_value(n, v)) return false;
            target = v;
          }
        } else if (!skip_value(2)) {
          return false;
        }
      } while (eat(','));
      if (!eat('}')) return false;
    }
    if (!path || !have_title || !have_lines) return false;
    if (!usable) {
      ++result_.dropped;
      result_.entries.erase(*path);
      return true;
    }
    IndexRecord record;
    record.set_text(std::string(text), line_count);
    record.set_created(created);
    record.set_modified(modified);
    record.set_file_size(size);
    // The file lists its entries in path order: each goes in at the end.
    result_.entries.insert_or_assign(result_.entries.end(), std::move(*path), std::move(record));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::function<void(std::size_t, std::size_t)>& consumed_;
  std::size_t reported_ = 0;
  std::size_t next_report_ = 16u << 20;
  std::optional<std::uint64_t> version_;
  bool have_entries_ = false;
  std::string lines_;
  ParsedCache result_;
};

// A file of valid JSON outside its strings is ASCII, so a file whose strings
// are all UTF-8 is UTF-8 as a whole: checked once, in slices side by side,
// before the parse (which then never looks at a byte from 0x80 up).
bool is_utf8_file(std::string_view bytes) {
  constexpr std::size_t kSlice = 8u << 20;
  const std::size_t slices =
      std::min<std::size_t>({bytes.size() / kSlice + 1, 8, std::max(1u, std::thread::hardware_concurrency())});
  if (slices == 1) return text::is_valid_utf8(bytes);
  // Slices begin on a character: a sequence cut by a boundary belongs wholly
  // to the slice of its first byte, and is judged there.
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < slices; ++k) {
    std::size_t at = bytes.size() * k / slices;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80) ++at;
    starts.push_back(std::max(at, starts.back()));
  }
  starts.push_back(bytes.size());
  std::vector<char> valid(slices, 0);
  auto check = [&](std::size_t k) { valid[k] = text::is_valid_utf8(bytes.substr(starts[k], starts[k + 1] - starts[k])); };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < slices; ++k) {
    try {
      helpers.emplace_back(check, k);
    } catch (const std::system_error&) {
      check(k);
    }
  }
  check(0);
  for (auto& h : helpers) h.join();
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

// consumed(begin, end): the parse is done with those bytes for now.
std::optional<ParsedCache> parse_cache_bytes(std::string_view bytes,
                                             const std::function<void(std::size_t, std::size_t)>& consumed) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_utf8_file(bytes)) return std::nullopt;
  if (consumed) consumed(0, bytes.size());
  return CacheParser(bytes, consumed).parse();
}

}  // namespace

namespace {

// The cache file's text, a part at a time: entries in path byte order.
class CacheText {
 public:
  explicit CacheText(const IndexMap& entries) {
    sorted_.reserve(entries.size());
    // The map is in byte order already: std::string compares as unsigned
    // bytes, a prefix first.
    for (const auto& entry : entries) sorted_.push_back(&entry);
  }

  // Appends entries to out until it holds at least part_size bytes or all is
  // written; answers whether more follow.
  bool next_part(std::string& out, std::size_t part_size) {
    if (next_ == 0 && !begun_) {
      out += "{\"version\":1,\"entries\":[";
      begun_ = true;
    }
    for (; next_ < sorted_.size() && out.size() < part_size; ++next_) {
      if (next_ > 0) out += ',';
      append_entry(out, *sorted_[next_]);
    }
    if (next_ < sorted_.size()) return true;
    out += "]}";
    return false;
  }

  // What the whole text takes, about: to reserve it at once.
  std::size_t size_estimate() const {
    std::size_t size = 32;
    for (const auto* entry : sorted_)
      size += entry->first.size() + entry->second.text().size() + 3 * entry->second.line_count() + 128;
    return size;
  }

 private:
  static void append_entry(std::string& out, const IndexMap::value_type& entry) {
    const IndexRecord& record = entry.second;
    out += "{\"path\":";
    json::append_utf8_string(out, entry.first);
    out += ",\"title\":";
    json::append_utf8_string(out, record.title());
    out += ",\"created\":";
    if (auto created = record.created_text()) json::append_utf8_string(out, *created);
    else out += "null";
    out += ",\"modifiedMs\":";
    if (auto ms = record.modified_ms()) out += std::to_string(*ms);
    else out += "null";
    if (auto size = record.file_size()) {
      out += ",\"size\":";
      out += std::to_string(*size);
    }
    out += ",\"lines\":[";
    bool first_line = true;
    record.for_each_line([&](std::uint32_t, std::string_view line) {
      if (!first_line) out += ',';
      first_line = false;
      json::append_utf8_string(out, line);
      return true;
    });
    out += "]}";
  }

  std::vector<const IndexMap::value_type*> sorted_;
  std::size_t next_ = 0;
  bool begun_ = false;
};

// The file is written a megabyte at a time: the text of a large index never
// stands whole in memory beside the index itself.
constexpr std::size_t kCachePartSize = 1u << 20;

}  // namespace

std::string serialize_cache(const IndexMap& entries) {
  CacheText text(entries);
  std::string out;
  out.reserve(text.size_estimate());
  while (text.next_part(out, SIZE_MAX)) {
  }
  return out;
}

std::optional<ParsedCache> parse_cache(std::string_view bytes) { return parse_cache_bytes(bytes, nullptr); }

ParsedCache read_cache(const fs::path& path) {
  auto file = platform::MappedFile::open(platform::outside, path);
  if (!file) return {};
  platform::MappedFile& mapped = **file;
  // The parse counts its offsets from after a byte-order mark.
  const std::size_t shift = mapped.bytes().substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  auto parsed = parse_cache_bytes(
      mapped.bytes(), [&](std::size_t begin, std::size_t end) { mapped.release(begin + shift, end + shift); });
  if (!parsed) return {};
  return std::move(*parsed);
}

void save_cache(ServedIndex& served) {
  const IndexMap* entries = served.entries();
  if (!entries || served.load_failed || !served.cache_path || !served.dirty) return;
  CacheText text(*entries);
  auto written = storage::atomic_write_in_parts(platform::outside, *served.cache_path,
                                                [&](std::string& part) { return text.next_part(part, kCachePartSize); });
  if (!written) {
    const std::string line = "캐시 저장 실패: " + written.error().display() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  served.dirty = false;
}

}  // namespace vellox::index
