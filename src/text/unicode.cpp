#include "text/unicode.h"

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
  return for_each_code_point(s, [](UChar32 c) { return c >= 0; });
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

}  // namespace vellox::text
