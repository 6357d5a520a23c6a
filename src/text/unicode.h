#pragma once
// Unicode helpers shared by the name, path and text rules (ICU underneath).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellox::text {

bool is_valid_utf8(std::string_view s);
// Full Unicode lower-casing, root locale ("ΣΑΣ" -> "σας" at word ends,
// "İ" -> "i̇"). Invalid UTF-8 becomes U+FFFD first.
std::string to_lower_full(std::string_view s);
// Names compared without regard to letter case.
bool equals_ignore_case(std::string_view a, std::string_view b);
// Length in UTF-16 code units (invalid bytes count one unit each).
std::size_t utf16_length(std::string_view s);
std::u16string utf8_to_utf16(std::string_view s);
// Strict: an unpaired surrogate gives nothing.
std::optional<std::string> utf16_to_utf8(std::u16string_view s);

// The longest start of s of at most max_bytes bytes that does not end inside
// a character. A character takes four bytes at most: a longer run of
// continuation bytes is no character, and is cut at max_bytes.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// Whether s ends with `lower_ending` (ASCII, lower case), whatever the case
// of s's ASCII letters (file name endings such as ".PNG").
bool ends_with_ascii_ci(std::string_view s, std::string_view lower_ending);

}  // namespace vellox::text
