/*
 * Turns bytes into pairs of hex digits and back; a -1 from hex_digit makes bytes_of_hex refuse the
 * whole text, so a caller never gets part of it.
 */
#include "text/hex.h"

namespace vellox::text {

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> bytes_of_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "4a" hi is 4 and lo is 10, giving 74, the byte 'J'.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace vellox::text
