#include "trash/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/path_guard.h"

namespace vellox::trash {

namespace fs = std::filesystem;

const char* serialize_bundle_kind(BundleKind kind) {
  switch (kind) {
    case BundleKind::Memo:
      return "memo";
    case BundleKind::Folder:
      return "folder";
    case BundleKind::Images:
      return "images";
  }
  return "memo";
}

namespace {

std::optional<BundleKind> bundle_kind_from_text(std::string_view text) {
  if (text == "memo") return BundleKind::Memo;
  if (text == "folder") return BundleKind::Folder;
  if (text == "images") return BundleKind::Images;
  return std::nullopt;
}

}  // namespace

std::optional<RestoreInfo> parse_restore_info(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::nullopt;
  const json::Node& root = *parsed;
  if (root.type != json::Node::Type::Object) return std::nullopt;

  using Type = json::Node::Type;
  RestoreInfo info;
  bool has_type = false;
  bool has_emptied = false;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : root.members) {
    // A record with a key twice is ambiguous about what the bundle is; it is
    // refused rather than guessed at.
    if (!seen.insert(key).second) return std::nullopt;
    if (key == "type") {
      if (value.type != Type::String) return std::nullopt;
      auto kind = bundle_kind_from_text(value.text);
      if (!kind) return std::nullopt;
      info.type = *kind;
      has_type = true;
    } else if (key == "originalPath") {
      if (value.type != Type::String) return std::nullopt;
      info.originalPath = value.text;
    } else if (key == "deletedAt") {
      if (value.type != Type::String) return std::nullopt;
      info.deletedAt = value.text;
    } else if (key == "emptied") {
      if (value.type != Type::Bool) return std::nullopt;
      info.emptied = value.boolean;
      has_emptied = true;
    } else if (key == "cleanedAt") {
      if (value.type == Type::Null) {
        info.cleanedAt.reset();
      } else if (value.type == Type::String) {
        info.cleanedAt = value.text;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!has_type || !has_emptied) return std::nullopt;
  return info;
}

std::string serialize_restore_info(const RestoreInfo& info) {
  Json j = Json::object();
  j["type"] = serialize_bundle_kind(info.type);
  if (!info.originalPath.empty()) j["originalPath"] = info.originalPath;
  if (!info.deletedAt.empty()) j["deletedAt"] = info.deletedAt;
  j["emptied"] = info.emptied;
  if (info.cleanedAt) j["cleanedAt"] = *info.cleanedAt;
  return json::dump(j, 2);
}

IoResult<void> write_restore_info(const fs::path& bundle, std::string_view bytes) {
  return storage::atomic_write(bundle / std::string(kRestoreFileName), bytes);
}

IoResult<void> remove_file_path(const fs::path& path) { return platform::remove_file(path); }

IoResult<void> create_hidden_dir(const fs::path& folder) {
  auto made = platform::create_dir(folder);
  if (made) {
    // Dot names are hidden already; the attribute call only reports trouble
    // nobody needs to act on.
    (void)storage::set_hidden_attribute(folder);
    return {};
  }
  if (made.error().kind() == IoKind::AlreadyExists && platform::is_directory(folder)) return {};
  return made;
}

std::string format_local_timestamp(const platform::LocalTimeParts& local) {
  const long offset_minutes = local.utc_offset_seconds / 60;
  const long magnitude = std::labs(offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.year, local.month, local.day,
                local.hour, local.minute, local.second, offset_minutes >= 0 ? '+' : '-', magnitude / 60,
                magnitude % 60);
  return buf;
}

std::optional<RestoreInfo> read_restore_info(const fs::path& bundle) {
  auto bytes = platform::read_file(bundle / std::string(kRestoreFileName));
  if (!bytes) return std::nullopt;
  return parse_restore_info(*bytes);
}

std::optional<std::string> original_item_name(std::string_view original_path) {
  auto normalized = storage::normalize_relative_path(original_path);
  if (!normalized) return std::nullopt;
  const auto slash = normalized->rfind('/');
  std::string name = slash == std::string::npos ? *normalized : normalized->substr(slash + 1);
  if (name.empty() || name.front() == '.') return std::nullopt;
  return name;
}

std::string trash_entry_text(std::string_view bundle_name) {
  std::string out(kTrashDirName);
  out += '/';
  out += bundle_name;
  return out;
}

AppError trash_error_to_app_error(const TrashError& error) {
  switch (error.kind) {
    case TrashError::Kind::NotFound:
      return AppError::of(ErrorCode::NotFound, "삭제할 항목이 없습니다: " + error.text);
    case TrashError::Kind::Path:
      return path_error_to_app_error(*error.path);
    case TrashError::Kind::Read:
      return error.read->to_app_error();
    case TrashError::Kind::Io:
      return app_error_from_io(*error.io);
  }
  return AppError::of(ErrorCode::Io);
}

Result<fs::path, TrashError> resolve_trash_bundle(const fs::path& storage_root, std::string_view entry) {
  const auto invalid = [&] { return err(TrashError::from_path(PathError::invalid(std::string(entry)))); };
  auto normalized = storage::normalize_relative_path(entry);
  if (!normalized) return invalid();
  const auto slash = normalized->find('/');
  if (slash == std::string::npos) return invalid();
  const std::string_view first = std::string_view(*normalized).substr(0, slash);
  const std::string_view second = std::string_view(*normalized).substr(slash + 1);
  if (first != kTrashDirName || second.empty() || second.find('/') != std::string_view::npos ||
      second.front() == '.')
    return invalid();

  auto resolved = storage::resolve_storage_path(storage_root, *normalized);
  if (!resolved) return err(TrashError::from_path(std::move(resolved).error()));
  auto st = platform::stat_path(*resolved, true);
  if (!st || st->type != platform::EntryType::Directory)
    return err(TrashError::not_found(std::string(entry)));
  return std::move(resolved).value();
}

}  // namespace vellox::trash
