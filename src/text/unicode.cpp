/*
 * Checks, converts, lower-cases and cuts UTF-8 and UTF-16 text, keeping no state between calls.
 * utf16_length and utf8_to_utf16 share one walk over code points, so they agree on how bad bytes
 * count. Lower-casing validates its input first and repairs it only when that fails. Bad bytes are
 * replaced on the way to UTF-16, while the way back refuses unpaired surrogates.
 */
#include "text/unicode.h"

#include <cstdint>
#include <cstring>

#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

#include "error.h"

namespace vellox::text {

namespace {

// Calls fn with each code point of s as ICU reads it, a negative value for
// bytes that begin no valid sequence; stops early when fn answers false.
template <class Fn>
bool for_each_code_point(std::string_view s, Fn&& fn) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!fn(c)) return false;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  // Every memo read and every index cache pass through here: ASCII is
  // skipped eight bytes at a time, other sequences checked in place (the
  // rules of U8_NEXT: no overlong forms, no surrogates, nothing past
  // U+10FFFF).
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // The eight-byte load is made only when that many bytes are left; memcpy does it because p
    // need not be aligned.
    if (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      if ((v & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::ptrdiff_t n;
    // Only the second byte's range depends on the lead byte: after E0 or F0 a raised lo bars
    // overlong forms, after ED a lowered hi bars surrogates, and after F4 it bars values past
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test comes first, so p[1] and the bytes after it are read only if they exist.
    if (end - p < n || p[1] < lo || p[1] > hi) return false;
    for (std::ptrdiff_t k = 2; k < n; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

std::string to_lower_full(std::string_view input) {
  std::string s = is_valid_utf8(input) ? std::string(input) : sanitize_utf8(input);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                            &ucasemap_close);
  if (U_FAILURE(status)) return s;
  std::string out(s.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &status);
  // Lower-casing can lengthen text past the 16 spare bytes; ICU then reports the full length in
  // len, and the second call runs with exactly that much room.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                               static_cast<int32_t>(s.size()), &status);
  }
  if (U_FAILURE(status)) return s;
  out.resize(static_cast<size_t>(len));
  return out;
}

bool equals_ignore_case(std::string_view a, std::string_view b) { return to_lower_full(a) == to_lower_full(b); }

std::size_t utf16_length(std::string_view s) {
  std::size_t units = 0;
  for_each_code_point(s, [&](UChar32 c) {
    // An invalid byte arrives as a negative c and counts one unit, the same as the U+FFFD that
    // utf8_to_utf16 writes for it.
    units += (c > 0xFFFF) ? 2 : 1;
    return true;
  });
  return units;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c) {
    if (c < 0) c = 0xFFFD;
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    return true;
  });
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return std::nullopt;
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200, which is U+1F600; the extra ++i then steps
      // over the second half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    char buf[4];
    int32_t len = 0;
    [[maybe_unused]] UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), err);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // s is longer than max_bytes here, so s[max_bytes] exists. For "aé" (three bytes) and a limit of
  // 2, s[2] is a continuation byte, start steps back to 1 and "a" is returned.
  std::size_t start = max_bytes;
  while (start > 0 && max_bytes - start < 3 && continues(start)) --start;
  return s.substr(0, continues(start) ? max_bytes : start);
}

bool ends_with_ascii_ci(std::string_view s, std::string_view lower_ending) {
  if (s.size() < lower_ending.size()) return false;
  const std::string_view tail = s.substr(s.size() - lower_ending.size());
  for (std::size_t i = 0; i < lower_ending.size(); ++i) {
    // Only s is folded; a capital letter in lower_ending would never match.
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != lower_ending[i]) return false;
  }
  return true;
}

}  // namespace vellox::text
