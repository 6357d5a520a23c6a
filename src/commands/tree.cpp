#include "commands/tree.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "commands/storage_arg.h"
#include "index/created_stamps.h"
#include "index/search_index.h"
#include "json/write.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "storage/state_file.h"

namespace vellox {

namespace {

namespace fs = std::filesystem;

// Where a command keeps the state of the connected storage: the
// application data folder and the storage's id.
struct Place {
  const fs::path& app_data;
  const storage::ConnectedStorage& storage;
};

AppResult<RawJson> load_tree(const std::shared_ptr<index::SearchIndex>& index, const storage::ConnectedStorage& storage,
                             const fs::path& app_data) {
  const Place place{app_data, storage};
  const fs::path& root = place.storage.root;

  // The scan runs without the index lock: a long scan must not hold up the
  // watcher or a search.
  auto tree = VELLOX_TRY_MAP(storage::scan_storage(place.storage.folder, root, "", 1), app_error_from_io);
  {
    std::lock_guard lock(index->mutex);
    // A loading index (no entries yet), one whose load failed or one of
    // another storage is not waited for: the files' own creation times
    // serve meanwhile.
    const index::IndexMap* entries =
        index->serves(root, place.storage.folder.get()) && !index->current->load_failed ? index->current->entries() : nullptr;
    if (entries) index::attach_created_stamps(tree, *entries);
  }

  auto state = VELLOX_TRY_MAP(storage::load_storage_state(place.app_data, place.storage.id), app_error_from_io);

  // A tree of a hundred thousand memos as a JSON value would take many
  // times the memory of its text; the answer is written as text directly.
  RawJson reply;
  std::string& out = reply.text;
  out.reserve(tree_json_size_hint(tree) + 256);
  out += "{\"tree\":";
  append_tree_json(out, tree);
  out += ",\"expandedFolders\":";
  out += json::dump(Json(state.state.expanded_folders));
  out += ",\"lastMemo\":";
  out += json::dump(state.state.last_memo ? Json(*state.state.last_memo) : Json(nullptr));
  out += ",\"sort\":";
  json::append_string(out, storage::sort_order_text(state.state.sort));
  out += '}';
  return reply;
}

AppResult<void> change_state(const Place& place, const std::function<void(storage::StorageState&)>& change) {
  auto updated = storage::update_storage_state(place.app_data, place.storage.id, [&](storage::StorageState& s) {
    change(s);
    return true;
  });
  if (!updated) return err(app_error_from_io(updated.error()));
  return {};
}

AppResult<void> save_sort_order(storage::SortOrder order, const storage::ConnectedStorage& storage,
                                const fs::path& app_data) {
  return change_state({app_data, storage}, [&](storage::StorageState& s) { s.sort = order; });
}

AppResult<void> save_expanded_folders(std::vector<std::string> folders, const storage::ConnectedStorage& storage,
                                      const fs::path& app_data) {
  // The normal form of the state drops refused paths and duplicates.
  return change_state({app_data, storage},
                      [&](storage::StorageState& s) { s.expanded_folders = std::move(folders); });
}

AppResult<void> save_last_memo(const std::optional<std::string>& path, const storage::ConnectedStorage& storage,
                               const fs::path& app_data) {
  const Place place{app_data, storage};
  VELLOX_TRY_MAP(storage::set_last_memo(place.app_data, place.storage.id, path), app_error_from_io);
  return {};
}

}  // namespace

namespace {

void append_number(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

void append_memo_nodes(std::string& out, const std::vector<storage::MemoNode>& memos) {
  out += "\"memos\":[";
  bool first = true;
  for (const auto& m : memos) {
    if (!first) out += ',';
    first = false;
    out += "{\"stem\":";
    json::append_string(out, m.stem);
    out += ",\"path\":";
    json::append_string(out, m.path);
    out += ",\"created\":";
    if (m.created)
      json::append_string(out, *m.created);
    else
      out += "null";
    out += ",\"modifiedMs\":";
    if (m.modified && *m.modified >= 0)
      append_number(out, *m.modified);
    else
      out += "null";
    out += '}';
  }
  out += ']';
}

void append_folder_nodes(std::string& out, const std::vector<storage::FolderNode>& folders) {
  out += "\"folders\":[";
  bool first = true;
  for (const auto& f : folders) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    json::append_string(out, f.name);
    out += ",\"path\":";
    json::append_string(out, f.path);
    out += ",\"depth\":";
    append_number(out, f.depth);
    out += f.too_deep ? ",\"tooDeep\":true," : ",\"tooDeep\":false,";
    append_folder_nodes(out, f.folders);
    out += ',';
    append_memo_nodes(out, f.memos);
    out += '}';
  }
  out += ']';
}

std::size_t folder_size_hint(const std::vector<storage::FolderNode>& folders, const std::vector<storage::MemoNode>& memos) {
  // A memo's object takes about 80 bytes besides its names (keys, stamp,
  // time), a folder's about 75; escapes are rare.
  std::size_t n = 32;
  for (const auto& m : memos) n += 84 + m.stem.size() + m.path.size();
  for (const auto& f : folders) n += 84 + f.name.size() + f.path.size() + folder_size_hint(f.folders, f.memos);
  return n;
}

}  // namespace

std::size_t tree_json_size_hint(const storage::StorageTree& tree) { return folder_size_hint(tree.folders, tree.memos); }

void append_tree_json(std::string& out, const storage::StorageTree& tree) {
  out += '{';
  append_folder_nodes(out, tree.folders);
  out += ',';
  append_memo_nodes(out, tree.memos);
  out += '}';
}

Result<Json, Json> respond_string_list(const AppResult<std::vector<std::string>>& result) {
  if (!result) return err(app_error_to_json(result.error()));
  Json list = Json::array();
  for (const auto& s : *result) list.push_back(sanitize_utf8(s));
  return list;
}

void register_tree_commands(CommandTable& table) {
  table.sync("load_tree", &load_tree, arg::state<index::SearchIndex>("index"), arg::storage(), arg::app_data());
  table.sync("save_sort_order", &save_sort_order,
             arg::value<storage::SortOrder>("sort", [](const Json& v) { return storage::parse_sort_order_variant(v); }),
             arg::storage(), arg::app_data());
  table.sync("save_expanded_folders", &save_expanded_folders, arg::text_list("folders"), arg::storage(),
             arg::app_data());
  table.sync("save_last_memo", &save_last_memo, arg::optional_text("path"), arg::storage(), arg::app_data());
}

}  // namespace vellox
