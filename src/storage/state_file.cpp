#include "storage/state_file.h"

#include <algorithm>

#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

using Status = Result<void, std::string>;

std::optional<SortOrder> sort_order_named(std::string_view name) {
  if (name == "title") return SortOrder::Title;
  if (name == "created") return SortOrder::Created;
  if (name == "modified") return SortOrder::Modified;
  return std::nullopt;
}

Result<std::optional<std::string>, std::string> read_optional_string(const JsonNode& node) {
  if (node.type == JsonNode::Type::Null) return std::optional<std::string>();
  auto s = read_json_string(node);
  if (!s) return err(std::move(s).error());
  return std::optional<std::string>(std::move(s).value());
}

Result<std::vector<std::string>, std::string> read_string_list(const JsonNode& node) {
  if (node.type != JsonNode::Type::Array) return err(json_invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    auto s = read_json_string(item);
    if (!s) return err(std::move(s).error());
    out.push_back(std::move(s).value());
  }
  return out;
}

const std::string_view kStateKeys[] = {"expandedFolders", "sort", "lastMemo", "lastImageCleanup"};
constexpr std::size_t kStateKeyCount = std::size(kStateKeys);

Status read_state_field(StorageState& state, std::size_t i, const JsonNode& v) {
  switch (i) {
    case 0: {
      auto list = read_string_list(v);
      if (!list) return err(std::move(list).error());
      state.expandedFolders = std::move(list).value();
      return {};
    }
    case 1:
      state.sort = deserialize_sort_order(v);
      return {};
    case 2:
    case 3: {
      auto s = read_optional_string(v);
      if (!s) return err(std::move(s).error());
      (i == 2 ? state.lastMemo : state.lastImageCleanup) = std::move(s).value();
      return {};
    }
  }
  return {};
}

Result<StorageState, std::string> read_storage_state(const JsonNode& node) {
  StorageState state;
  if (node.type == JsonNode::Type::Object) {
    bool seen[kStateKeyCount] = {};
    for (const auto& [key, value] : node.members) {
      std::size_t i = 0;
      while (i < kStateKeyCount && kStateKeys[i] != key) ++i;
      if (i == kStateKeyCount) continue;
      if (seen[i]) return err("duplicate field `" + key + "`");
      seen[i] = true;
      if (auto r = read_state_field(state, i, value); !r) return err(std::move(r).error());
    }
    return state;
  }
  if (node.type == JsonNode::Type::Array) {
    for (std::size_t i = 0; i < node.items.size() && i < kStateKeyCount; ++i)
      if (auto r = read_state_field(state, i, node.items[i]); !r) return err(std::move(r).error());
    if (node.items.size() > kStateKeyCount)
      return err("invalid length " + std::to_string(node.items.size()) + ", expected fewer elements in array");
    return state;
  }
  return err(json_invalid_type(node, "struct StorageState"));
}

StorageState default_state() { return StorageState{}; }

// The storage id rule guards the path: the id becomes a folder name.
IoResult<fs::path> state_path(const fs::path& folder, std::string_view id) {
  if (!is_valid_storage_id(id)) return err(invalid_storage_id_error(id));
  return folder / "storages" / std::string(id) / "state.json";
}

// The *_locked functions run under the lock of the application data files.
LoadedStorageState load_locked(const fs::path& path) {
  LoadedStorageState out;
  auto bytes = platform::read_file(path);
  if (!bytes) {
    if (!bytes.error().is_not_found()) {
      // Present but unreadable: the state stays on disk for a later read.
      out.status = ConfigStatus::RecoveredFromBroken;
      out.read_error = bytes.error();
      return out;
    }
    out.status = ConfigStatus::CreatedDefault;
  } else {
    auto parsed = deserialize_storage_state(strip_one_bom(*bytes));
    if (parsed) {
      out.state = std::move(parsed).value();
      normalize_storage_state(out.state);
      out.status = ConfigStatus::Loaded;
      return out;
    }
    out.status = ConfigStatus::RecoveredFromBroken;
  }
  auto defaults = serialize_storage_state(default_state());
  auto written = atomic_write(path, *defaults);
  if (!written) out.write_error = written.error();
  return out;
}

IoResult<bool> write_locked(const fs::path& path, const StorageState& state) {
  StorageState copy = state;
  normalize_storage_state(copy);
  auto bytes = serialize_storage_state(copy);
  if (!bytes) return err(IoError::from_kind(IoKind::Other, std::move(bytes).error()));
  auto existing = platform::read_file(path);
  if (existing) {
    if (*existing == *bytes) return false;
  } else if (!existing.error().is_not_found()) {
    return err(existing.error());
  }
  auto written = atomic_write(path, *bytes);
  if (!written) return err(written.error());
  return true;
}

}  // namespace

