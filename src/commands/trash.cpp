#include "commands/trash.h"

#include "dispatch/runtime.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "trash/browse.h"
#include "trash/empty.h"

namespace vellox {

namespace {

AppResult<Json> list_trash() {
  auto app_data = storage::app_data_dir();
  if (!app_data) return err(std::move(app_data).error());
  // Without a connected storage the page must learn so, not see an empty
  // trash.
  auto storage = storage::connected_storage_root(*app_data);
  if (!storage) return err(std::move(storage).error());
  auto entries = trash::list_trash_entries(storage->root);
  if (!entries) return err(app_error_from_io(entries.error()));
  Json out = Json::array();
  for (const auto& entry : *entries) out.push_back(trash::trash_entry_to_json(entry));
  return out;
}

// The emptying moves whole folders and walks every memo of the storage; it
// runs on the blocking pool so that the page is answered later, not held.
template <class Blocking>
AppResult<Json> run_emptying(Blocking blocking) {
  auto app_data = storage::app_data_dir();
  if (!app_data) return err(std::move(app_data).error());
  auto result = run_blocking([app_data = *app_data, blocking]() { return blocking(app_data); });
  if (!result) return err(std::move(result).error());
  return trash::serialize_empty_result(*result);
}

AppResult<Json> empty_expired_trash() {
  return run_emptying([](const std::filesystem::path& app_data) { return trash::empty_expired_bundles(app_data); });
}

AppResult<Json> empty_trash() {
  return run_emptying([](const std::filesystem::path& app_data) { return trash::empty_all_bundles(app_data); });
}

}  // namespace

void register_trash_commands(CommandTable& table) {
  table.sync("list_trash", []() { return list_trash(); });
  table.async_resolver("empty_trash", empty_trash);
  table.async_resolver("empty_expired_trash", empty_expired_trash);
}

}  // namespace vellox
