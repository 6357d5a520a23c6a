#pragma once
// Bytes as lower-case hexadecimal, two digits a byte: how the app's own
// records keep a path, whose bytes need not be text, so that it reads back
// as it was.
#include <optional>
#include <string>
#include <string_view>

namespace vellox::text {

std::string hex_of(std::string_view bytes);
// The bytes of hex_of's text; none for an odd length or any other character
// than 0-9 and a-f.
std::optional<std::string> bytes_of_hex(std::string_view text);
// The value of one such digit, or -1.
int hex_digit(char c);

}  // namespace vellox::text
