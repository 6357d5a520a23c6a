#pragma once
// The image kinds the app stores and shows, told apart by their leading
// bytes only: a file name's extension never decides what a file is.
#include <optional>
#include <string_view>

namespace vellox::images {

enum class ImageKind { Png, Jpeg, Gif, WebP, Bmp };

// Reads at most the first 18 bytes.
std::optional<ImageKind> sniff_image_kind(std::string_view bytes);

// "image/png" ...; "application/octet-stream" for no kind.
std::string_view mime_type(std::optional<ImageKind> kind);
// The extension a stored file of that kind gets ("png" for a bitmap, which
// is stored converted).
std::string_view stored_extension(ImageKind kind);

}  // namespace vellox::images
