#include "commands/trash.h"

#include "storage/config.h"
#include "storage/connected.h"
#include "trash/browse.h"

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

}  // namespace

void register_trash_commands(CommandTable& table) { table.sync("list_trash", []() { return list_trash(); }); }

}  // namespace vellox
