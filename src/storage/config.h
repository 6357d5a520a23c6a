#pragma once
// The application's settings file "config.json" in the application data
// folder ($XDG_CONFIG_HOME/Vellox): the record, its defaults and normal form,
// the strict reader, the byte-exact writer, and the keys under which storage
// folder paths are compared in the recent list.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json/read.h"
#include "storage/record_file.h"

namespace vellox::storage {

// ---------------------------------------------------------------------------
// The record

struct RecentStorage {
  std::filesystem::path path;
  std::string id;
  // The file system the storage was last connected on at this path, by its
  // own id (platform::file_system_id); "" where it has none, which tells
  // nothing from one run to the next (a device number is handed out again).
  // None where nothing was kept (an entry an older version wrote). Written
  // as "fileSystem" (null for ""), left out for none.
  std::optional<std::string> file_system = std::nullopt;
  bool operator==(const RecentStorage&) const = default;
};

struct WindowSize {
  std::uint32_t width = 1200;
  std::uint32_t height = 780;
  bool operator==(const WindowSize&) const = default;
};

struct BackupConfig {
  std::optional<std::filesystem::path> location;
  std::uint32_t interval_days = 30;
  std::uint32_t keep_count = 4;
  bool operator==(const BackupConfig&) const = default;
};

enum class AutostartMode { On, Stickies, Off };

struct AppConfig {
  std::optional<std::filesystem::path> current_storage;
  std::vector<RecentStorage> recent_storages;
  WindowSize window;
  std::uint32_t sidebar_width = 260;
  BackupConfig backup;
  std::optional<std::uint32_t> trash_auto_empty_days = 30;
  std::map<std::string, std::string> backup_postponed;  // storage id -> YYYY-MM-DD
  bool close_to_tray = true;
  bool hide_notice_shown = false;
  AutostartMode autostart = AutostartMode::Stickies;
  bool operator==(const AppConfig&) const = default;
};

// The status and errors of the load (see RecordFileRead) and the record.
struct LoadedConfig : RecordFileRead {
  AppConfig config;
};

// "on", "stickies", "off".
const char* autostart_mode_text(AutostartMode mode);

// ---------------------------------------------------------------------------
// The file

// $XDG_CONFIG_HOME/Vellox (else $HOME/.config/Vellox). Nothing is created.
AppResult<std::filesystem::path> app_data_dir();

// Never fails. A missing file is created with the defaults; a file that is
// not a valid configuration is replaced by them (under the lock of the
// application data files, once read again under it: see load_record_file);
// a file that exists but cannot be read is left alone (see
// LoadedConfig::read_error). A valid file is never rewritten by loading,
// and its loading takes no lock.
LoadedConfig load_config(const std::filesystem::path& folder);

// Writes the normal form of a copy of the record; true when the file was
// written, false when it already held exactly those bytes. Refuses (with the
// read error) to write over a file that exists but cannot be read.
IoResult<bool> update_config(const std::filesystem::path& folder, const AppConfig& record);

struct ConfigUpdate {
  AppConfig config;  // the record as it now stands, in normal form
  bool written = false;
};
// Load, change and write back as one step under the lock of the
// application data files (lock_app_data_files), so that two commands at
// once, in this copy of the program or another, cannot drop each other's
// change. `change` answers whether to write; when it declines the
// file is left as loaded. A file that cannot be read fails with its read
// error before `change` runs.
IoResult<ConfigUpdate> update_app_config(const std::filesystem::path& folder,
                                         const std::function<bool(AppConfig&)>& change);

void normalize_config(AppConfig& record);

// The file reader, without normalisation. The caller drops the byte-order
// mark it accepts.
Result<AppConfig, std::string> deserialize_app_config(std::string_view bytes);
// The command-argument form of the same record.
Result<AppConfig, std::string> deserialize_app_config_value(const Json& value);

// The file form: two-space indent, no line end after the closing brace.
Result<std::string, std::string> serialize_config_pretty(const AppConfig& record);
// The compact form for the front end, without what the app keeps for
// itself (RecentStorage::file_system).
Result<void, std::string> serialize_app_config(const AppConfig& record, std::string& out);
Result<Json, std::string> app_config_to_json(const AppConfig& record);

// The reply of the commands that answer with the stored record: ok carries
// the record's compact JSON, the error side what the command rejects with
// (the AppError's JSON object, or the plain string
// "path contains invalid UTF-8 characters" when the record cannot be sent).
Result<Json, Json> respond_app_config(const AppResult<AppConfig>& result);

// Readers of the fields of a record that the front end sends.
Result<std::vector<RecentStorage>, std::string> deserialize_recent_storages(const Json& value);
Result<WindowSize, std::string> deserialize_window_size(const Json& value);
Result<BackupConfig, std::string> deserialize_backup_config(const Json& value);
Result<std::map<std::string, std::string>, std::string> deserialize_backup_postponed(const Json& value);
// Lenient: every JSON value gives a mode.
AutostartMode deserialize_autostart_value(const Json& value);

// ---------------------------------------------------------------------------
// Recent storages and dates

// The key under which storage folder paths are compared: the path's bytes
// without trailing '/'. Nothing else is folded: letter case, '\' and bytes
// that are not UTF-8 all tell Linux folders apart.
std::string make_path_key(const std::filesystem::path& path);
// YYYY-MM-DD with month 1..12 and day 1..31 (not checked against the month).
bool is_valid_date_text(std::string_view text);
// Empty after trimming Unicode White_Space from both ends.
bool is_blank_text(std::string_view text);

bool forget_recent_storage(AppConfig& record, const std::filesystem::path& path);
std::optional<std::string> find_recent_storage_id(const std::vector<RecentStorage>& entries,
                                                  const std::filesystem::path& path);
// The entry of that path (make_path_key), or null.
const RecentStorage* find_recent_storage(const std::vector<RecentStorage>& entries, const std::filesystem::path& path);

}  // namespace vellox::storage
