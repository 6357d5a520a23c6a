#include "backup/entry_names.h"

#include <zlib.h>

#include <algorithm>

#include "backup/zip_format.h"
#include "backup/zip_reader.h"
#include "storage/restore_recovery.h"
#include "text/unicode.h"

namespace vellox::backup {

using storage::is_restore_temp_name;

namespace {

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

bool is_safe_entry_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.find(':') != std::string_view::npos) return false;
  if (std::any_of(segment.begin(), segment.end(), is_control)) return false;
  const char last = segment.back();
  return last != ' ' && last != '.';
}

std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::string out;
  out.reserve(name.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = name.find_first_of("/\\", start);
    const std::string_view segment =
        name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (!is_safe_entry_segment(segment)) return std::nullopt;
    if (first && is_restore_temp_name(segment)) return std::nullopt;
    if (!first) out.push_back('/');
    out.append(segment);
    first = false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

bool is_plain_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  const char last = name.back();
  return last != ' ' && last != '.';
}

std::string portable_entry_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool last = i + 1 == segment.size();
    if (c == ':' || c == '\\' || is_control(c) || (last && (c == ' ' || c == '.'))) {
      const auto u = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::uint32_t name_crc(std::string_view name) {
  const auto* bytes = reinterpret_cast<const Bytef*>(name.data());
  return static_cast<std::uint32_t>(crc32_z(crc32(0, nullptr, 0), bytes, name.size()));
}

// The path a Unicode path field's name stands for, under the conditions of
// restore_entry_path; stored is the entry's name as stored.
std::optional<std::string> raw_entry_path(std::string_view stored, std::string_view raw) {
  if (!text::is_valid_utf8(raw) || raw.find('\0') != std::string_view::npos) return std::nullopt;
  const bool folder = stored.ends_with('/');
  if (folder != raw.ends_with('/')) return std::nullopt;
  if (folder) {
    stored.remove_suffix(1);
    raw.remove_suffix(1);
  }
  if (raw.empty()) return std::nullopt;
  std::string escaped;
  escaped.reserve(stored.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = raw.find('/', start);
    const std::string_view segment =
        raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (start > 0) escaped.push_back('/');
    escaped += portable_entry_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (escaped != stored) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::string unicode_path_extra_field(std::string_view stored_name, std::string_view raw) {
  std::string out;
  put_u16(out, kUnicodePathExtraId);
  put_u16(out, static_cast<std::uint16_t>(5 + raw.size()));
  out.push_back(1);
  put_u32(out, name_crc(stored_name));
  out.append(raw);
  return out;
}

std::optional<std::string> restore_entry_path(const ZipEntryInfo& entry) {
  auto stored = safe_entry_path(sanitize_utf8(entry.name));
  if (!stored) return std::nullopt;
  auto field = find_extra_field(entry.extra, kUnicodePathExtraId);
  if (!field || field->size() < 5 || (*field)[0] != 1) return stored;
  if (get_u32(reinterpret_cast<const unsigned char*>(field->data()) + 1) != name_crc(entry.name)) return stored;
  return raw_entry_path(entry.name, field->substr(5));
}

}  // namespace vellox::backup
