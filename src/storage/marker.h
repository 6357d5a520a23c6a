#pragma once
// The storage marker ".vellox-storage" in a storage's root: the storage id
// that names everything kept per storage outside the folder, and the test
// that tells whether a folder without a marker already holds memos.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/root_folder.h"

namespace vellox::storage {

inline constexpr std::string_view kStorageMarkerName = ".vellox-storage";

struct StorageMarker {
  std::string storage_id;
  std::uint32_t format_version = 1;
  bool operator==(const StorageMarker&) const = default;
};

// 1 to 64 bytes of A-Z, a-z, 0-9 and '-'.
bool is_valid_storage_id(std::string_view id);
// InvalidInput "저장소 고유번호 형식이 잘못되었습니다: {}".
IoError invalid_storage_id_error(std::string_view id);

// None for a missing, unreadable or invalid marker; the reason is dropped.
std::optional<StorageMarker> read_storage_marker(platform::Under under, const std::filesystem::path& folder);
std::optional<StorageMarker> parse_storage_marker(std::string_view bytes);
std::string serialize_storage_marker(const StorageMarker& marker);

// Writes {id, 1} into a folder without a valid marker. A marker file that
// exists but cannot be read is never replaced: its read error is the result.
IoResult<StorageMarker> create_storage_marker(platform::Under under, const std::filesystem::path& folder, std::string_view id);
// A fresh id, written over whatever marker the folder had.
IoResult<StorageMarker> regenerate_storage_marker(platform::Under under, const std::filesystem::path& folder);

// The folder has a ".assets" folder or a memo within three folder levels.
IoResult<bool> detect_memo_content(platform::Under under, const std::filesystem::path& folder);
IoResult<bool> find_memo_file_within(platform::Under under, const std::filesystem::path& folder, unsigned budget);

}  // namespace vellox::storage
