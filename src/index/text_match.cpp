#include "index/text_match.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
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

UChar32 fold_char(UChar32 c) {
  // u_tolower is the character's own simple mapping; it differs from the
  // full mapping only where the full one has several characters.
  return c == kCapitalIWithDot ? c : u_tolower(c);
}

// The fold of every character of the Basic Multilingual Plane, looked up
// once: most memo text is Korean, which folds to itself but would cost a
// lookup in ICU's tables per character.
struct BmpFolds {
  std::vector<char16_t> fold = std::vector<char16_t>(0x10000);
  // Per block of 64 characters that share their first two UTF-8 bytes
  // (U+0800 to U+FFFF): true when no character of the block changes. Most
  // text (Hangul, CJK, punctuation) is copied a whole sequence at a time.
  std::vector<std::uint8_t> block_kept = std::vector<std::uint8_t>(0x400, 1);

  BmpFolds() {
    for (UChar32 c = 0; c < 0x10000; ++c) {
      const UChar32 folded = fold_char(c);
      fold[static_cast<std::size_t>(c)] = static_cast<char16_t>(folded < 0x10000 ? folded : c);
      if (c >= 0x800 && fold[static_cast<std::size_t>(c)] != c) block_kept[static_cast<std::size_t>(c >> 6)] = 0;
    }
  }
};

const BmpFolds& bmp_folds() {
  static const BmpFolds table;
  return table;
}

char* put_utf8(char* out, UChar32 c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Eight ASCII bytes lowered at once: 0x20 added to each byte from 'A' to 'Z'.
std::uint64_t lower_ascii8(std::uint64_t v) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  const std::uint64_t above_z = v + (0x7F - 'Z') * ones;
  const std::uint64_t from_a = v + (0x80 - 'A') * ones;
  return v | ((from_a & ~above_z & (0x80 * ones)) >> 2);
}

}  // namespace

std::size_t fold_case_chars_to(std::string_view text, char* out, FoldReport* report) {
  const auto& tables = bmp_folds();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  char* w = out;
  int32_t i = 0;
  while (i < length) {
    if (i + 8 <= length) {
      std::uint64_t v;
      std::memcpy(&v, bytes + i, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        v = lower_ascii8(v);
        std::memcpy(w, &v, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      *w++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++i;
      continue;
    }
    // A well-formed three-byte sequence of a block that folds to itself.
    if (b >= 0xE0 && b <= 0xEF && i + 3 <= length) {
      const uint8_t b1 = bytes[i + 1];
      const uint8_t b2 = bytes[i + 2];
      const bool well_formed = (b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80 && (b != 0xE0 || b1 >= 0xA0) &&
                               (b != 0xED || b1 <= 0x9F);
      if (well_formed && tables.block_kept[static_cast<std::size_t>(((b & 0x0F) << 6) | (b1 & 0x3F))]) {
        w[0] = static_cast<char>(b);
        w[1] = static_cast<char>(b1);
        w[2] = static_cast<char>(b2);
        w += 3;
        i += 3;
        continue;
      }
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      char* const before = w;
      w = put_utf8(w, 0xFFFD);
      if (report) {
        report->other_changed = true;
        report->broken = true;
        report->length_changed |= (w - before) != (i - start);
      }
      continue;
    }
    const UChar32 folded =
        c < 0x10000 ? static_cast<UChar32>(tables.fold[static_cast<std::size_t>(c)]) : fold_char(c);
    if (folded == c) {
      for (int32_t k = start; k < i; ++k) *w++ = static_cast<char>(bytes[k]);
    } else {
      char* const before = w;
      w = put_utf8(w, folded);
      if (report) {
        report->other_changed = true;
        report->length_changed |= (w - before) != (i - start);
      }
    }
  }
  return static_cast<std::size_t>(w - out);
}

void fold_case_chars_into(std::string_view text, std::string& out) {
  out.resize(text.size() * kFoldGrowth);
  out.resize(fold_case_chars_to(text, out.data()));
}

std::string fold_case_chars(std::string_view text) {
  std::string out;
  fold_case_chars_into(text, out);
  return out;
}

std::string make_needle(std::string_view query) { return fold_case_chars(memo::trim_white_space(query)); }

bool folded_contains(std::string_view folded_text, std::string_view needle) {
  return folded_text.find(needle) != std::string_view::npos;
}

bool memo_file_contains(platform::Under under, const fs::path& memo, std::string_view needle) {
  auto bytes = platform::read_regular_file_no_follow(under, memo);
  if (!bytes) return false;
  auto text = memo::decode_memo_text(*bytes);
  if (!text) return false;
  for (const auto& line : text->lines) {
    if (memo::is_image_line(line)) continue;
    if (folded_contains(fold_case_chars(line), needle)) return true;
  }
  return false;
}

bool folder_tree_contains(platform::Under under, const fs::path& folder, std::string_view needle) {
  // A folder stack instead of recursion: a tree can be deeper than a thread
  // stack is tall.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    auto listed = platform::list_dir(under, current);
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
      if (entry.type == platform::EntryType::File && memo_file_contains(under, path, needle)) return true;
    }
  }
  return false;
}

}  // namespace vellox::index
