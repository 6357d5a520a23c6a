#pragma once
// The parameters through which a command receives the storage: the
// dispatcher decodes them once per call, so no handler looks the storage up
// itself.
//
//   table.sync("read_memo_content",
//              [](std::string path, const storage::ConnectedStorage& storage) { ... },
//              arg::text("path"), arg::storage());
//
// Declared after the named arguments, so that a malformed argument is still
// answered with its own text first.
#include <filesystem>

#include "dispatch/args.h"
#include "storage/connected.h"

namespace vellox {

namespace arg {

// The connected storage: the same value for the whole call. With none
// connected (or its folder gone) the command answers the error record the
// lookup gives, STORAGE_MISSING, as a handler's own lookup did.
struct Storage {
  using type = ::vellox::storage::ConnectedStorage;
  static constexpr bool takes_the_storage = true;
  Result<type, Json> decode(const DecodeContext& ctx) const;
};

// The same, without the watch kept on it: for the command that points the
// watch at the storage itself (watch_storage).
struct StorageAsFound {
  using type = ::vellox::storage::ConnectedStorage;
  static constexpr bool takes_the_storage = true;
  Result<type, Json> decode(const DecodeContext& ctx) const;
};

// The application data folder, which holds the configuration.
struct AppData {
  using type = std::filesystem::path;
  Result<type, Json> decode(const DecodeContext& ctx) const;
};

// The same values with the failure of their lookup handed to the command
// instead of answered: for a command that still has something to do without
// them (show the window it was started for, show a note without its lines).
struct StorageOrError {
  using type = AppResult<::vellox::storage::ConnectedStorage>;
  static constexpr bool takes_the_storage = true;
  Result<type, Json> decode(const DecodeContext& ctx) const;
};
struct AppDataOrError {
  using type = AppResult<std::filesystem::path>;
  Result<type, Json> decode(const DecodeContext& ctx) const;
};

inline Storage storage() { return Storage{}; }
inline StorageAsFound storage_as_found() { return StorageAsFound{}; }
inline AppData app_data() { return AppData{}; }
inline StorageOrError storage_or_error() { return StorageOrError{}; }
inline AppDataOrError app_data_or_error() { return AppDataOrError{}; }

}  // namespace arg

// The storage of the writing command running on this thread, looked up by
// its writing scope; arg::storage() hands the same value to the handler
// instead of reading the configuration again. Held for the work's run.
class CallStorage {
 public:
  explicit CallStorage(const AppResult<storage::ConnectedStorage>& storage);
  ~CallStorage();
  CallStorage(const CallStorage&) = delete;
  CallStorage& operator=(const CallStorage&) = delete;

 private:
  const AppResult<storage::ConnectedStorage>* outer_;
};

// The connected storage as a command sees it: the application data folder
// from the environment, then the configuration there.
AppResult<storage::ConnectedStorage> look_up_storage();

}  // namespace vellox
