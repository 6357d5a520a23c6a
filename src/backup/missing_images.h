#pragma once
// Images that memos link to but ".assets" lacks, and their recovery from
// the storage's own backup archives, newest first.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "platform/root_folder.h"
#include "storage/connected.h"

namespace vellox::backup {

struct MissingImages {
  std::vector<std::string> names;  // lower-cased, unique, in byte order
  bool assets_missing = false;     // the root has no ".assets" folder
};

// Read beneath the storage's open root folder (under).
MissingImages find_missing_image_names(platform::Under under, const std::filesystem::path& root);

struct MissingImagesCheck {
  bool assets_missing = false;
  std::uint64_t count = 0;
  bool has_backup = false;
};
// Of the storage the caller hands over (the connected one when the command
// came in); the configuration in app_data gives the backup location.
AppResult<MissingImagesCheck> scan_missing_images(const std::filesystem::path& app_data,
                                                  const storage::ConnectedStorage& storage);

struct MissingImagesRestored {
  std::uint64_t restored = 0;
  std::uint64_t not_found = 0;
};
// Writes beneath the storage's root folder, the one it was handed, even
// when another storage is connected meanwhile.
AppResult<MissingImagesRestored> restore_images_from_backups(const std::filesystem::path& app_data,
                                                             const storage::ConnectedStorage& storage);

}  // namespace vellox::backup
