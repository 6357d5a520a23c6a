#include "platform/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <new>

namespace vellox::platform {

namespace {

// Every save digests the memo it wrote, so the per-call lookup that
// EVP_sha256() makes in the provider tables (several times the cost of
// hashing 2 KB) is done once.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  // Hashing in memory fails only when memory runs out.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, sha256_md(), nullptr) != 1 || size != out.size())
    throw std::bad_alloc();
  return out;
}

std::string sha256_hex(std::string_view bytes, std::size_t hex_digits) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto digest = sha256(bytes);
  hex_digits = std::min<std::size_t>(hex_digits, digest.size() * 2);
  std::string out(hex_digits, '0');
  for (std::size_t i = 0; i < hex_digits; ++i) {
    const unsigned char b = digest[i / 2];
    out[i] = hex[i % 2 == 0 ? b >> 4 : b & 15];
  }
  return out;
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace vellox::platform
