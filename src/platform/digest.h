#pragma once
// SHA-256 from the system's libcrypto: the names of stored images, the
// version the pages hold of each memo, the hash in the exported pages'
// content policy. CRC-32 from the system's zlib (the checksum of a ZIP
// entry): whether a file a restore brought still holds the archive's bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellox::platform {

std::array<unsigned char, 32> sha256(std::string_view bytes);

// The first `hex_digits` (at most 64) lower-case hex digits of the digest.
std::string sha256_hex(std::string_view bytes, std::size_t hex_digits = 64);

// The CRC-32 (ZIP's, zlib's) of the bytes, continuing from the CRC of the
// bytes before them (0 for none).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

}  // namespace vellox::platform
