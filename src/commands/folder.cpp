#include "commands/folder.h"

#include <utility>

#include "commands/tree.h"
#include "platform/time.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/folder_ops.h"

namespace vellox {

namespace {

AppResult<storage::ConnectedStorage> connected_storage() {
  auto app_data = VELLOX_TRY(storage::app_data_dir());
  return storage::connected_storage_root(app_data);
}

}  // namespace

AppResult<std::string> create_folder(std::string_view parent, std::string_view name) {
  auto storage = VELLOX_TRY(connected_storage());
  auto created = VELLOX_TRY_MAP(storage::create_folder_at(storage.root, parent, name), folder_error_to_app_error);
  return sanitize_utf8(created);
}

AppResult<std::string> rename_folder(std::string_view path, std::string_view new_name) {
  auto storage = VELLOX_TRY(connected_storage());
  auto renamed = VELLOX_TRY_MAP(storage::rename_folder_at(storage.root, path, new_name), folder_error_to_app_error);
  return sanitize_utf8(renamed);
}

AppResult<Json> move_folder(std::string_view path, std::string_view target) {
  const platform::FileTimeMs now = platform::now_ms();
  auto storage = VELLOX_TRY(connected_storage());
  auto moved = VELLOX_TRY_MAP(storage::move_folder_at(storage.root, path, target, now), folder_error_to_app_error);
  return storage::folder_move_result_to_json(moved);
}

AppResult<std::vector<std::string>> find_deep_folders() {
  auto storage = VELLOX_TRY(connected_storage());
  auto deep = VELLOX_TRY_MAP(storage::find_deep_folders_at(storage.root), app_error_from_io);
  return deep;
}

AppResult<Json> flatten_deep_folders() {
  auto storage = VELLOX_TRY(connected_storage());
  auto report = VELLOX_TRY_MAP(storage::flatten_deep_folders_at(storage.root, platform::now_ms()), app_error_from_io);
  return storage::flatten_report_to_json(report);
}

void register_folder_commands(CommandTable& table) {
  table.sync(
      "create_folder", [](std::string parent, std::string name) { return create_folder(parent, name); },
      arg::text("parent"), arg::text("name"));
  table.sync(
      "rename_folder", [](std::string path, std::string new_name) { return rename_folder(path, new_name); },
      arg::text("path"), arg::text("newName"));
  table.sync(
      "move_folder", [](std::string path, std::string target) { return move_folder(path, target); },
      arg::text("path"), arg::text("target"));
  table.sync("find_deep_folders", [] { return respond_string_list(find_deep_folders()); });
  table.sync("flatten_deep_folders", [] { return flatten_deep_folders(); });
}

}  // namespace vellox
