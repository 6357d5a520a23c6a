/*
 * Defines how a trash bundle is named, recorded and found again. A new name gets its room from
 * bundle_name_budget, is cut to fit by make_bundle_name and is claimed on disk by
 * create_bundle_dir. Records are written as JSON text and read back by parse_restore_info, which
 * gives nothing for a record it cannot accept in full. An entry text must pass trash_bundle_name
 * before it is resolved to a path or opened as a held folder. Failures on that way are TrashError
 * values, which trash_error_to_app_error turns into app errors.
 */
#include "trash/bundle.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/connected.h"
#include "storage/image_links.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"
#include "text/unicode.h"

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
  // Reached only by a value that is none of the enumerators.
  return "memo";
}

namespace {

// The reverse of serialize_bundle_kind, matching case exactly. A new kind must be added to both,
// or records written with it would be refused on reading.
std::optional<BundleKind> bundle_kind_from_text(std::string_view text) {
  if (text == "memo") return BundleKind::Memo;
  if (text == "folder") return BundleKind::Folder;
  if (text == "images") return BundleKind::Images;
  return std::nullopt;
}

}  // namespace

// Goes through the members once. A known key with a value of the wrong type refuses the record,
// while an unknown key is passed over. A missing originalPath, deletedAt or cleanedAt leaves its
// field at the default.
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
      info.original_path = value.text;
    } else if (key == "deletedAt") {
      if (value.type != Type::String) return std::nullopt;
      info.deleted_at = value.text;
    } else if (key == "emptied") {
      if (value.type != Type::Bool) return std::nullopt;
      info.emptied = value.boolean;
      has_emptied = true;
    } else if (key == "cleanedAt") {
      if (value.type == Type::Null) {
        info.cleaned_at.reset();
      } else if (value.type == Type::String) {
        info.cleaned_at = value.text;
      } else {
        return std::nullopt;
      }
    }
  }
  // Without these two keys the defaults in info would pass for recorded facts, so the record is
  // refused.
  if (!has_type || !has_emptied) return std::nullopt;
  return info;
}

// Empty or unset fields are left out instead of written as empty strings; parse_restore_info
// accepts their absence. type and emptied are written unconditionally because the parser demands
// them.
std::string serialize_restore_info(const RestoreInfo& info) {
  Json j = Json::object();
  j["type"] = serialize_bundle_kind(info.type);
  if (!info.original_path.empty()) j["originalPath"] = info.original_path;
  if (!info.deleted_at.empty()) j["deletedAt"] = info.deleted_at;
  j["emptied"] = info.emptied;
  if (info.cleaned_at) j["cleanedAt"] = *info.cleaned_at;
  return json::dump(j, 2);
}

IoResult<void> write_restore_info(platform::Under under, const fs::path& bundle, std::string_view bytes) {
  // Never makes the bundle's folders: when the storage was moved away
  // meanwhile, a record written at the old place would be a bundle of
  // nothing.
  return storage::replace_file_via_tmp(under, bundle / std::string(kRestoreFileName), bytes);
}

IoResult<void> create_hidden_dir(platform::Under under, const fs::path& folder) {
  // The folder's dot name is what hides it.
  auto made = platform::create_dir(under, folder);
  if (made) return {};
  // A folder that is already there counts as success, but a file or anything else under that name
  // still returns the AlreadyExists error.
  if (made.error().kind() == IoKind::AlreadyExists && platform::is_directory(under, folder)) return {};
  return made;
}

std::string format_local_timestamp(const platform::LocalTimeParts& local) {
  // The sign comes from the signed offset and the digits from its magnitude, so no second minus
  // can appear: -12600 seconds is -210 minutes and is written "-03:30".
  const long offset_minutes = local.utc_offset_seconds / 60;
  const long magnitude = std::labs(offset_minutes);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.year, local.month, local.day,
                local.hour, local.minute, local.second, offset_minutes >= 0 ? '+' : '-', magnitude / 60,
                magnitude % 60);
  return buf;
}

