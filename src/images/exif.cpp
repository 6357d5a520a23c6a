/*
 * Walks the first directory of a TIFF block to the orientation tag and answers 1 whenever the data
 * does not fit. The header's byte order decides how the lambdas join bytes. They do not check
 * their offsets, so each range is tested before it is read.
 */
#include "images/exif.h"

#include <cstdint>

namespace vellox::images {

int exif_orientation(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.substr(0, 6) == "Exif\0\0"sv) b.remove_prefix(6);
  if (b.size() < 8) return 1;
  bool little;
  if (b.substr(0, 4) == "II*\0"sv) little = true;
  else if (b.substr(0, 4) == "MM\0*"sv) little = false;
  else return 1;

  auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])); };
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  };

  // Orientation (0x0112) lives in the first image directory.
  const std::uint32_t ifd = u32(4);
  // Testing the offset first keeps the subtraction from wrapping.
  if (ifd > b.size() || b.size() - ifd < 2) return 1;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = std::size_t(ifd) + 2 + std::size_t(i) * 12;
    if (entry + 12 > b.size()) return 1;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    // A SHORT fills the first two of the four value bytes in either byte order.
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

}  // namespace vellox::images
