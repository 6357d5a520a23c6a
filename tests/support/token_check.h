#pragma once
// The form of the app's unique tokens and fresh storage ids.
#include <string>

namespace vellox::testing {

// Exactly 32 lower-case hexadecimal digits.
inline bool is_token(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace vellox::testing