std::optional<RestoreInfo> read_restore_info(platform::Under under, const fs::path& bundle) {
  // A link in the record's place is not the bundle's record.
  auto bytes = platform::read_regular_file_no_follow(under, bundle / std::string(kRestoreFileName));
  if (!bytes) return std::nullopt;
  return parse_restore_info(*bytes);
}

namespace {

// Counts UTF-16 units over a whole path, whereas the limit below counts bytes of a single name.
constexpr std::size_t kPathLimit = 259;
// A bundle name with " (1000)" appended, and an emptied bundle's new name
// ("Vellox_", the item part, '_' and eight digits), stay within a file
// system's 255 bytes.
constexpr std::size_t kMaxBundleNameBytes = 255 - 7;
// " (1000)" is seven bytes, the room kMaxBundleNameBytes sets aside; a five-digit last number
// would need eight.
constexpr int kLastBundleNumber = 1000;

// A name that a file could have here: not empty, not hidden, no NUL, not
// made of dots and white space only ("..", ". ."). A ":" or "\" is part of
// the name.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return !storage::is_blank_or_dots(name);
}

}  // namespace

// Listing, creating and resolving bundles share this test, so a change here affects all three.
// Refusing '/' keeps a bundle name to a single path segment.
bool is_bundle_name(std::string_view name) {
  return name.size() <= 255 && name.find('/') == std::string_view::npos && is_plain_name(name) &&
         text::is_valid_utf8(name);
}

// Fields have fixed widths and run from year to second, as in "20240305-070809", so stamps with
// four-digit years sort as text in order of local time.
std::string format_bundle_stamp(const platform::LocalTimeParts& local) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  return buf;
}

// Walks the tree with a list of pending folders instead of recursion, each paired with the length
// of the path down to it. Every name adds its UTF-16 length and one for the separator: "a" gives
// 2, and "bc.md" inside it gives 2 + 5 + 1 = 8. A folder that cannot be listed still counts by its
// own name, but nothing below it does.
std::size_t longest_relative_path_len(platform::Under under, const fs::path& folder) {
  std::size_t longest = 0;
  std::vector<std::pair<fs::path, std::size_t>> pending{{folder, 0}};
  while (!pending.empty()) {
    auto [current, above] = std::move(pending.back());
    pending.pop_back();
    auto listed = platform::list_dir(under, current);
    if (!listed) continue;
    for (const auto& entry : *listed) {
      const std::size_t length = above + text::utf16_length(entry.name) + 1;
      longest = std::max(longest, length);
      if (entry.type == platform::EntryType::Directory) pending.emplace_back(current / entry.name, length);
    }
  }
  return longest;
}

std::size_t bundle_name_budget(platform::Under under, const fs::path& trash_dir, std::string_view item_name,
                               const fs::path& item) {
  // The 2 stands for the separators before and after the bundle name. With 40 units of trash path,
  // a 10-unit item name and 30 units below it, n is 82 and 177 units remain for the bundle name.
  const std::size_t n =
      text::utf16_length(trash_dir.native()) + text::utf16_length(item_name) + 2 + longest_relative_path_len(under, item);
  // The subtraction is unsigned and would wrap to a huge budget if n were over the limit, hence
  // the 0.
  return n <= kPathLimit ? kPathLimit - n : 0;
}

