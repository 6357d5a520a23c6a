#pragma once
// The per-storage interface state "state.json", kept in the application data
// folder under storages/<storageId>/ so that it follows a storage that moves
// and never mixes with the user's memos.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/node.h"
#include "storage/config.h"

namespace vellox::storage {

enum class SortOrder { Title, Created, Modified };

struct StorageState {
  std::vector<std::string> expanded_folders;  // storage-relative, '/'
  SortOrder sort = SortOrder::Modified;
  std::optional<std::string> last_memo;
  std::optional<std::string> last_image_cleanup;  // YYYY-MM-DD
  bool operator==(const StorageState&) const = default;
};

// The status and errors of the load (see RecordFileRead) and the state.
struct LoadedStorageState : RecordFileRead {
  StorageState state;
};

// "title", "created", "modified".
const char* sort_order_text(SortOrder order);

// <folder>/storages/<id>/state.json; InvalidInput
// "저장소 고유번호 형식이 잘못되었습니다: {}" for an id outside the storage id rule.
IoResult<std::filesystem::path> build_storage_state_path(const std::filesystem::path& folder, std::string_view id);

// Fails only for an invalid id. A missing file is created with the defaults,
// a broken one replaced by them, an unreadable one left alone.
IoResult<LoadedStorageState> load_storage_state(const std::filesystem::path& folder, std::string_view id);

void normalize_storage_state(StorageState& state);

// Writes the normal form of a copy; true when written, false when the file
// already held those bytes. Refuses (with the read error) to write over a
// file that exists but cannot be read.
IoResult<bool> write_storage_state(const std::filesystem::path& folder, std::string_view id,
                                   const StorageState& state);

struct StateUpdate {
  StorageState state;  // as it now stands, in normal form
  bool written = false;
};
// Load, change and write back as one step under the lock of the application
// data files (see lock_app_data_files). `change` answers whether to write.
// A file that cannot be read fails with its read error before `change` runs.
IoResult<StateUpdate> update_storage_state(const std::filesystem::path& folder, std::string_view id,
                                           const std::function<bool(StorageState&)>& change);

// Stores lastMemo and answers the value stored after normalisation (none
// when the path is refused or does not name a .md file).
IoResult<std::optional<std::string>> set_last_memo(const std::filesystem::path& folder, std::string_view id,
                                                   const std::optional<std::string>& memo);

Result<std::string, std::string> serialize_storage_state(const StorageState& state);
// The file reader, without normalisation; the caller drops the one
// byte-order mark it accepts.
Result<StorageState, std::string> deserialize_storage_state(std::string_view bytes);
// Lenient: every JSON value gives an order (Modified unless it names one).
SortOrder deserialize_sort_order(const json::Node& value);
// Strict, for the front end: "title", "created" or "modified" as a string,
// or as the only key of an object whose value is null.
Result<SortOrder, std::string> parse_sort_order_variant(const Json& value);

}  // namespace vellox::storage
