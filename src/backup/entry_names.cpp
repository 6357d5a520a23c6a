#include "backup/entry_names.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "backup/zip_format.h"
#include "backup/zip_reader.h"
#include "storage/restore_recovery.h"
#include "text/unicode.h"

namespace vellox::backup {

using storage::is_restore_temp_name;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

void put_escape(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHex[u >> 4]);
  out.push_back(kHex[u & 0xF]);
}

std::uint32_t name_crc(std::string_view name) {
  const auto* bytes = reinterpret_cast<const Bytef*>(name.data());
  return static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), bytes, name.size()));
}

// The names between the separators, or none when one of them is empty.
std::optional<std::vector<std::string_view>> split_path(std::string_view path, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = path.find_first_of(separators, start);
    const std::string_view name =
        path.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (name.empty()) return std::nullopt;
    out.push_back(name);
    if (sep == std::string_view::npos) return out;
    start = sep + 1;
  }
}

// The data of a name field (real-name or Unicode path) of an entry whose
// CRC matches the stored name; none when there is none or it does not.
std::optional<std::string_view> matching_name_field(const ZipEntryInfo& entry, std::uint16_t id) {
  auto field = find_extra_field(entry.extra, id);
  if (!field || field->size() < 5 || (*field)[0] != 1) return std::nullopt;
  if (get_u32(reinterpret_cast<const unsigned char*>(field->data()) + 1) != name_crc(entry.name)) return std::nullopt;
  return field->substr(5);
}

// --- The names of earlier versions, which kept every stored name to the
// portable rules below and escaped what they refuse.

bool is_portable_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.find(':') != std::string_view::npos) return false;
  if (std::any_of(segment.begin(), segment.end(), is_control)) return false;
  const char last = segment.back();
  return last != ' ' && last != '.';
}

// "/" and "\" separate; ":", control characters and a trailing space or "."
// are refused.
bool is_portable_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  auto segments = split_path(name, "/\\");
  if (!segments) return false;
  if (is_restore_temp_name(segments->front())) return false;
  return std::all_of(segments->begin(), segments->end(), is_portable_segment);
}

std::string portable_escape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool last = i + 1 == segment.size();
    if (c == ':' || c == '\\' || is_control(c) || (last && (c == ' ' || c == '.')))
      put_escape(out, c);
    else
      out.push_back(c);
  }
  return out;
}

// The path an earlier version's Unicode path field stands for: the stored
// name (its bytes as stored) keeps to the portable rules, and the field's
// name is UTF-8 without NUL, has "/" as its only separator, no empty, "."
// or ".." name, and escapes name by name to exactly the stored name.
std::optional<std::string> earlier_escaped_path(std::string_view stored, std::string_view raw) {
  if (!is_portable_entry_name(sanitize_utf8(stored))) return std::nullopt;
  if (!text::is_valid_utf8(raw) || raw.find('\0') != std::string_view::npos) return std::nullopt;
  const bool folder = stored.ends_with('/');
  if (folder != raw.ends_with('/')) return std::nullopt;
  if (folder) {
    stored.remove_suffix(1);
    raw.remove_suffix(1);
  }
  auto segments = split_path(raw, "/");
  if (!segments) return std::nullopt;
  std::string escaped;
  for (const auto segment : *segments) {
    if (segment == "." || segment == "..") return std::nullopt;
    if (!escaped.empty()) escaped.push_back('/');
    escaped += portable_escape(segment);
  }
  if (escaped != stored) return std::nullopt;
  return std::string(raw);
}

