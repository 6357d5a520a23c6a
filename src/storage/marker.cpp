/*
 * Reads, checks and writes the small JSON file that gives a storage its id, and looks for memos in
 * a folder that may lack one. Reading goes through parse_storage_marker, which takes a marker
 * whole or not at all. Both ways of making one end in write_marker, which checks nothing itself,
 * so its callers settle first whether a file already there may be replaced.
 */
#include "storage/marker.h"

#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/tokens.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

fs::path marker_path(const fs::path& folder) { return folder / std::string(kStorageMarkerName); }

IoError storage_folder_missing() { return IoError::from_kind(IoKind::NotFound, "저장 폴더가 없습니다"); }

IoResult<StorageMarker> write_marker(platform::Under under, const fs::path& folder, std::string id) {
  StorageMarker marker{std::move(id), 1};
  VELLOX_TRY(replace_file_via_tmp(under, marker_path(folder), serialize_storage_marker(marker)));
  return marker;
}

}  // namespace

// Plain byte ranges keep the answer independent of the locale: "Ab-9" passes, "a_b" and a 65-byte
// id do not.
bool is_valid_storage_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

IoError invalid_storage_id_error(std::string_view id) {
  return IoError::from_kind(IoKind::InvalidInput, "저장소 고유번호 형식이 잘못되었습니다: " + sanitize_utf8(id));
}

std::optional<StorageMarker> parse_storage_marker(std::string_view bytes) {
  auto node = json::parse_strict(json::strip_one_bom(bytes));
  if (!node) return std::nullopt;

  // The optionals also record what was seen: a second storageId or formatVersion makes the whole
  // marker invalid, while unknown keys are passed over.
  std::optional<std::string> id;
  std::optional<std::uint32_t> version;
  auto take_id = [&](const json::Node& v) {
    auto s = json::read_string(v);
    if (!s) return false;
    id = std::move(s).value();
    return true;
  };
  auto take_version = [&](const json::Node& v) {
    auto n = json::read_u32(v);
    if (!n) return false;
    version = *n;
    return true;
  };

  if (node->type == json::Node::Type::Object) {
    for (const auto& [key, value] : node->members) {
      if (key == "storageId") {
        if (id || !take_id(value)) return std::nullopt;
      } else if (key == "formatVersion") {
        if (version || !take_version(value)) return std::nullopt;
      }
    }
  } else if (node->type == json::Node::Type::Array) {
    // The array form holds exactly the id, then the version: ["abc", 1] reads like the object with
    // those two members.
    if (node->items.size() != 2 || !take_id(node->items[0]) || !take_version(node->items[1])) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A version from 1 up is accepted and kept as read; 0 is refused.
  if (!id || !version || !is_valid_storage_id(*id) || *version == 0) return std::nullopt;
  return StorageMarker{std::move(*id), *version};
}

std::string serialize_storage_marker(const StorageMarker& marker) {
  const std::string id = json::dump(Json(marker.storage_id), -1);
  return "{\n  \"storageId\": " + id + ",\n  \"formatVersion\": " + std::to_string(marker.format_version) + "\n}";
}

std::optional<StorageMarker> read_storage_marker(platform::Under under, const fs::path& folder) {
  auto bytes = platform::read_file(under, marker_path(folder));
  if (!bytes) return std::nullopt;
  return parse_storage_marker(*bytes);
}

IoResult<StorageMarker> create_storage_marker(platform::Under under, const fs::path& folder, std::string_view id) {
  if (!is_valid_storage_id(id)) return err(invalid_storage_id_error(id));
  // Checked before the read: in a missing folder the marker is not found either, and the code
  // would go on to write.
  if (!platform::is_directory(under, folder)) return err(storage_folder_missing());
  auto bytes = platform::read_file(under, marker_path(folder));
  if (bytes) {
    // Even a marker with the same id refuses the call; a file that reads but does not parse is
    // overwritten below.
    if (parse_storage_marker(*bytes)) return err(IoError::from_kind(IoKind::AlreadyExists, "표식 파일이 이미 있습니다"));
  } else if (!bytes.error().is_not_found()) {
    // A marker we cannot read may well be valid; replacing it would give the
    // storage a second identity.
    return err(bytes.error());
  }
  return write_marker(under, folder, std::string(id));
}

IoResult<StorageMarker> regenerate_storage_marker(platform::Under under, const fs::path& folder) {
  if (!platform::is_directory(under, folder)) return err(storage_folder_missing());
  return write_marker(under, folder, make_unique_token());
}

IoResult<bool> detect_memo_content(platform::Under under, const fs::path& folder) {
  if (platform::is_directory(under, folder / ".assets")) return true;
  // Budget 3 lists the folder and three levels beneath it: a/b/c/x.md is found, a/b/c/d/x.md is
  // not.
  return find_memo_file_within(under, folder, 3);
}

IoResult<bool> find_memo_file_within(platform::Under under, const fs::path& folder, unsigned budget) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<fs::path> folders;
  for (const auto& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    // Links are not followed, so a link cycle cannot trap the walk and memos reached through a
    // link do not count.
    if (entry.type == platform::EntryType::Symlink) continue;
    if (entry.type == platform::EntryType::Directory) {
      if (!entry.name.starts_with('.')) folders.push_back(folder / entry.name);
      continue;
    }
    const std::string name = sanitize_utf8(entry.name);
    if (name.size() > 3 && text::to_lower_full(name).ends_with(".md")) return true;
  }
  if (budget == 0) return false;
  for (const auto& sub : folders) {
    auto found = find_memo_file_within(under, sub, budget - 1);
    // A subfolder that cannot be listed counts as one without memos; only a failure on the folder
    // first asked about reaches the caller.
    if (found && *found) return true;
  }
  return false;
}

}  // namespace vellox::storage
