#include "commands/config.h"

#include <cstdint>
#include <string>

#include "autostart/autostart.h"
#include "commands/storage_arg.h"
#include "sticky/store.h"
#include "storage/config.h"

namespace vellox {

namespace {

using storage::AppConfig;
using storage::AutostartMode;

const char* config_status_text(storage::ConfigStatus status) {
  switch (status) {
    case storage::ConfigStatus::Loaded: return "loaded";
    case storage::ConfigStatus::CreatedDefault: return "createdDefault";
    case storage::ConfigStatus::RecoveredFromBroken: return "recoveredFromBroken";
  }
  return "loaded";
}

Result<Json, Json> load_app_config(const std::filesystem::path& folder) {
  const auto loaded = storage::load_config(folder);
  auto config = VELLOX_TRY_MAP(storage::app_config_to_json(loaded.config), Json);
  Json reply = Json::object();
  reply["config"] = std::move(config);
  reply["status"] = config_status_text(loaded.status);
  reply["writeFailed"] = loaded.write_error.has_value();
  return reply;
}

// The settings screen owns the settings taken here; the connected storage,
// the recent list, the backup folder, the postponements and the
// start-at-login mode belong to other operations, so the page's (possibly
// stale) copies of them are never stored.
void take_settings(AppConfig& stored, const AppConfig& from_page) {
  stored.window = from_page.window;
  stored.sidebar_width = from_page.sidebar_width;
  stored.backup.interval_days = from_page.backup.interval_days;
  stored.backup.keep_count = from_page.backup.keep_count;
  stored.trash_auto_empty_days = from_page.trash_auto_empty_days;
  stored.close_to_tray = from_page.close_to_tray;
  stored.hide_notice_shown = from_page.hide_notice_shown;
}

Result<Json, Json> save_app_config(const AppConfig& from_page, const std::filesystem::path& folder) {
  auto updated = storage::update_app_config(folder, [&](AppConfig& stored) {
    take_settings(stored, from_page);
    return true;
  });
  if (!updated) return storage::respond_app_config(err(app_error_from_io(updated.error())));
  return storage::respond_app_config(AppResult<AppConfig>(std::move(updated->config)));
}

// Answers the width as stored, which the page keeps as its copy's.
AppResult<std::uint32_t> save_sidebar_width(std::uint32_t width, const std::filesystem::path& folder) {
  auto updated = storage::update_app_config(folder, [&](AppConfig& stored) {
    stored.sidebar_width = width;  // brought into 200..480 by the normal form
    return true;
  });
  if (!updated) return err(app_error_from_io(updated.error()));
  return updated->config.sidebar_width;
}

AppResult<std::string> set_autostart(AutostartMode mode, const std::filesystem::path& folder) {
  auto command = VELLOX_TRY_MAP(autostart::autostart_command_for_running_executable(), app_error_from_io);
  const bool wanted = mode == AutostartMode::On ||
                      (mode == AutostartMode::Stickies && sticky::current_storage_has_stickies(folder));
  // The entry first: when it cannot be changed, the stored mode stays as it
  // was and still tells the truth.
  if (auto applied = autostart::apply_autostart_mode(autostart::autostart_registry_names(), command, wanted);
      !applied)
    return err(applied.error());
  auto updated = storage::update_app_config(folder, [&](AppConfig& stored) {
    stored.autostart = mode;
    return true;
  });
  if (!updated) return err(app_error_from_io(updated.error()));
  return std::string(storage::autostart_mode_text(mode));
}

}  // namespace

void register_config_commands(CommandTable& table) {
  table.sync("load_app_config", &load_app_config, arg::app_data());
  table.sync("save_app_config", &save_app_config,
             arg::value<AppConfig>("config", [](const Json& v) { return storage::deserialize_app_config_value(v); }),
             arg::app_data());
  table.sync("save_sidebar_width", &save_sidebar_width, arg::u32("width"), arg::app_data());
  table.sync("set_autostart", &set_autostart, arg::value<AutostartMode>("mode", &autostart::parse_autostart_mode),
             arg::app_data());
}

}  // namespace vellox