const char* sort_order_text(SortOrder order) {
  switch (order) {
    case SortOrder::Title: return "title";
    case SortOrder::Created: return "created";
    case SortOrder::Modified: return "modified";
  }
  return "modified";
}

SortOrder deserialize_sort_order(const JsonNode& value) {
  if (value.type == JsonNode::Type::String) return sort_order_named(value.text).value_or(SortOrder::Modified);
  if (value.type == JsonNode::Type::Object && value.members.size() == 1 &&
      value.members[0].second.type == JsonNode::Type::Null)
    return sort_order_named(value.members[0].first).value_or(SortOrder::Modified);
  return SortOrder::Modified;
}

Result<SortOrder, std::string> parse_sort_order_variant(const Json& value) {
  const JsonNode node = json_node_from(value);
  std::string name;
  const JsonNode* content = nullptr;
  if (node.type == JsonNode::Type::String) {
    name = node.text;
  } else if (node.type == JsonNode::Type::Object) {
    if (node.members.size() != 1) return err(std::string("invalid value: map, expected map with a single key"));
    name = node.members[0].first;
    content = &node.members[0].second;
  } else {
    return err(json_invalid_type(node, "string or map"));
  }
  auto order = sort_order_named(name);
  if (!order) return err("unknown variant `" + name + "`, expected one of `title`, `created`, `modified`");
  if (content && content->type != JsonNode::Type::Null) return err(json_invalid_type(*content, "unit variant"));
  return *order;
}

Result<std::string, std::string> serialize_storage_state(const StorageState& state) {
  Json j = Json::object();
  Json folders = Json::array();
  for (const auto& f : state.expandedFolders) folders.push_back(f);
  j["expandedFolders"] = std::move(folders);
  j["sort"] = sort_order_text(state.sort);
  j["lastMemo"] = state.lastMemo ? Json(*state.lastMemo) : Json(nullptr);
  j["lastImageCleanup"] = state.lastImageCleanup ? Json(*state.lastImageCleanup) : Json(nullptr);
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<StorageState, std::string> deserialize_storage_state(std::string_view bytes) {
  auto node = parse_json_strict(bytes);
  if (!node) return err(std::move(node).error());
  return read_storage_state(*node);
}

void normalize_storage_state(StorageState& state) {
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (const auto& entry : state.expandedFolders) {
    auto normal = normalize_relative_path(entry);
    if (!normal) continue;
    std::string key = text::to_lower_full(*normal);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(std::move(*normal));
  }
  state.expandedFolders = std::move(kept);

  if (state.lastMemo) {
    auto normal = normalize_relative_path(*state.lastMemo);
    if (normal && text::to_lower_full(*normal).ends_with(".md"))
      state.lastMemo = std::move(*normal);
    else
      state.lastMemo.reset();
  }
  if (state.lastImageCleanup && !is_valid_date_text(*state.lastImageCleanup)) state.lastImageCleanup.reset();
}

IoResult<fs::path> build_storage_state_path(const fs::path& folder, std::string_view id) {
  return state_path(folder, id);
}

IoResult<LoadedStorageState> load_storage_state(const fs::path& folder, std::string_view id) {
  auto path = state_path(folder, id);
  if (!path) return err(path.error());
  auto lock = lock_app_data_files();
  return load_locked(*path);
}

IoResult<bool> write_storage_state(const fs::path& folder, std::string_view id, const StorageState& state) {
  auto path = state_path(folder, id);
  if (!path) return err(path.error());
  auto lock = lock_app_data_files();
  return write_locked(*path, state);
}

IoResult<StateUpdate> update_storage_state(const fs::path& folder, std::string_view id,
                                           const std::function<bool(StorageState&)>& change) {
  auto path = state_path(folder, id);
  if (!path) return err(path.error());
  auto lock = lock_app_data_files();
  LoadedStorageState loaded = load_locked(*path);
  if (loaded.read_error) return err(*loaded.read_error);
  StateUpdate out;
  out.state = loaded.state;
  if (!change(out.state)) {
    out.state = std::move(loaded.state);
    return out;
  }
  normalize_storage_state(out.state);
  auto written = write_locked(*path, out.state);
  if (!written) return err(written.error());
  out.written = *written;
  return out;
}

IoResult<std::optional<std::string>> set_last_memo(const fs::path& folder, std::string_view id,
                                                   const std::optional<std::string>& memo) {
  auto updated = update_storage_state(folder, id, [&](StorageState& state) {
    state.lastMemo = memo;
    return true;
  });
  if (!updated) return err(updated.error());
  return updated->state.lastMemo;
}

}  // namespace vellox::storage
