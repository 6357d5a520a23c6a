#include "commands/trash.h"

#include <memory>

#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "index/search_index.h"
#include "storage/config.h"
#include "trash/browse.h"
#include "trash/empty.h"
#include "trash/move.h"
#include "trash/restore.h"
#include "trash/returned.h"

namespace vellox {

namespace {

using SharedIndex = std::shared_ptr<index::SearchIndex>;

// Without a connected storage the page learns so (arg::storage()), rather
// than seeing an empty trash.
AppResult<Json> list_trash(const storage::ConnectedStorage& storage) {
  auto entries = VELLOX_TRY_MAP(trash::list_trash_entries(storage.folder, storage.root), app_error_from_io);
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(trash::trash_entry_to_json(entry));
  return out;
}

AppResult<Json> move_to_trash(const SharedIndex& search_index, const std::string& path,
                              const storage::ConnectedStorage& storage) {
  auto moved = VELLOX_TRY(trash::move_to_trash(storage, path, *search_index, platform::now_ms()));
  return trash::trash_move_result_to_json(moved);
}

// The restore holds the trash, and may wait for another copy's emptying
// (storage::kLongWorkWait at most): on the blocking pool, so that the
// window is answered meanwhile.
AppResult<Json> restore_from_trash(const SharedIndex& search_index, const std::string& entry,
                                   const storage::ConnectedStorage& storage) {
  auto restored = VELLOX_TRY(run_blocking(
      [&] { return trash::restore_from_trash(storage, entry, *search_index, platform::now_ms()); }));
  return trash::trash_restore_result_to_json(restored);
}

AppResult<Json> read_trash_memo(const std::string& entry, const storage::ConnectedStorage& storage) {
  auto lines = VELLOX_TRY(trash::read_trash_memo(storage, entry));
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line);
  return out;
}

AppResult<Json> search_trash(const std::string& query, const storage::ConnectedStorage& storage) {
  auto found = VELLOX_TRY(trash::search_trash(storage, query));
  Json out = Json::array();
  for (const auto& entry : found) out.push_back(sanitize_utf8(entry));
  return out;
}

// Runs when a storage opens: bundles the user took back out of the system
// trash while the app was not watching go back into the storage.
AppResult<Json> process_returned_bundles(const SharedIndex& search_index, const storage::ConnectedStorage& storage) {
  auto result = run_blocking([storage, search_index]() {
    return trash::restore_returned_bundles(storage.folder, storage.root, *search_index);
  });
  if (!result) return err(std::move(result).error());
  return trash::serialize_returned_bundles(*result);
}

// The emptying moves whole folders and walks every memo of the storage; it
// runs on the blocking pool so that the page is answered later, not held.
template <class Blocking>
AppResult<Json> run_emptying(Blocking blocking) {
  auto result = VELLOX_TRY(run_blocking(blocking));
  return trash::serialize_empty_result(result);
}

// The expired bundles are looked for only while the setting is on: with it
// off the answer is the empty result, connected storage or not.
AppResult<Json> empty_expired_trash(const std::filesystem::path& app_data,
                                    const AppResult<storage::ConnectedStorage>& storage) {
  const auto days = storage::load_config(app_data).config.trash_auto_empty_days;
  if (!days) return trash::serialize_empty_result(trash::EmptyResult{});
  if (!storage) return err(storage.error());
  return run_emptying([&] { return trash::empty_expired_bundles(*storage, days); });
}

AppResult<Json> empty_trash(const storage::ConnectedStorage& storage) {
  return run_emptying([&] { return trash::empty_all_bundles(storage); });
}

}  // namespace

void register_trash_commands(CommandTable& table) {
  table.sync("move_to_trash", move_to_trash, arg::state<index::SearchIndex>("index"), arg::text("path"),
             arg::storage());
  table.sync("list_trash", list_trash, arg::storage());
  table.async_whole("restore_from_trash", restore_from_trash, arg::state<index::SearchIndex>("index"),
                    arg::text("entry"), arg::storage());
  table.sync("read_trash_memo", read_trash_memo, arg::text("entry"), arg::storage());
  table.sync("search_trash", search_trash, arg::text("query"), arg::storage());
  table.async_resolver("empty_trash", empty_trash, arg::storage());
  table.async_resolver("empty_expired_trash", empty_expired_trash, arg::app_data(), arg::storage_or_error());
  table.async_whole("process_returned_bundles", process_returned_bundles, arg::state<index::SearchIndex>("index"),
                    arg::storage());
}

}  // namespace vellox
