/*
 * Tells an image's kind from its signature bytes and maps that kind to a MIME type and a file
 * extension. Unrecognised bytes give no kind, which mime_type accepts and stored_extension does
 * not.
 */
#include "images/kind.h"

#include <cstdint>

namespace vellox::images {

namespace {

// Little-endian read without a bounds check: the caller guarantees at + 4 bytes. The cast through
// unsigned char keeps a byte such as 0xFF from being sign-extended over the others. Bytes 28 00 00
// 00 give 40.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

std::optional<ImageKind> sniff_image_kind(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv) return ImageKind::Png;
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff"sv) return ImageKind::Jpeg;
  if (bytes.size() >= 6 && (bytes.substr(0, 6) == "GIF87a"sv || bytes.substr(0, 6) == "GIF89a"sv))
    return ImageKind::Gif;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF"sv && bytes.substr(8, 4) == "WEBP"sv) return ImageKind::WebP;
  // "BM" alone could begin ordinary text, so the header size at offset 14 must also be a known
  // one. Reading it takes bytes 14 to 17, hence the minimum of 18.
  if (bytes.size() >= 18 && bytes.substr(0, 2) == "BM"sv) {
    switch (le32(bytes, 14)) {
      case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124:
        return ImageKind::Bmp;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string_view mime_type(std::optional<ImageKind> kind) {
  if (!kind) return "application/octet-stream";
  switch (*kind) {
    case ImageKind::Png: return "image/png";
    case ImageKind::Jpeg: return "image/jpeg";
    case ImageKind::Gif: return "image/gif";
    case ImageKind::WebP: return "image/webp";
    case ImageKind::Bmp: return "image/bmp";
  }
  // Reached only by a value outside the enumerators.
  return "application/octet-stream";
}

std::string_view stored_extension(ImageKind kind) {
  switch (kind) {
    case ImageKind::Jpeg: return "jpg";
    case ImageKind::Gif: return "gif";
    case ImageKind::WebP: return "webp";
    case ImageKind::Png:
    case ImageKind::Bmp: return "png";
  }
  return "png";
}

}  // namespace vellox::images
