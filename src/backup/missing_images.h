#pragma once
// Images that memos link to but ".assets" lacks, and their recovery from
// the storage's own backup archives, newest first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace vellox::backup {

struct MissingImages {
  std::vector<std::string> names;  // lower-cased, unique, in byte order
  bool assets_missing = false;     // the root has no ".assets" folder
};

MissingImages find_missing_image_names(const std::filesystem::path& root);

struct MissingImagesCheck {
  bool assets_missing = false;
  std::uint64_t count = 0;
  bool has_backup = false;
};
AppResult<MissingImagesCheck> scan_missing_images(const std::filesystem::path& app_data);

struct MissingImagesRestored {
  std::uint64_t restored = 0;
  std::uint64_t not_found = 0;
};
AppResult<MissingImagesRestored> restore_images_from_backups(const std::filesystem::path& app_data);

}  // namespace vellox::backup