// Where " (n)" goes in an escaped name: before the last "." that does not
// begin the name, else at its end.
std::size_t number_position(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// Whether stored is one of the names the writer may give real: real itself
// when it needs no escape, else one of its escaped forms.
bool is_stored_form_of(std::string_view stored, std::string_view real) {
  if (!needs_escaped_entry_name(real)) return stored == real;
  const std::string escaped = escaped_entry_name(real);
  if (stored == escaped) return true;
  const std::size_t at = number_position(escaped);
  const std::string_view head = std::string_view(escaped).substr(0, at);
  const std::string_view tail = std::string_view(escaped).substr(at);
  if (!stored.starts_with(head) || !stored.ends_with(tail) || stored.size() < head.size() + tail.size() + 4)
    return false;
  std::string_view number = stored.substr(head.size(), stored.size() - head.size() - tail.size());
  if (!number.starts_with(" (") || !number.ends_with(')')) return false;
  number = number.substr(2, number.size() - 3);
  if (number.empty() || number.size() > 9 || number.front() == '0') return false;
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return number != "1";
}

// The path of an entry escaped by the writer: the real name, when both it
// and the stored name are safe and the stored name is, name for name, a
// form the writer gives the real one.
std::optional<std::string> escaped_entry_path(const ZipEntryInfo& entry, std::string_view real) {
  if (!text::is_valid_utf8(real)) return std::nullopt;
  const std::string stored = sanitize_utf8(entry.name);
  if (stored.ends_with('/') != real.ends_with('/')) return std::nullopt;
  auto stored_path = safe_entry_path(stored, backslash_separates(entry.version_made_by));
  auto real_path = safe_entry_path(real, false);
  if (!stored_path || !real_path) return std::nullopt;
  auto stored_names = split_path(*stored_path, "/");
  auto real_names = split_path(*real_path, "/");
  if (!stored_names || !real_names || stored_names->size() != real_names->size()) return std::nullopt;
  for (std::size_t i = 0; i < real_names->size(); ++i)
    if (!is_stored_form_of((*stored_names)[i], (*real_names)[i])) return std::nullopt;
  return real_path;
}

}  // namespace

bool backslash_separates(std::uint16_t version_made_by) {
  switch (version_made_by >> 8) {
    case 0:   // MS-DOS and OS/2 FAT
    case 6:   // OS/2 HPFS
    case 10:  // Windows NTFS
    case 14:  // VFAT
      return true;
    default: return false;
  }
}

std::optional<std::string> safe_entry_path(std::string_view name, bool backslash_separates) {
  if (name.empty()) return std::nullopt;
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return std::nullopt;
  auto names = split_path(name, backslash_separates ? "/\\" : "/");
  if (!names || is_restore_temp_name(names->front())) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  for (const auto segment : *names) {
    if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  const char last = name.back();
  return last != ' ' && last != '.';
}

bool needs_escaped_entry_name(std::string_view name) { return std::any_of(name.begin(), name.end(), is_control); }

std::string escaped_entry_name(std::string_view name, unsigned n) {
  std::string out;
  out.reserve(name.size() + 8);
  for (const char c : name) {
    if (is_control(c))
      put_escape(out, c);
    else
      out.push_back(c);
  }
  if (n >= 2) out.insert(number_position(out), " (" + std::to_string(n) + ")");
  return out;
}

std::string real_name_extra_field(std::string_view stored_name, std::string_view real) {
  std::string out;
  put_u16(out, kRealNameExtraId);
  put_u16(out, static_cast<std::uint16_t>(5 + real.size()));
  out.push_back(1);
  put_u32(out, name_crc(stored_name));
  out.append(real);
  return out;
}

std::optional<std::string> restore_entry_path(const ZipEntryInfo& entry) {
  if (auto real = matching_name_field(entry, kRealNameExtraId)) return escaped_entry_path(entry, *real);
  if (auto raw = matching_name_field(entry, kUnicodePathExtraId)) {
    // A field that only repeats the stored name changes nothing.
    const bool repeats = *raw == entry.name && text::is_valid_utf8(*raw);
    if (!repeats) return earlier_escaped_path(entry.name, *raw);
  }
  return safe_entry_path(sanitize_utf8(entry.name), backslash_separates(entry.version_made_by));
}

}  // namespace vellox::backup
