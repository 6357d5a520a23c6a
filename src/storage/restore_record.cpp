/*
 * Turns a phase record into line-based text and judges any bytes read back as one. The writer puts
 * out the current head, a folder line, one line per entry in the order given, and an end line. The
 * reader settles the head and the end line first, then splits each line into words and hands them
 * to strict field parsers that answer nothing on malformed input. A single refused line makes the
 * whole text Other, so a caller gets a complete record or an empty one. Nothing is shared between
 * calls.
 */
#include "storage/restore_record.h"

#include <cstdint>

#include "text/hex.h"

namespace vellox::storage {

namespace {

constexpr std::string_view kHead = "vellox-restore-phase2 3\n";
constexpr std::string_view kHeadVersion2 = "vellox-restore-phase2 2\n";
constexpr std::string_view kEnd = "end\n";
// Cannot be mistaken for a number: parse_signed strips the sign and then refuses the empty rest.
constexpr std::string_view kUnknown = "-";

using text::hex_digit;
using text::hex_of;

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Unsigned overflow wraps, and dividing back reveals it: 18446744073709551616 wraps to 0 at
    // its last digit, and 0 / 10 is not 1844674407370955161.
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

// A number as std::to_string writes it: no "-0", no leading zeros beyond a
// lone "0", so that a record read and written again is the same text.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  auto magnitude = parse_number(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed here, and refused without the sign.
    if (*magnitude == 0 || *magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while still unsigned, since negating the lowest value's magnitude as a signed number
    // would overflow.
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return parse_number(text);
}

std::optional<std::string> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text::bytes_of_hex(text);
}

std::optional<std::uint32_t> parse_crc(std::string_view text) {
  // Exactly eight digits fill the 32 bits, so the shifts below lose none.
  if (text.size() != 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(d);
  }
  return value;
}

std::string crc_text(std::uint32_t crc) {
  std::string out(8, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  // Filled from the last digit backwards, which keeps the leading zeros parse_crc needs: 0x1a2b
  // gives "00001a2b".
  for (int i = 7; i >= 0; --i, crc >>= 4) out[static_cast<std::size_t>(i)] = kDigits[crc & 15];
  return out;
}

// The words of a line, split at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> out;
  // Two spaces in a row, or one at the end, give an empty word, which the word counts or the field
  // parsers then refuse.
  for (std::size_t space; (space = line.find(' ')) != std::string_view::npos; line.remove_prefix(space + 1))
    out.push_back(line.substr(0, space));
  out.push_back(line);
  return out;
}

// One "dir" or "file" line's entry, or none. A record of version 2 has no
// change time and no CRC-32 on its "file" lines.
std::optional<BroughtEntry> parse_brought(const std::vector<std::string_view>& words, bool version2) {
  BroughtEntry e;
  std::optional<std::uint64_t> inode;
  std::optional<std::string> path;
  const std::size_t file_words = version2 ? 5 : 7;
  if (words.size() == 3 && words[0] == "dir") {
    e.folder = true;
    inode = parse_unsigned(words[1]);
    path = parse_hex(words[2]);
  } else if (words.size() == file_words && words[0] == "file") {
    inode = parse_unsigned(words[1]);
    auto size = parse_unsigned(words[2]);
    auto modified = parse_signed(words[3]);
    if (!size || !modified) return std::nullopt;
    e.size = *size;
    e.modified_ns = *modified;
    if (!version2) {
      // Only "-" leaves the field unknown; a damaged value refuses the line rather than passing
      // for an unknown one.
      if (words[4] != kUnknown) {
        e.changed_ns = parse_signed(words[4]);
        if (!e.changed_ns) return std::nullopt;
      }
      if (words[5] != kUnknown) {
        e.crc32 = parse_crc(words[5]);
        if (!e.crc32) return std::nullopt;
      }
    }
    path = parse_hex(words.back());
  }
  if (!inode || !path) return std::nullopt;
  e.inode = static_cast<ino_t>(*inode);
  // ino_t may be narrower than 64 bits: a number the cast would change is refused, as it would
  // name another inode.
  if (static_cast<std::uint64_t>(e.inode) != *inode) return std::nullopt;
  e.path = std::move(*path);
  return e;
}

}  // namespace

std::string phase_record_text(const PhaseRecord& record) {
  std::string out(kHead);
  out += "folder " + std::to_string(record.old_folder) + "\n";
  for (const auto& e : record.brought) {
    if (e.folder) {
      out += "dir " + std::to_string(e.inode) + " ";
    } else {
      out += "file " + std::to_string(e.inode) + " " + std::to_string(e.size) + " " + std::to_string(e.modified_ns) + " ";
      out += (e.changed_ns ? std::to_string(*e.changed_ns) : std::string(kUnknown)) + " ";
      out += (e.crc32 ? crc_text(*e.crc32) : std::string(kUnknown)) + " ";
    }
    // Hex holds no space or newline, so no file name can break the splitting into lines and words.
    out += hex_of(e.path) + "\n";
  }
  out += kEnd;
  return out;
}

std::pair<RecordState, PhaseRecord> parse_phase_record(std::string_view text) {
  const bool version2 = text.starts_with(kHeadVersion2);
  // The reversed tests catch a text that stops within the head, such as "vellox-re". Empty text is
  // excluded first, because every head starts with it.
  const bool starts = !text.empty() && (text.starts_with(kHead) || version2 || kHead.starts_with(text) ||
                                        kHeadVersion2.starts_with(text));
  if (!starts) return {RecordState::Other, {}};
  // Both heads are of one length.
  static_assert(kHead.size() == kHeadVersion2.size());
  // Tested before any line is parsed, so that a line broken off midway reads as CutOff and not as
  // Other; the recovery moves the root's entries away for Other but not for CutOff.
  if (!text.ends_with(kEnd) || text.size() < kHead.size() + kEnd.size()) return {RecordState::CutOff, {}};
  PhaseRecord record;
  bool folder = false;
  std::string_view body = text.substr(kHead.size(), text.size() - kHead.size() - kEnd.size());
  while (!body.empty()) {
    const std::size_t newline = body.find('\n');
    if (newline == std::string_view::npos) return {RecordState::Other, {}};
    const auto words = words_of(body.substr(0, newline));
    body.remove_prefix(newline + 1);
    // A second folder line falls through to parse_brought, which knows no such word and refuses
    // it.
    if (words.size() == 2 && words[0] == "folder" && !folder) {
      auto inode = parse_unsigned(words[1]);
      if (!inode || static_cast<std::uint64_t>(static_cast<ino_t>(*inode)) != *inode) return {RecordState::Other, {}};
      record.old_folder = static_cast<ino_t>(*inode);
      folder = true;
      continue;
    }
    auto entry = parse_brought(words, version2);
    if (!entry) return {RecordState::Other, {}};
    record.brought.push_back(std::move(*entry));
  }
  if (!folder) return {RecordState::Other, {}};
  return {RecordState::Whole, std::move(record)};
}

}  // namespace vellox::storage