// Takes whole characters from item_part until the next one would break either limit: the UTF-16
// units left in budget or the bytes left in the name. The prefix is never cut to fit, even when
// budget is smaller than it. With prefix "Vellox_" and budget 10, three units remain and "Notes"
// gives "Vellox_Not".
std::string make_bundle_name(std::string_view prefix, std::string_view item_part, std::size_t budget) {
  const std::size_t prefix_units = text::utf16_length(prefix);
  const std::size_t remaining = budget > prefix_units ? budget - prefix_units : 0;
  const std::size_t byte_room = kMaxBundleNameBytes > prefix.size() ? kMaxBundleNameBytes - prefix.size() : 0;
  std::size_t units = 0;
  std::size_t taken = 0;
  while (taken < item_part.size()) {
    const auto lead = static_cast<unsigned char>(item_part[taken]);
    // The length is judged by the lead byte alone, so item_part is expected to be valid UTF-8; the
    // min below keeps a cut-off last character inside the text.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    len = std::min(len, item_part.size() - taken);
    // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16.
    const std::size_t char_units = len == 4 ? 2 : 1;
    if (units + char_units > remaining || taken + len > byte_room) break;
    units += char_units;
    taken += len;
  }
  // The cut can leave dots or spaces at the end, which are then removed: "a. b" cut to three
  // characters becomes "a".
  std::string_view kept = item_part.substr(0, taken);
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
  std::string name(prefix);
  if (kept.empty()) {
    // With no item part left, the underscore would separate nothing, so "Vellox_" becomes
    // "Vellox".
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
  }
  name += kept;
  return name;
}

// Tries the plain name, then " (2)" up to " (1000)". Creating the folder is itself the test for a
// free name, so two callers cannot both claim one. Only AlreadyExists moves on to the next number;
// any other error is returned at once, and running out of numbers gives EEXIST.
IoResult<CreatedBundle> create_bundle_dir(platform::Under under, const fs::path& trash_dir, std::string_view name) {
  for (int n = 1; n <= kLastBundleNumber; ++n) {
    std::string candidate(name);
    if (n > 1) candidate += " (" + std::to_string(n) + ")";
    // Checked on each round because the suffix lengthens the name: one of 250 bytes fits up to "
    // (99)" and is refused at " (100)", which makes 256.
    if (!is_bundle_name(candidate)) return err(IoError::from_errno(EINVAL));
    const fs::path folder = trash_dir / candidate;
    auto made = platform::create_dir(under, folder);
    if (made) return CreatedBundle{std::move(candidate), folder};
    if (made.error().kind() != IoKind::AlreadyExists) return err(std::move(made).error());
  }
  return err(IoError::from_errno(EEXIST));
}

// Trailing slashes are dropped before the last segment is taken, so "Work/Plans/" gives "Plans". A
// path of slashes only, or one whose last segment is hidden, gives nothing.
std::optional<std::string> original_item_name(std::string_view original_path) {
  std::string_view path = original_path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto sep = path.rfind('/');
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (!is_plain_name(name)) return std::nullopt;
  return std::string(name);
}

// Gives nothing only when the path yields no item name. A path that cannot be normalized is
// replaced by the bare name, and one with a hidden segment keeps its normalized form; both get
// trusted = false and return before parent is set. An accepted "Work/a.md" gets the parent "Work",
// and an item at the top level gets none.
std::optional<OriginalPlace> original_place(std::string_view original_path) {
  auto name = original_item_name(original_path);
  if (!name) return std::nullopt;
  OriginalPlace place;
  place.name = *name;
  auto normalized = storage::normalize_relative_path(original_path);
  if (!normalized) {
    place.path = *name;
    place.trusted = false;
    return place;
  }
  place.path = *normalized;
  if (storage::has_hidden_segment(*normalized)) {
    place.trusted = false;
    return place;
  }
  if (const auto parent = storage::path_parent(*normalized); !parent.empty()) place.parent = std::string(parent);
  return place;
}

fs::path trash_dir_of(const fs::path& storage_root) { return storage_root / std::string(kTrashDirName); }

// Uses the held root's own real path when there is one and looks up storage_root only otherwise.
// The root itself gives an empty string, which differs from the nothing returned for a path
// outside it.
std::optional<std::string> real_relative_path(platform::Under under, const fs::path& storage_root,
                                              const fs::path& resolved) {
  std::optional<fs::path> real_root;
  if (under.root()) {
    real_root = under.root()->real_path();
  } else if (auto canonical = platform::canonical(storage_root)) {
    real_root = std::move(*canonical);
  }
  // This must come before lexically_relative, which would answer with a path of ".." steps for a
  // place outside the root.
  if (!real_root || !storage::starts_with_path(resolved, *real_root)) return std::nullopt;
  const fs::path relative = resolved.lexically_relative(*real_root);
  if (relative == ".") return std::string();
  return relative.generic_string();
}

