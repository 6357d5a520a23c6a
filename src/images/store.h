#pragma once
// The image store: every picture a memo shows from the storage is one file
// directly inside ".assets", named after its content (the first 16 hex
// digits of the SHA-256 of the stored bytes and the kind's extension), so
// equal images are kept once and a stored file never changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::images {

inline constexpr std::string_view kAssetsDir = ".assets";

struct StoreError {
  enum class Kind { Unsupported, Io } kind = Kind::Unsupported;
  std::optional<IoError> io;  // Io
};

// The lowercase hex of the first 8 bytes of the SHA-256 of bytes.
std::string digest_name_stem(std::string_view bytes);

// Stores the bytes (a bitmap converted to PNG) and answers the file name.
// The bytes go to a temporary file of their own, which moves in with a
// rename that never replaces: two stores of one image at once both succeed
// and leave one file. Every call beneath the storage's root (under): a
// ".assets" that leads out of the storage fails with OutsideRoot.
Result<std::string, StoreError> store_image(platform::Under under, const std::filesystem::path& storage_root,
                                            std::string_view bytes);

// The link from a memo in folder (storage-relative, '/' separated, empty for
// the root) to a file of ".assets"; none when either is unusable.
std::optional<std::string> asset_link_for_folder(std::string_view folder, std::string_view file_name);

// A name of one file directly inside ".assets": not empty, none of '/',
// ':', '\' or NUL, not only dots and white space.
bool is_asset_file_name(std::string_view name);

}  // namespace vellox::images
