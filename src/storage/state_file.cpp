/*
 * Reads, tidies and writes the interface state of one storage, passing three functions as a single
 * format to the shared record calls. Text is parsed to a JSON node and then to a StorageState;
 * normalisation is a separate step, so the reader itself returns paths and dates as the file has
 * them. Load, write and update each build the path from the id first, so a malformed id fails
 * before a file or lock is touched. Setting the last memo is an update with a fixed change.
 */
#include "storage/state_file.h"

#include <algorithm>

#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

using Status = Result<void, std::string>;

// Exact, case-sensitive match: "Title" gives nothing. The lenient reader turns that into Modified,
// the strict one into an error.
std::optional<SortOrder> sort_order_named(std::string_view name) {
  if (name == "title") return SortOrder::Title;
  if (name == "created") return SortOrder::Created;
  if (name == "modified") return SortOrder::Modified;
  return std::nullopt;
}

// The position of a key here is the index the switch in read_storage_state receives, so reordering
// or inserting a key means renumbering the cases. serialize_storage_state spells the same names by
// hand.
const std::vector<std::string_view> kStateKeys = {"expandedFolders", "sort", "lastMemo", "lastImageCleanup"};

Result<StorageState, std::string> read_storage_state(const json::Node& node) {
  StorageState state;
  auto r = json::read_record(
      node, "StorageState", kStateKeys,
      [&](std::size_t i, const json::Node& v) -> Status {
        switch (i) {
          case 0: return json::assign_field(state.expanded_folders, json::read_list(v, json::read_string));
          case 1:
            // Reports success whatever the value holds, so an unknown order such as "size" becomes
            // Modified and does not fail the whole record.
            state.sort = deserialize_sort_order(v);
            return {};
          case 2: return json::assign_field(state.last_memo, json::read_nullable(v, json::read_string));
          case 3: return json::assign_field(state.last_image_cleanup, json::read_nullable(v, json::read_string));
        }
        return {};
      },
      json::field_defaulted);
  if (!r) return err(std::move(r).error());
  return state;
}

const RecordFormat<StorageState> kStateFormat{deserialize_storage_state, normalize_storage_state,
                                               serialize_storage_state};

}  // namespace

const char* sort_order_text(SortOrder order) {
  switch (order) {
    case SortOrder::Title: return "title";
    case SortOrder::Created: return "created";
    case SortOrder::Modified: return "modified";
  }
  // Reached only by a value outside the enum; it agrees with the default order of StorageState.
  return "modified";
}

SortOrder deserialize_sort_order(const json::Node& value) {
  if (value.type == json::Node::Type::String) return sort_order_named(value.text).value_or(SortOrder::Modified);
  // Also takes the object form, {"title": null}. With any other value, as in {"title": 1}, or with
  // a second key, the answer falls through to Modified.
  if (value.type == json::Node::Type::Object && value.members.size() == 1 &&
      value.members[0].second.type == json::Node::Type::Null)
    return sort_order_named(value.members[0].first).value_or(SortOrder::Modified);
  return SortOrder::Modified;
}

Result<SortOrder, std::string> parse_sort_order_variant(const Json& value) {
  const json::Node node = json::node_from(value);
  std::string name;
  // Stays null for the string form, so the check on the content applies to the object form alone.
  const json::Node* content = nullptr;
  if (node.type == json::Node::Type::String) {
    name = node.text;
  } else if (node.type == json::Node::Type::Object) {
    if (node.members.size() != 1) return err(std::string("invalid value: map, expected map with a single key"));
    name = node.members[0].first;
    content = &node.members[0].second;
  } else {
    return err(json::invalid_type(node, "string or map"));
  }
  // The name is judged before the content: {"size": 1} fails as an unknown variant, {"title": 1}
  // as an invalid type.
  auto order = sort_order_named(name);
  if (!order) return err("unknown variant `" + name + "`, expected one of `title`, `created`, `modified`");
  if (content && content->type != json::Node::Type::Null) return err(json::invalid_type(*content, "unit variant"));
  return *order;
}

