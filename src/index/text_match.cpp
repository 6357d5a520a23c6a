#include "index/text_match.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "error.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "storage/scan.h"

namespace vellox::index {

namespace fs = std::filesystem;

namespace {

// The one character whose lower case is longer than one character.
constexpr UChar32 kCapitalIWithDot = 0x130;

void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);  // c is a scalar value: U8_NEXT gave it or replaced it
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

}  // namespace

std::string fold_case_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    // u_tolower is the character's own simple mapping; it differs from the
    // full mapping only where the full one has several characters.
    append_utf8(out, c == kCapitalIWithDot ? c : u_tolower(c));
  }
  return out;
}

std::string make_needle(std::string_view query) { return fold_case_chars(memo::trim_white_space(query)); }

bool folded_contains(std::string_view folded_text, std::string_view needle) {
  return folded_text.find(needle) != std::string_view::npos;
}

bool memo_file_contains(const fs::path& memo, std::string_view needle) {
  auto bytes = platform::read_regular_file_no_follow(memo);
  if (!bytes) return false;
  auto text = memo::decode_memo_text(*bytes);
  if (!text) return false;
  for (const auto& line : text->lines) {
    if (memo::is_image_line(line)) continue;
    if (folded_contains(fold_case_chars(line), needle)) return true;
  }
  return false;
}

bool folder_tree_contains(const fs::path& folder, std::string_view needle) {
  // A folder stack instead of recursion: a tree can be deeper than a thread
  // stack is tall.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    auto listed = platform::list_dir(current);
    if (!listed) continue;
    for (const auto& entry : *listed) {
      if (entry.name.empty() || entry.name.front() == '.') continue;
      const std::string name = sanitize_utf8(entry.name);
      const fs::path path = current / entry.name;
      if (entry.type == platform::EntryType::Directory) {
        if (folded_contains(fold_case_chars(name), needle)) return true;
        pending.push_back(path);
        continue;
      }
      if (!storage::is_memo_file_name(name)) continue;
      if (folded_contains(fold_case_chars(std::string_view(name).substr(0, name.size() - 3)), needle)) return true;
      // A link is judged by its name only: what it leads to may lie anywhere.
      if (entry.type == platform::EntryType::File && memo_file_contains(path, needle)) return true;
    }
  }
  return false;
}

}  // namespace vellox::index
