#include "commands/storage.h"

#include <map>
#include <utility>

#include "backup/archive.h"
#include "commands/storage_arg.h"
#include "dispatch/runtime.h"
#include "host/host.h"
#include "host/start_hidden.h"
#include "platform/bounded_look.h"
#include "platform/command_work.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "storage/connected.h"
#include "storage/marker.h"
#include "storage/opening.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox {

namespace fs = std::filesystem;

namespace storage {

AppResult<fs::path> default_storage_folder() {
  auto documents = platform::known_folder(platform::KnownFolder::Documents);
  if (!documents) return err(AppError::of(ErrorCode::NotFound, std::string("unknown path")));
  return *documents / "Vellox";
}

namespace {

bool is_memo_file_name(const std::string& raw) {
  const std::string name = sanitize_utf8(raw);
  return name.size() > 3 && text::to_lower_full(name).ends_with(".md");
}

// Walks the folders below `folder` with an explicit stack (the most recently
// found folder next), so a deep tree cannot exhaust the thread's stack.
// Folders below the start that cannot be listed are left out.
template <class EnterFolder, class OnFile>
IoResult<void> walk_folders(platform::Under under, const fs::path& folder, EnterFolder enter, OnFile on_file) {
  std::vector<fs::path> stack{folder};
  bool first = true;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_dir(under, current);
    if (!entries) {
      if (first) return err(std::move(entries).error());
      continue;
    }
    first = false;
    for (const auto& entry : *entries) {
      if (entry.type == platform::EntryType::Directory) {
        if (enter(entry.name)) stack.push_back(current / entry.name);
      } else if (entry.type == platform::EntryType::File) {
        on_file(current, entry.name);
      }
      // Links are neither entered nor counted.
    }
  }
  return {};
}

}  // namespace

IoResult<std::uint64_t> count_memos(platform::Under under, const fs::path& folder) {
  std::uint64_t count = 0;
  auto walked = walk_folders(
      under, folder, [](const std::string& name) { return !name.starts_with('.'); },
      [&](const fs::path&, const std::string& name) {
        if (is_memo_file_name(name)) ++count;
      });
  if (!walked) return err(std::move(walked).error());
  return count;
}

IoResult<std::uint64_t> used_bytes(platform::Under under, const fs::path& folder) {
  std::uint64_t total = 0;
  auto walked = walk_folders(
      under, folder, [](const std::string&) { return true; },
      [&](const fs::path& parent, const std::string& name) {
        if (auto st = platform::stat_path(under, parent / name, /*follow_links=*/false)) total += st->size;
      });
  if (!walked) return err(std::move(walked).error());
  return total;
}

namespace {

bool is_current(const AppConfig& config, const fs::path& path) {
  return config.current_storage && is_same_storage_path(path, *config.current_storage);
}

// Whether each recent storage's folder is there: yes, no, or none (cannot
// tell). Each may lie on a volume that does not answer, the connected
// storage's own too (a share whose server is gone): the list is the way to
// another storage, so each is looked at within the command's wait, and one
// that is not heard cannot tell.
std::vector<std::optional<bool>> recent_folders_there(const AppConfig& config) {
  std::vector<fs::path> paths;
  for (const auto& entry : config.recent_storages) paths.push_back(entry.path);
  return platform::look_on_other_volumes(
      paths, [](const fs::path& path) { return platform::is_directory(platform::outside, path); });
}

}  // namespace

std::vector<RecentStorageEntry> build_recent_storage_list(const AppConfig& config) {
  // Whether each can be used now: the connected storage's entry as its
  // lookup finds it, which every command asks (a folder at its path that is
  // not the storage, or one that cannot be told from a byte copy of its
  // drive beside it, is no storage there), any other whether a folder is
  // at its path. Within the command's wait, as above.
  std::vector<fs::path> paths;
  for (const auto& entry : config.recent_storages) paths.push_back(entry.path);
  const std::vector<std::optional<bool>> connected = platform::look_on_other_volumes(
      paths, [config](const fs::path& path) {
        if (is_current(config, path)) return connected_storage_in(config).ok();
        return platform::is_directory(platform::outside, path);
      });
  std::vector<RecentStorageEntry> out;
  out.reserve(config.recent_storages.size());
  for (std::size_t i = 0; i < config.recent_storages.size(); ++i) {
    const auto& entry = config.recent_storages[i];
    RecentStorageEntry e;
    e.path = entry.path.native();
    e.id = entry.id;
    e.current = is_current(config, entry.path);
    e.connected = connected[i].value_or(false);
    out.push_back(std::move(e));
  }
  return out;
}