Result<std::string, std::string> serialize_storage_state(const StorageState& state) {
  Json j = Json::object();
  Json folders = Json::array();
  for (const auto& f : state.expanded_folders) folders.push_back(f);
  j["expandedFolders"] = std::move(folders);
  j["sort"] = sort_order_text(state.sort);
  // An absent value is written as null, so all four keys are present in the output.
  j["lastMemo"] = state.last_memo ? Json(*state.last_memo) : Json(nullptr);
  j["lastImageCleanup"] = state.last_image_cleanup ? Json(*state.last_image_cleanup) : Json(nullptr);
  return json::dump(j, 2);
}

Result<StorageState, std::string> deserialize_storage_state(std::string_view bytes) {
  auto node = VELLOX_TRY(json::parse_strict(bytes));
  return read_storage_state(node);
}

void normalize_storage_state(StorageState& state) {
  std::vector<std::string> kept;
  // Lower-case keys of the entries kept so far. The first spelling wins and order is preserved:
  // "Work", "Home", "work" becomes "Work", "Home".
  std::vector<std::string> seen;
  for (const auto& entry : state.expanded_folders) {
    auto normal = normalize_relative_path(entry);
    // A refused path costs only its own entry; the remaining folders stay.
    if (!normal) continue;
    std::string key = text::to_lower_full(*normal);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    kept.push_back(std::move(*normal));
  }
  state.expanded_folders = std::move(kept);

  if (state.last_memo) {
    auto normal = normalize_relative_path(*state.last_memo);
    // The ending is tested on the lower-case form while the normal form is stored, so "A.MD"
    // passes and keeps its capitals.
    if (normal && text::to_lower_full(*normal).ends_with(".md"))
      state.last_memo = std::move(*normal);
    else
      state.last_memo.reset();
  }
  if (state.last_image_cleanup && !is_valid_date_text(*state.last_image_cleanup)) state.last_image_cleanup.reset();
}

// The storage id rule guards the path: the id becomes a folder name.
IoResult<fs::path> build_storage_state_path(const fs::path& folder, std::string_view id) {
  if (!is_valid_storage_id(id)) return err(invalid_storage_id_error(id));
  return folder / "storages" / std::string(id) / "state.json";
}

IoResult<LoadedStorageState> load_storage_state(const fs::path& folder, std::string_view id) {
  auto path = VELLOX_TRY(build_storage_state_path(folder, id));
  LoadedStorageState out;
  // The status goes into the base part of the result by way of the cast, while load_record fills
  // the state through the reference; a plain assignment to out would not compile for the base
  // alone.
  static_cast<RecordFileRead&>(out) = load_record(folder, path, kStateFormat, out.state);
  return out;
}

IoResult<bool> write_storage_state(const fs::path& folder, std::string_view id, const StorageState& state) {
  auto path = VELLOX_TRY(build_storage_state_path(folder, id));
  // The lock is a local that lives until the return, so write_record has finished before it is
  // released.
  auto lock = VELLOX_TRY(lock_app_data_files(folder));
  return write_record(path, kStateFormat, state);
}

IoResult<StateUpdate> update_storage_state(const fs::path& folder, std::string_view id,
                                           const std::function<bool(StorageState&)>& change) {
  auto path = VELLOX_TRY(build_storage_state_path(folder, id));
  auto updated = VELLOX_TRY(update_record(folder, path, kStateFormat, change));
  return StateUpdate{std::move(updated.record), updated.written};
}

IoResult<std::optional<std::string>> set_last_memo(const fs::path& folder, std::string_view id,
                                                   const std::optional<std::string>& memo) {
  // The change always asks for a write, and passing no memo clears the stored one. The answer is
  // taken from the updated state, not from the argument, because normalisation may have altered or
  // dropped the path.
  auto updated = update_storage_state(folder, id, [&](StorageState& state) {
    state.last_memo = memo;
    return true;
  });
  if (!updated) return err(updated.error());
  return updated->state.last_memo;
}

}  // namespace vellox::storage
