#include "backup/entry_names.h"

#include <algorithm>

#include "storage/restore_recovery.h"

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

}  // namespace vellox::backup
