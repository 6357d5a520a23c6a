#include "storage/config.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

// ===========================================================================
// Reading the record

namespace {

using Status = Result<void, std::string>;

Result<fs::path, std::string> read_path(const json::Node& node) {
  if (node.type == json::Node::Type::String) return fs::path(node.text);
  return err(json::invalid_type(node, "path string"));
}

Result<std::optional<fs::path>, std::string> read_optional_path(const json::Node& node) {
  return json::read_nullable(node, read_path);
}

Result<RecentStorage, std::string> read_recent_storage(const json::Node& node) {
  RecentStorage entry;
  static const std::vector<std::string_view> kNames = {"path", "id", "fileSystem"};
  // The file system is the app's own note, kept only in the object form:
  // the array form holds the path and the id alone.
  if (node.type == json::Node::Type::Array && node.items.size() > 2)
    return err(json::invalid_length(node.items.size(), "struct RecentStorage with 2 elements"));
  auto r = json::read_record(
      node, "RecentStorage", kNames,
      [&](std::size_t i, const json::Node& v) -> Status {
        if (i == 0) return json::assign_field(entry.path, read_path(v));
        if (i == 1) return json::assign_field(entry.id, json::read_string(v));
        // Read leniently: a note that cannot be read is none, and costs the
        // settings nothing.
        if (v.type == json::Node::Type::String) entry.file_system = v.text;
        if (v.type == json::Node::Type::Null) entry.file_system = std::string();
        return {};
      },
      [&](std::size_t i, std::size_t given, bool array_form) -> Status {
        if (i == 2) return {};
        if (array_form) return err(json::invalid_length(given, "struct RecentStorage with 2 elements"));
        return err(json::missing_field(kNames[i]));
      });
  if (!r) return err(std::move(r).error());
  return entry;
}

Result<std::vector<RecentStorage>, std::string> read_recent_storages(const json::Node& node) {
  return json::read_list(node, read_recent_storage);
}

Result<WindowSize, std::string> read_window_size(const json::Node& node) {
  WindowSize w;
  static const std::vector<std::string_view> kNames = {"width", "height"};
  auto r = json::read_record(
      node, "WindowSize", kNames,
      [&](std::size_t i, const json::Node& v) -> Status {
        return json::assign_field(i == 0 ? w.width : w.height, json::read_u32(v));
      },
      json::field_defaulted);
  if (!r) return err(std::move(r).error());
  return w;
}

Result<BackupConfig, std::string> read_backup_config(const json::Node& node) {
  BackupConfig b;
  static const std::vector<std::string_view> kNames = {"location", "intervalDays", "keepCount"};
  auto r = json::read_record(
      node, "BackupConfig", kNames,
      [&](std::size_t i, const json::Node& v) -> Status {
        if (i == 0) return json::assign_field(b.location, read_optional_path(v));
        return json::assign_field(i == 1 ? b.interval_days : b.keep_count, json::read_u32(v));
      },
      json::field_defaulted);
  if (!r) return err(std::move(r).error());
  return b;
}

Result<std::map<std::string, std::string>, std::string> read_backup_postponed(const json::Node& node) {
  if (node.type != json::Node::Type::Object) return err(json::invalid_type(node, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : node.members) {
    auto s = VELLOX_TRY(json::read_string(value));
    out[key] = std::move(s);  // a repeated key: the later value wins
  }
  return out;
}

AutostartMode read_autostart(const json::Node& node) {
  if (node.type == json::Node::Type::Bool) return node.boolean ? AutostartMode::On : AutostartMode::Off;
  if (node.type == json::Node::Type::String) {
    if (node.text == "on") return AutostartMode::On;
    if (node.text == "off") return AutostartMode::Off;
  }
  return AutostartMode::Stickies;
}

const std::vector<std::string_view> kConfigKeys = {
    "currentStorage", "recentStorages",  "window",      "sidebarWidth",    "backup",
    "trashAutoEmptyDays", "backupPostponed", "closeToTray", "hideNoticeShown", "autostart"};

Result<AppConfig, std::string> read_app_config(const json::Node& node) {
  AppConfig c;
  auto field = [&](std::size_t i, const json::Node& v) -> Status {
    switch (i) {
      case 0: return json::assign_field(c.current_storage, read_optional_path(v));
      case 1: return json::assign_field(c.recent_storages, read_recent_storages(v));
      case 2: return json::assign_field(c.window, read_window_size(v));
      case 3: return json::assign_field(c.sidebar_width, json::read_u32(v));
      case 4: return json::assign_field(c.backup, read_backup_config(v));
      case 5:
        if (v.type == json::Node::Type::Null) {
          c.trash_auto_empty_days = std::nullopt;
          return {};
        }
        return json::assign_field(c.trash_auto_empty_days, json::read_u32(v));
      case 6: return json::assign_field(c.backup_postponed, read_backup_postponed(v));
      case 7: return json::assign_field(c.close_to_tray, json::read_bool(v));
      case 8: return json::assign_field(c.hide_notice_shown, json::read_bool(v));
      case 9:
        c.autostart = read_autostart(v);
        return {};
    }
    return {};
  };
  VELLOX_TRY(json::read_record(node, "AppConfig", kConfigKeys, field, json::field_defaulted));
  return c;
}

}  // namespace

Result<AppConfig, std::string> deserialize_app_config(std::string_view bytes) {
  auto node = VELLOX_TRY(json::parse_strict(bytes));
  return read_app_config(node);
}

Result<AppConfig, std::string> deserialize_app_config_value(const Json& value) {
  return read_app_config(json::node_from(value));
}

Result<std::vector<RecentStorage>, std::string> deserialize_recent_storages(const Json& value) {
  return read_recent_storages(json::node_from(value));
}
Result<WindowSize, std::string> deserialize_window_size(const Json& value) {
  return read_window_size(json::node_from(value));
}
Result<BackupConfig, std::string> deserialize_backup_config(const Json& value) {
  return read_backup_config(json::node_from(value));
}
Result<std::map<std::string, std::string>, std::string> deserialize_backup_postponed(const Json& value) {
  return read_backup_postponed(json::node_from(value));
}
AutostartMode deserialize_autostart_value(const Json& value) { return read_autostart(json::node_from(value)); }

const char* autostart_mode_text(AutostartMode mode) {
  switch (mode) {
    case AutostartMode::On: return "on";
    case AutostartMode::Stickies: return "stickies";
    case AutostartMode::Off: return "off";
  }
  return "stickies";
}

// ===========================================================================
// Writing the record

namespace {

constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

Result<Json, std::string> path_json(const fs::path& p) {
  if (!text::is_valid_utf8(p.native())) return err(std::string(kInvalidPathText));
  return Json(p.native());
}

Result<Json, std::string> optional_path_json(const std::optional<fs::path>& p) {
  if (!p) return Json(nullptr);
  return path_json(*p);
}

// The record as JSON; with the file form, also what the app keeps for
// itself (the file system of each recent storage), which the pages are
// never sent.
Result<Json, std::string> config_json(const AppConfig& c, bool file_form) {
  Json j = Json::object();
  auto current = VELLOX_TRY(optional_path_json(c.current_storage));
  j["currentStorage"] = std::move(current);

  Json recent = Json::array();
  for (const auto& e : c.recent_storages) {
    auto p = VELLOX_TRY(path_json(e.path));
    Json entry = Json::object();
    entry["path"] = std::move(p);
    entry["id"] = e.id;
    if (file_form && e.file_system) entry["fileSystem"] = e.file_system->empty() ? Json(nullptr) : Json(*e.file_system);
    recent.push_back(std::move(entry));
  }
  j["recentStorages"] = std::move(recent);

  Json window = Json::object();
  window["width"] = c.window.width;
  window["height"] = c.window.height;
  j["window"] = std::move(window);
  j["sidebarWidth"] = c.sidebar_width;

  Json backup = Json::object();
  auto location = VELLOX_TRY(optional_path_json(c.backup.location));
  backup["location"] = std::move(location);
  backup["intervalDays"] = c.backup.interval_days;
  backup["keepCount"] = c.backup.keep_count;
  j["backup"] = std::move(backup);

  j["trashAutoEmptyDays"] = c.trash_auto_empty_days ? Json(*c.trash_auto_empty_days) : Json(nullptr);
  Json postponed = Json::object();
  for (const auto& [k, v] : c.backup_postponed) postponed[k] = v;  // map order: byte order of the keys
  j["backupPostponed"] = std::move(postponed);
  j["closeToTray"] = c.close_to_tray;
  j["hideNoticeShown"] = c.hide_notice_shown;
  j["autostart"] = autostart_mode_text(c.autostart);
  return j;
}

}  // namespace

Result<Json, std::string> app_config_to_json(const AppConfig& record) { return config_json(record, false); }

Result<std::string, std::string> serialize_config_pretty(const AppConfig& record) {
  auto j = VELLOX_TRY(config_json(record, true));
  return json::dump(j, 2);
}

Result<void, std::string> serialize_app_config(const AppConfig& record, std::string& out) {
  auto j = VELLOX_TRY(app_config_to_json(record));
  out = json::dump(j, -1);
  return {};
}

Result<Json, Json> respond_app_config(const AppResult<AppConfig>& result) {
  if (!result) return err(app_error_to_json(result.error()));
  auto j = VELLOX_TRY_MAP(app_config_to_json(*result), Json);
  return j;
}

// ===========================================================================
// Normal form, keys and dates

namespace {

// Decodes one code point; nullopt for an invalid sequence (one byte consumed).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_allowed_days(std::uint32_t v, std::initializer_list<std::uint32_t> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

bool is_blank_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = next_code_point(text, i);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

std::string make_path_key(const fs::path& path) {
  // The bytes as they are: on Linux '\' is an ordinary character of a
  // name, and two names that are not valid UTF-8 are still two folders.
  std::string key = path.native();
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_valid_date_text(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  int month = (text[5] - '0') * 10 + (text[6] - '0');
  int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void normalize_config(AppConfig& c) {
  if (c.current_storage && c.current_storage->empty()) c.current_storage.reset();

  std::vector<RecentStorage> kept;
  std::vector<std::string> seen;
  for (auto& e : c.recent_storages) {
    if (e.path.empty() || is_blank_text(e.id)) continue;
    std::string key = make_path_key(e.path);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(std::move(e));
  }
  if (kept.size() > 5) kept.resize(5);
  c.recent_storages = std::move(kept);

  if (c.window.width < 200 || c.window.height < 200) c.window = WindowSize{1200, 780};
  c.sidebar_width = std::clamp<std::uint32_t>(c.sidebar_width, 200, 480);
  if (c.backup.location && c.backup.location->empty()) c.backup.location.reset();
  if (!is_allowed_days(c.backup.interval_days, {7, 10, 30, 90})) c.backup.interval_days = 30;
  if (c.backup.keep_count == 0) c.backup.keep_count = 4;
  if (c.trash_auto_empty_days && !is_allowed_days(*c.trash_auto_empty_days, {7, 30, 90})) c.trash_auto_empty_days = 30;
  std::erase_if(c.backup_postponed,
                [](const auto& kv) { return is_blank_text(kv.first) || !is_valid_date_text(kv.second); });
}

bool forget_recent_storage(AppConfig& record, const fs::path& path) {
  const std::string key = make_path_key(path);
  auto before = record.recent_storages.size();
  std::erase_if(record.recent_storages, [&](const RecentStorage& e) { return make_path_key(e.path) == key; });
  return record.recent_storages.size() < before;
}

std::optional<std::string> find_recent_storage_id(const std::vector<RecentStorage>& entries, const fs::path& path) {
  if (const RecentStorage* entry = find_recent_storage(entries, path)) return entry->id;
  return std::nullopt;
}

const RecentStorage* find_recent_storage(const std::vector<RecentStorage>& entries, const fs::path& path) {
  const std::string key = make_path_key(path);
  for (const auto& e : entries)
    if (make_path_key(e.path) == key) return &e;
  return nullptr;
}

// ===========================================================================
// The file

AppResult<fs::path> app_data_dir() {
  auto dir = platform::config_dir();
  if (!dir) return err(AppError::of(ErrorCode::Io, std::string("APPDATA 환경 변수가 없습니다")));
  return *dir / "Vellox";
}

namespace {

fs::path config_path(const fs::path& folder) { return folder / "config.json"; }

const RecordFormat<AppConfig> kConfigFormat{deserialize_app_config, normalize_config, serialize_config_pretty};

// The last configuration read from its file: the file's bytes, the record
// they gave, and the identity the file had just before it was read. Nearly
// every command reads the configuration to find the storage, and reading
// and parsing the file each time cost more than the rest of a memo save's
// own work. While the file keeps that identity (the same inode, size, and
// modification and change times to the nanosecond) it holds the same bytes,
// so an edit by another program, in place or by replacing the file, is seen
// at the next command. A file changed within the file system's timestamp
// granularity of the read is not taken on its identity alone, since a
// second change in the same tick could leave the same times: its bytes are
// read and compared until it is older.
struct ConfigCache {
  fs::path file;
  platform::FileIdentity identity;
  bool settled = false;  // old enough when read to be taken by identity
  std::string bytes;
  AppConfig config;
};

std::optional<ConfigCache>& config_cache() {
  static std::optional<ConfigCache> cache;
  return cache;
}

// Held only while the cache is looked at or changed, never while a lock of
// the files is waited for.
std::mutex& config_cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool is_settled(const platform::FileIdentity& id, std::chrono::system_clock::time_point read_at) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(read_at.time_since_epoch()).count();
  const std::int64_t newest = std::max(id.modified_ns, id.changed_ns);
  // Two ticks of the coarse clock that stamps files (10 ms at the slowest
  // kernel tick); file systems that keep whole seconds get a wider margin.
  const bool whole_seconds = id.modified_ns % 1'000'000'000 == 0 && id.changed_ns % 1'000'000'000 == 0;
  const std::int64_t margin = whole_seconds ? 2'000'000'000 : 20'000'000;
  return newest <= now_ns - margin;
}

LoadedConfig loaded_from(const AppConfig& config) {
  LoadedConfig out;
  out.status = ConfigStatus::Loaded;
  out.config = config;
  return out;
}

}  // namespace

LoadedConfig load_config(const fs::path& folder) {
  const fs::path file = config_path(folder);
  {
    std::lock_guard lock(config_cache_mutex());
    auto& cache = config_cache();
    const auto read_at = std::chrono::system_clock::now();
    auto identity = platform::file_identity(platform::outside, file);
    if (!identity) {
      cache.reset();
    } else {
      const bool same_file = cache && cache->file == file;
      if (same_file && cache->settled && cache->identity == *identity) return loaded_from(cache->config);
      if (auto bytes = platform::read_file(platform::outside, file)) {
        if (same_file && cache->bytes == *bytes) {
          cache->identity = *identity;
          cache->settled = is_settled(*identity, read_at);
          return loaded_from(cache->config);
        }
        if (auto parsed = kConfigFormat.parse(json::strip_one_bom(*bytes))) {
          AppConfig config = std::move(parsed).value();
          normalize_config(config);
          cache = ConfigCache{file, *identity, is_settled(*identity, read_at), std::move(*bytes), config};
          return loaded_from(config);
        }
      }
      cache.reset();
    }
  }
  // Missing, unreadable or not a valid configuration: the full load, which
  // writes the defaults where it may.
  LoadedConfig out;
  static_cast<RecordFileRead&>(out) = load_record(folder, file, kConfigFormat, out.config);
  return out;
}

IoResult<bool> update_config(const fs::path& folder, const AppConfig& record) {
  auto lock = VELLOX_TRY(lock_app_data_files(folder));
  return write_record(config_path(folder), kConfigFormat, record);
}

IoResult<ConfigUpdate> update_app_config(const fs::path& folder, const std::function<bool(AppConfig&)>& change) {
  auto updated = VELLOX_TRY(update_record(folder, config_path(folder), kConfigFormat, change));
  return ConfigUpdate{std::move(updated.record), updated.written};
}

}  // namespace vellox::storage