Json recent_storage_list_to_json(const std::vector<RecentStorageEntry>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j = Json::object();
    j["path"] = sanitize_utf8(e.path);
    j["id"] = sanitize_utf8(e.id);
    j["current"] = e.current;
    j["connected"] = e.connected;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace storage

namespace {

using storage::OpenOutcome;

AppResult<Json> outcome_reply(AppResult<OpenOutcome> outcome) {
  if (!outcome) return err(std::move(outcome).error());
  return storage::open_outcome_to_json(*outcome);
}

AppResult<Json> find_default_storage() {
  auto folder = VELLOX_TRY(storage::default_storage_folder());
  // The folder it counts memos in is the volume it waits on, as the
  // storage's is for a command below it: a count that takes long there is
  // waited for while that volume answers.
  platform::note_work_root(folder);
  Json count(nullptr);
  if (storage::read_storage_marker(platform::outside, folder)) {
    auto counted = storage::count_memos(platform::outside, folder);
    count = counted ? *counted : 0;
  }
  Json reply = Json::object();
  reply["path"] = sanitize_utf8(folder.native());
  reply["foundMemoCount"] = std::move(count);
  return reply;
}

AppResult<Json> create_default_storage(const fs::path& app_data) {
  auto folder = VELLOX_TRY(storage::default_storage_folder());
  platform::note_work_root(folder);
  VELLOX_TRY_MAP(platform::create_dirs(platform::outside, folder), app_error_from_io);
  return outcome_reply(storage::connect_storage_folder(app_data, folder, true));
}

// A folder spelled with ".." ("<storage>/../other") is kept by its plain
// spelling, as the backup location and a move's target are: the spelling
// through another folder stops naming it once that folder is renamed.
AppResult<Json> open_storage(const std::string& text, bool create_if_empty, const fs::path& app_data) {
  auto path = backup::resolve_dot_names(VELLOX_TRY(storage::parse_absolute_path_arg(text)));
  return outcome_reply(storage::open_or_find_storage(app_data, path, create_if_empty));
}

AppResult<Json> open_storage_in_subfolder(const std::string& text, const fs::path& app_data) {
  auto parent = backup::resolve_dot_names(VELLOX_TRY(storage::parse_absolute_path_arg(text)));
  platform::note_work_root(parent);
  if (!platform::is_directory(platform::outside, parent)) return err(app_error_from_io(IoError::from_kind(IoKind::NotFound)));

  const fs::path target = parent / "Vellox";
  VELLOX_TRY(storage::reject_nested_storage(target));
  if (!platform::stat_path(platform::outside, target, /*follow_links=*/true)) {
    VELLOX_TRY_MAP(platform::create_dir(platform::outside, target), app_error_from_io);
  }
  return outcome_reply(storage::connect_storage_folder(app_data, target, true));
}

// A start at login stays hidden only when it gets its storage back; the
// flag counts for the first reconnection alone.
AppResult<Json> reconnect_last_storage(const AppHandle& app, const std::shared_ptr<StartHidden>& start,
                                       const AppResult<fs::path>& app_data) {
  if (!app_data) {
    if (start->take()) show_main_window(app.host());
    return err(app_data.error());
  }
  const storage::AppConfig config = storage::load_config(*app_data).config;

  // Whenever the storage is found missing, whether its drive is gone is
  // noted for the drive's return. The page says what stands in the way: a
  // folder at the path that is not the storage (rather than that no folder
  // is there), two drives that both show the storage, or a volume that does
  // not answer.
  auto missing = [](const fs::path& path, const storage::StorageNotBack& why) {
    storage::connected_storage_found_missing();
    Json reply{{"kind", "missing"}, {"path", sanitize_utf8(path.native())}};
    if (why.other_folder) reply["otherFolder"] = true;
    if (why.two_drives) reply["reason"] = "twoDrives";
    if (why.not_answering) reply["reason"] = "notAnswering";
    return reply;
  };

  AppResult<Json> reply = Json{{"kind", "none"}};
  if (const auto& current = config.current_storage) {
    auto reopened = storage::reopen_connected_storage(*app_data, *current);
    if (!reopened)
      reply = err(std::move(reopened).error());
    else if (const auto* not_back = std::get_if<storage::StorageNotBack>(&*reopened))
      reply = missing(*current, *not_back);
    else if (const auto& outcome = std::get<storage::OpenOutcome>(*reopened);
             std::holds_alternative<storage::OpenedStorage>(outcome))
      reply = storage::open_outcome_to_json(outcome);
  }

  const bool opened = reply.ok() && reply->value("kind", "") == "opened";
  if (start->take() && !opened) show_main_window(app.host());
  return reply;
}

AppResult<Json> list_recent_storages(const fs::path& app_data) {
  storage::AppConfig config = storage::load_config(app_data).config;

  // A removable drive that came back under another name: follow it. Only
  // an entry whose folder is known not to be there: one on a volume that
  // was not heard stays as it is.
  std::map<std::string, fs::path> moved;  // path key -> where the storage is now
  const std::vector<std::optional<bool>> there = storage::recent_folders_there(config);
  for (std::size_t i = 0; i < config.recent_storages.size(); ++i) {
    const auto& entry = config.recent_storages[i];
    if (!there[i] || *there[i]) continue;
    if (auto found = storage::find_storage_on_other_drives(entry.path, entry.id))
      moved.emplace(storage::make_path_key(entry.path), *found);
  }
  if (!moved.empty()) {
    auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& c) {
      bool changed = false;
      for (auto& entry : c.recent_storages) {
        auto it = moved.find(storage::make_path_key(entry.path));
        if (it == moved.end()) continue;
        entry.path = it->second;
        changed = true;
      }
      return changed;
    });
    if (!updated) return err(app_error_from_io(updated.error()));
    config = std::move(updated->config);
  }
  return storage::recent_storage_list_to_json(storage::build_recent_storage_list(config));
}

