/*
 * Checks the folder commands' arguments, lets the storage layer do the disk work inside the
 * connected folder, and shapes the outcome for the page. The functions keep no state between
 * calls: each takes the storage it is given, and an error from below is mapped to an application
 * error before it leaves. Creating and renaming refuse hidden places. Flattening alone is handed
 * to the blocking pool, and the registration at the end ties each function to its command name and
 * argument keys.
 */
#include "commands/folder.h"

#include <utility>

#include "commands/tree.h"
#include "dispatch/runtime.h"
#include "platform/time.h"
#include "storage/connected.h"
#include "storage/folder_ops.h"
#include "storage/storage_path.h"

namespace vellox {

AppResult<std::string> create_folder(const storage::ConnectedStorage& storage, std::string_view parent,
                                     std::string_view name) {
  const platform::Under under(storage.folder);
  // The tree never shows a dot-named place, so no folder is made in one.
  const auto folder = VELLOX_TRY(storage::StoragePath::folder_arg(parent, storage::StoragePath::Hidden::Refused));
  auto created = VELLOX_TRY_MAP(storage::create_folder_at(under, storage.root, folder, name), folder_error_to_app_error);
  // File names on disk need not be valid UTF-8, but text in a JSON answer must be.
  return sanitize_utf8(created);
}

AppResult<std::string> rename_folder(const storage::ConnectedStorage& storage, std::string_view path,
                                     std::string_view new_name) {
  const platform::Under under(storage.folder);
  const auto folder = VELLOX_TRY(storage::StoragePath::folder_arg(path, storage::StoragePath::Hidden::Refused));
  // Only the existing path is parsed here; new_name goes on as it was given.
  auto renamed = VELLOX_TRY_MAP(storage::rename_folder_at(under, storage.root, folder, new_name), folder_error_to_app_error);
  return sanitize_utf8(renamed);
}

AppResult<Json> move_folder(const storage::ConnectedStorage& storage, std::string_view path, std::string_view target) {
  const platform::Under under(storage.folder);
  // Read once, so that the whole move works with a single time.
  const platform::FileTimeMs now = platform::now_ms();
  const auto folder = VELLOX_TRY(storage::StoragePath::from_arg(path));
  auto moved = VELLOX_TRY_MAP(storage::move_folder_at(under, storage.root, folder, target, now), folder_error_to_app_error);
  return storage::folder_move_result_to_json(moved);
}

AppResult<std::vector<std::string>> find_deep_folders(const storage::ConnectedStorage& storage) {
  const platform::Under under(storage.folder);
  // The search reports plain I/O errors, so it does not use the folder error mapping of the
  // commands above.
  auto deep = VELLOX_TRY_MAP(storage::find_deep_folders_at(under, storage.root), app_error_from_io);
  return deep;
}

AppResult<Json> flatten_deep_folders(const storage::ConnectedStorage& storage) {
  // A tree that another program made can hold thousands of folders to move
  // and memos to rewrite: the work runs on the blocking pool, so that the
  // windows stay answered meanwhile. (The dispatcher's own-write scope, held
  // while this waits, takes the pool thread's writes too.)
  return run_blocking([&storage]() -> AppResult<Json> {
    // The storage is captured by reference, which holds only because run_blocking is waited for
    // before this function returns.
    auto report =
        VELLOX_TRY_MAP(storage::flatten_deep_folders_at(storage.folder, storage.root, platform::now_ms()), app_error_from_io);
    return storage::flatten_report_to_json(report);
  });
}

void register_folder_commands(CommandTable& table) {
  // The arg entries must stand in the order of the lambda's parameters. Their texts, such as
  // "newName" below, are the keys the caller sends, so renaming a C++ parameter is free but
  // renaming a key breaks the caller.
  table.sync(
      "create_folder",
      [](std::string parent, std::string name, const storage::ConnectedStorage& storage) {
        return create_folder(storage, parent, name);
      },
      arg::text("parent"), arg::text("name"), arg::storage());
  table.sync(
      "rename_folder",
      [](std::string path, std::string new_name, const storage::ConnectedStorage& storage) {
        return rename_folder(storage, path, new_name);
      },
      arg::text("path"), arg::text("newName"), arg::storage());
  table.sync(
      "move_folder",
      [](std::string path, std::string target, const storage::ConnectedStorage& storage) {
        return move_folder(storage, path, target);
      },
      arg::text("path"), arg::text("target"), arg::storage());
  table.sync(
      "find_deep_folders",
      [](const storage::ConnectedStorage& storage) { return respond_string_list(find_deep_folders(storage)); },
      arg::storage());
  table.async_whole(
      "flatten_deep_folders", [](const storage::ConnectedStorage& storage) { return flatten_deep_folders(storage); },
      arg::storage());
}

}  // namespace vellox
