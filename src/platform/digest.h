#pragma once
// SHA-256 from the system's libcrypto: the names of stored images, the
// version the pages hold of each memo, the hash in the exported pages'
// content policy.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellox::platform {

std::array<unsigned char, 32> sha256(std::string_view bytes);

// The first `hex_digits` (at most 64) lower-case hex digits of the digest.
std::string sha256_hex(std::string_view bytes, std::size_t hex_digits = 64);

}  // namespace vellox::platform
