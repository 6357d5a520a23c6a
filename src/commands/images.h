#pragma once
// The image commands: picking files in the desktop's open dialog (only a
// file the user chose there can be imported by its path), importing picked
// files and pasted or dropped bytes into the image store, opening a stored
// image in the desktop's image viewer, and the daily clean-up of images no
// memo links any more.
#include <cstdint>
#include <filesystem>
#include <string>

#include "dispatch/command_table.h"
#include "storage/connected.h"

namespace vellox {

void register_image_commands(CommandTable& table);

// The open dialog of the picker: several files, one filter "이미지" of the
// image kinds the editor can show, owned by the window that asked.
FileDialogOptions image_dialog_options(const std::string& owner);

// The largest image an import takes, picked or pasted.
inline constexpr std::uint64_t kImportLimitBytes = 200ull * 1024 * 1024;

struct CleanupResult {
  bool ran = false;
  std::uint64_t cleaned = 0;
  bool skipped = false;
  bool operator==(const CleanupResult&) const = default;
};

// {"ran","cleaned","skipped"}, in this order.
Json cleanup_result_to_json(const CleanupResult& result);

// Hands the images of ".assets" that no memo links and that arrived at
// least a day before now to the system trash, once per local day and
// storage; `now` in milliseconds since the epoch. The day of the last
// cleanup is kept in the application data folder.
AppResult<CleanupResult> clean_unused_images(const std::filesystem::path& app_data,
                                             const storage::ConnectedStorage& storage, std::int64_t now);

}  // namespace vellox