// Sends a single change as a batch of its own, so the index is updated before this returns.
void report_change_to_index(platform::Under under, const fs::path& storage_root, index::SearchIndex& search_index,
                            index::StorageChange::Kind kind, const std::string& path) {
  index::ChangeBatch batch;
  batch.changes.push_back({kind, path, {}, {}});
  index::update_index_with_changes(search_index, under, storage_root, batch);
}

// Joins with '/' by hand, giving the form that listings show and that trash_bundle_name takes
// apart again.
std::string trash_entry_text(std::string_view bundle_name) {
  std::string out(kTrashDirName);
  out += '/';
  out += bundle_name;
  return out;
}

// Each kind relies on its own member being set: path, read and io are dereferenced without a test,
// so a TrashError must be built with the member that matches its kind.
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

// Accepts exactly the trash folder's name and one bundle name. In ".trash/a/b.md" the second part
// is "a/b.md", which is_bundle_name refuses for its slash. The error carries the entry as the
// caller gave it, not the normalized text.
Result<std::string, TrashError> trash_bundle_name(std::string_view entry) {
  const auto invalid = [&] { return err(TrashError::from_path(PathError::invalid(std::string(entry)))); };
  auto normalized = storage::normalize_relative_path(entry);
  if (!normalized) return invalid();
  const auto slash = normalized->find('/');
  if (slash == std::string::npos) return invalid();
  const std::string_view first = std::string_view(*normalized).substr(0, slash);
  const std::string_view second = std::string_view(*normalized).substr(slash + 1);
  if (first != kTrashDirName || !is_bundle_name(second)) return invalid();
  return std::string(second);
}

// Returns a path, unlike open_trash_bundle, which returns an opened folder. The guard's answer is
// passed on as a path error, while a bundle that is absent or no folder is reported as not found.
Result<fs::path, TrashError> resolve_trash_bundle(platform::Under under, const fs::path& storage_root,
                                                 std::string_view entry) {
  const std::string name = VELLOX_TRY(trash_bundle_name(entry));
  auto resolved = VELLOX_TRY_MAP(storage::resolve_storage_path(storage_root, trash_entry_text(name)),
                                 TrashError::from_path);
  auto st = platform::stat_path(under, resolved, true);
  if (!st || st->type != platform::EntryType::Directory)
    return err(TrashError::not_found(std::string(entry)));
  return resolved;
}

// The name must be a single segment, so it cannot climb out of the trash folder. This is looser
// than is_bundle_name: a hidden name is let through to the open.
IoResult<std::shared_ptr<const platform::RootFolder>> open_bundle(const platform::RootFolder& trash,
                                                                  std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return err(IoError::from_errno(EINVAL));
  return platform::RootFolder::open_beneath(trash, std::string(name));
}

// trash may be null, which is answered as not found, but only after the entry's own errors have
// had their turn. The path the guard resolves is dropped; the folder handed back is opened by name
// beneath trash.
Result<HeldBundle, TrashError> open_trash_bundle(const platform::RootFolder* trash, const fs::path& storage_root,
                                                 std::string_view entry) {
  std::string name = VELLOX_TRY(trash_bundle_name(entry));
  // The guard first, for its answer: a link that leads out of the storage
  // is told as such.
  VELLOX_TRY_MAP(storage::resolve_storage_path(storage_root, trash_entry_text(name)), TrashError::from_path);
  const auto missing = [&] { return err(TrashError::not_found(std::string(entry))); };
  if (!trash) return missing();
  auto folder = open_bundle(*trash, name);
  // Whatever the reason for the failed open, the caller is told that the entry was not found.
  if (!folder) return missing();
  return HeldBundle{std::move(name), std::move(*folder)};
}

}  // namespace vellox::trash