AppResult<Json> remove_recent_storage(const std::string& text, const fs::path& app_data) {
  const fs::path path(text);
  bool refused = false;
  auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& c) {
    if (c.current_storage && storage::is_same_storage_path(path, *c.current_storage)) {
      refused = true;
      return false;
    }
    return storage::forget_recent_storage(c, path);
  });
  if (refused)
    return err(AppError::of(ErrorCode::InvalidInput, std::string("현재 저장소는 목록에서 뺄 수 없습니다")));
  if (!updated) return err(app_error_from_io(updated.error()));
  return storage::recent_storage_list_to_json(storage::build_recent_storage_list(updated->config));
}

AppResult<Json> storage_stats(const fs::path& app_data, const AppResult<storage::ConnectedStorage>& connected) {
  return run_blocking([&app_data, &connected]() -> AppResult<Json> {
    const storage::LoadedConfig loaded = storage::load_config(app_data);
    if (!loaded.config.current_storage)
      return err(AppError::of(ErrorCode::NotFound, std::string("현재 저장소가 없습니다")));
    // A storage whose folder cannot be reached has nothing that can be
    // counted: the figures are unknown.
    Json reply = Json::object();
    reply["memoCount"] = nullptr;
    reply["usedBytes"] = nullptr;
    if (!connected) return reply;
    auto memos = storage::count_memos(connected->folder, connected->root);
    auto bytes = storage::used_bytes(connected->folder, connected->root);
    if (memos) reply["memoCount"] = *memos;
    if (bytes) reply["usedBytes"] = *bytes;
    return reply;
  });
}

}  // namespace

void register_storage_commands(CommandTable& table) {
  table.sync("find_default_storage", find_default_storage);
  table.sync("create_default_storage", create_default_storage, arg::app_data());
  table.sync("open_storage", open_storage, arg::text("path"), arg::flag("createIfEmpty"), arg::app_data());
  table.sync("open_storage_in_subfolder", open_storage_in_subfolder, arg::text("parent"), arg::app_data());
  table.sync("reconnect_last_storage", reconnect_last_storage, arg::app(), arg::state<StartHidden>("start"),
             arg::app_data_or_error());
  table.sync("list_recent_storages", list_recent_storages, arg::app_data());
  table.sync("remove_recent_storage", remove_recent_storage, arg::text("path"), arg::app_data());
  table.async_resolver("storage_stats", storage_stats, arg::app_data(), arg::storage_or_error());
}

}  // namespace vellox
