#include "trash/empty.h"

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <deque>
#include <map>

#include "images/thumbnail.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/connected.h"
#include "storage/image_links.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "text/unicode.h"
#include "trash/browse.h"
#include "trash/bundle.h"
#include "trash/hand_off.h"
#include "trash/recycle_bin.h"

namespace vellox::trash {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssetsDirName = ".assets";
constexpr std::string_view kEmptiedPrefix = "Vellox_";
constexpr std::string_view kImagesBundleItem = "정리된 이미지";
constexpr platform::FileTimeMs kDayMs = 24LL * 60 * 60 * 1000;
constexpr int kLastCollisionNumber = 1000;
// The longest name an emptying gives a bundle, before " (1000)" at most is
// added in ".trash": the system trash then keeps the name whole, whatever
// number it adds there.
constexpr std::size_t kMaxEmptiedNameBytes =
    platform::trash_parts::kNamesKeptWhole - std::string_view(" (1000)").size();

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// YYYYMMDD-HHMMSS
bool is_bundle_stamp(std::string_view s) {
  return s.size() == 15 && all_digits(s.substr(0, 8)) && s[8] == '-' && all_digits(s.substr(9, 6));
}

std::string date_digits(const platform::LocalTimeParts& local) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", local.year, local.month, local.day);
  return buf;
}

std::string numbered_name(std::string_view name, int n) { return std::string(name) + " (" + std::to_string(n) + ")"; }

// The name without the " (n)" that numbered_name adds; the name itself
// when it ends otherwise.
std::string_view without_clash_number(std::string_view name) {
  if (!name.ends_with(')')) return name;
  const auto open = name.rfind(" (");
  if (open == std::string_view::npos || !all_digits(name.substr(open + 2, name.size() - open - 3))) return name;
  return name.substr(0, open);
}

// The item part of an emptied bundle's name. The bundle's folder name may
// hold only the start of the item's name, or none of it: it was cut to
// the room the item's path left when the item was deleted; and it may end
// in the number a clash in ".trash" gave it (" (2)": another deletion took
// the same stamp, or the same cut name), which is no part of the item's
// name. The record still holds the whole name, and the name in the system
// trash is all the user has to tell the bundles apart by.
std::string emptied_item_part(std::string_view folder_name, const RestoreInfo& info, std::string_view item_name) {
  const std::string folder = sanitize_utf8(folder_name);
  std::string part = bundle_item_part(folder);
  std::string whole;
  if (info.type == BundleKind::Memo && storage::is_memo_file_name(item_name))
    whole = std::string(item_name.substr(0, item_name.size() - 3));
  else if (info.type == BundleKind::Folder)
    whole = std::string(item_name);
  if (whole.empty()) return part;
  for (const std::string& held : {part, bundle_item_part(without_clash_number(folder))})
    if (whole.size() >= held.size() && whole.starts_with(held)) return whole;
  return part;
}

// "Vellox_", the item part, '_' and the date. A long item part is cut (at a
// character's start) to fit kMaxEmptiedNameBytes: the date says when the
// bundle left, the item's start which item it held, and neither is lost.
std::string emptied_name(std::string_view item, const std::string& date) {
  std::string name(kEmptiedPrefix);
  if (!item.empty()) {
    const std::size_t room = kMaxEmptiedNameBytes - kEmptiedPrefix.size() - 1 - date.size();
    name += text::utf8_prefix(item, room);
    name += '_';
  }
  return name + date;
}

// Old enough to be sure the memo that links it has been saved: an image
// pasted a moment ago may not be linked on disk yet. Where the file system
// keeps no birth time the status change stands in, which is never earlier,
// so an image is judged on every file system and never taken too young.
bool arrived_a_day_before(const platform::FileTimes& times, platform::FileTimeMs now) {
  const platform::FileTimeMs arrived = times.arrived();
  return arrived <= now && now - arrived >= kDayMs;
}

// The system's file copy stands in here as a whole-file read and a write
// that replaces the target in one step. The target's folder must exist: it
// lies in the storage, which may have been moved away meanwhile, and is
// never made again.
IoResult<void> copy_file_over(platform::Under from_under, const fs::path& from, platform::Under to_under,
                              const fs::path& to) {
  auto bytes = VELLOX_TRY(platform::read_file(from_under, from));
  return storage::replace_file_via_tmp(to_under, to, bytes);
}

// Which memos link which images, by where the memos lie: in a bundle of the
// trash (keyed by the bundle's folder name) or anywhere else in the storage
// (the empty key). Read in one walk when an emptying starts; a bundle that
// leaves for the system trash takes its memos' links along.
class StorageLinks {
 public:
  // trash: the trash folder held (none when there is none). Each bundle is
  // read beneath the folder it is opened as (open_bundle), never through a
  // link in its place; one that cannot be opened by then may link any image.
  static StorageLinks collect(platform::Under under, const fs::path& root, const platform::RootFolder* trash) {
    StorageLinks links;
    const fs::path trash_dir = trash_dir_of(root);
    storage::LinkedImages outside;
    storage::collect_linked_image_names(under, root, trash_dir, outside);
    links.add(kOutside, outside);
    if (!trash) return links;
    auto listed = platform::list_dir(*trash, trash->path());
    if (!listed) {
      if (!listed.error().is_not_found()) ++links.unreadable_[kOutside];
      return links;
    }
    for (const auto& entry : *listed) {
      if (entry.type == platform::EntryType::Directory) {
        storage::LinkedImages here;
        if (auto bundle = open_bundle(*trash, entry.name))
          storage::collect_linked_image_names(**bundle, (*bundle)->path(), std::nullopt, here);
        else
          here.unreadable = 1;
        links.add(entry.name, here);
      } else if (entry.type == platform::EntryType::File && storage::is_memo_file_name(entry.name)) {
        // A memo lying loose in the trash folder links like any other.
        storage::LinkedImages loose;
        if (auto memo = memo::read_memo_file(*trash, trash->path() / entry.name))
          for (auto& name : storage::linked_image_names(memo->text.lines)) loose.names.insert(std::move(name));
        else
          loose.unreadable = 1;
        links.add(kOutside, loose);
      }
    }
    return links;
  }

  // The images that only memos of this bundle link, sorted.
  std::vector<std::string> linked_only_by(const std::string& bundle) const {
    std::vector<std::string> out;
    auto here = names_in_.find(bundle);
    if (here == names_in_.end()) return out;
    for (const auto& name : here->second)
      if (places_of_.at(name).size() == 1) out.push_back(name);
    return out;
  }
  // Some memo could not be read or some folder not listed: it may link any
  // image.
  bool has_unreadable() const {
    return std::any_of(unreadable_.begin(), unreadable_.end(), [](const auto& place) { return place.second > 0; });
  }
  std::set<std::string> all_names() const {
    std::set<std::string> out;
    for (const auto& [name, places] : places_of_)
      if (!places.empty()) out.insert(name);
    return out;
  }
  void forget(const std::string& bundle) {
    if (auto here = names_in_.find(bundle); here != names_in_.end()) {
      for (const auto& name : here->second) places_of_[name].erase(bundle);
      names_in_.erase(here);
    }
    unreadable_.erase(bundle);
  }

 private:
  static inline const std::string kOutside;

  void add(const std::string& place, const storage::LinkedImages& found) {
    for (const auto& name : found.names) {
      names_in_[place].insert(name);
      places_of_[name].insert(place);
    }
    unreadable_[place] += found.unreadable;
  }

  std::map<std::string, std::set<std::string>> names_in_;   // place -> names
  std::map<std::string, std::set<std::string>> places_of_;  // name -> places
  std::map<std::string, std::uint64_t> unreadable_;         // place -> count
};

struct PreparedBundle {
  std::string old_name;  // its name in ".trash" before
  std::string name;      // its new name there
  std::shared_ptr<const platform::RootFolder> folder;  // the bundle, held open
  std::string item_name;           // the item's name inside the bundle
  std::vector<std::string> moved;  // images that left ".assets" with it
};

// Where a bundle that did not leave lies now (its name in ".trash"), and
// whether it lies there still marked emptied: then the note that names it
// stays.
struct RolledBack {
  std::string at;
  bool still_marked = false;
};

// A bundle that does not leave goes back to how it was: its images in
// ".assets", its record not emptied, its old name (the new one stays only
// when something took the old name meanwhile). A record that cannot be set
// back (the drive is full) would read without the note as a bundle the
// user took back out of the system trash: the bundle then stays under its
// new name, the note that names it stays too, and the next run that holds
// the trash settles it. The note itself goes once its whole batch is done.
RolledBack roll_back(platform::Under under, const fs::path& root, const platform::RootFolder& trash,
                     const PreparedBundle& prepared) {
  const platform::RootFolder& bundle = *prepared.folder;
  const platform::Under in_bundle(bundle);
  return_carried_images(bundle, under, root, prepared.item_name);
  if (auto info = read_restore_info(in_bundle, bundle.path()); info && info->emptied) {
    info->emptied = false;
    if (!write_restore_info(in_bundle, bundle.path(), serialize_restore_info(*info))) return {prepared.name, true};
  }
  const bool moved_back = platform::move_no_replace(trash, prepared.name, prepared.old_name).ok();
  return {moved_back ? prepared.old_name : prepared.name, false};
}

// A bundle of the run before its note is written: its name, the folder it
// was opened as, its record and the name it leaves under.
struct PlannedBundle {
  std::size_t entry = 0;  // its index among the run's entries
  std::string name;
  std::shared_ptr<const platform::RootFolder> folder;
  RestoreInfo info;
  std::string item_name;
  std::string new_name;
};

// The bundle an entry names, as a real folder directly in the trash folder
// held (a link there is none of the trash's own: it is never renamed, and no
// note names it), opened once (open_bundle), with a record not yet emptied,
// and its new name: the first of the name and its numbered variants that is
// neither in ".trash" nor among `taken`, the names of the note it is noted
// in. A bundle whose name is among them already was asked for twice: it is
// not noted twice. On failure left_at is its name in ".trash" (empty: the
// entry names none).
std::optional<PlannedBundle> plan_bundle(const platform::RootFolder* trash, std::size_t index, std::string_view entry,
                                         platform::FileTimeMs now, const std::set<std::string>& taken,
                                         std::string& left_at) {
  auto name = trash_bundle_name(entry);
  if (!name) return std::nullopt;
  left_at = *name;
  if (!trash || taken.contains(*name)) return std::nullopt;
  auto bundle = open_bundle(*trash, *name);
  if (!bundle) return std::nullopt;
  auto info = read_restore_info(**bundle, (*bundle)->path());
  if (!info || info->emptied) return std::nullopt;

  const std::string item_name = original_item_name(info->original_path).value_or(std::string());
  auto local = platform::to_local_time(now);
  if (!local) return std::nullopt;
  const std::string new_name = emptied_name(emptied_item_part(*name, *info, item_name), date_digits(*local));
  for (int n = 1; n <= kLastCollisionNumber; ++n) {
    std::string candidate = n == 1 ? new_name : numbered_name(new_name, n);
    // The note holds it, and a rolled-back bundle may keep it: a name the
    // trash lists.
    if (!is_bundle_name(candidate)) return std::nullopt;
    if (taken.contains(candidate) || platform::exists(*trash, candidate)) continue;
    return PlannedBundle{index, std::move(*name), std::move(*bundle), std::move(*info), item_name,
                         std::move(candidate)};
  }
  return std::nullopt;
}

// What became of a bundle noted for the system trash.
struct HandedOver {
  enum class Outcome {
    Emptied,
    Stayed,  // left_at: its name in ".trash"; still_marked: its note stays
    Clash,   // its new name was taken after it was noted: it stays, not renamed
  } outcome = Outcome::Stayed;
  std::string left_at;
  bool still_marked = false;
  std::vector<std::string> moved;  // Emptied: images that left ".assets" with it
};

// Renames the noted bundle, moves the images only its memos link into it,
// marks its record emptied and hands it to the system trash; what fails
// goes back. The rename is by name, in the trash folder held: what it moved
// is looked at under the new name before anything else is done, and only
// the bundle that was opened goes on (another program may have exchanged
// something in under the old name since). Everything after is done beneath
// the bundle opened under its new name.
HandedOver hand_over(platform::Under under, const fs::path& root, const platform::RootFolder& trash,
                     const PlannedBundle& plan, const StorageLinks& links, platform::FileTimeMs now) {
  using Outcome = HandedOver::Outcome;
  if (auto moved = platform::move_no_replace(trash, plan.name, plan.new_name); !moved) {
    const bool taken = moved.error().kind() == IoKind::AlreadyExists || platform::exists(trash, plan.new_name);
    return {taken ? Outcome::Clash : Outcome::Stayed, plan.name, false, {}};
  }
  auto renamed = open_bundle(trash, plan.new_name);
  if (!renamed || !platform::same_folder_now(**renamed, *plan.folder)) {
    // Not the bundle: what came under the old name goes back to it, and the
    // bundle, wherever it went, stays as it is.
    (void)platform::move_no_replace(trash, plan.new_name, plan.name);
    return {Outcome::Stayed, plan.name, false, {}};
  }
  PreparedBundle prepared{plan.name, plan.new_name, std::move(*renamed), plan.item_name, {}};
  const platform::RootFolder& bundle = *prepared.folder;
  const platform::Under in_bundle(bundle);

  // A memo that could not be read may link any image, so none may leave
  // ".assets" for good.
  const bool copy_only = links.has_unreadable();
  const std::vector<std::string> candidates =
      can_carry_images(plan.item_name) ? links.linked_only_by(plan.name) : std::vector<std::string>{};
  const fs::path assets_dir = root / std::string(kAssetsDirName);
  const fs::path carried_dir = bundle.path() / std::string(kCarriedImagesDir);
  for (const auto& name : candidates) {
    const fs::path source = assets_dir / name;
    auto st = platform::stat_path(under, source, true);
    if (!st || st->type == platform::EntryType::Directory) continue;
    // One level, inside the bundle: never the bundle or the storage again.
    if (!create_hidden_dir(in_bundle, carried_dir)) break;
    const fs::path carried = carried_dir / name;
    if (!copy_only) {
      auto times = platform::file_times(under, source);
      if (times && arrived_a_day_before(*times, now) &&
          platform::move_no_replace(under, source, in_bundle, carried)) {
        prepared.moved.push_back(name);
        continue;
      }
    }
    (void)copy_file_over(under, source, in_bundle, carried);
  }

  RestoreInfo info = plan.info;
  info.emptied = true;
  auto handed = write_restore_info(in_bundle, bundle.path(), serialize_restore_info(info));
  if (handed) handed = send_held_to_recycle_bin(under, trash, plan.new_name, bundle);
  if (!handed) {
    const RolledBack back = roll_back(under, root, trash, prepared);
    return {Outcome::Stayed, back.at, back.still_marked, {}};
  }
  return {Outcome::Emptied, {}, false, std::move(prepared.moved)};
}

// days-from-civil: the day number of a proleptic Gregorian date, with
// out-of-range months and days carried into their neighbours.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_date_part(std::string_view s) {
  // Four digits at most fit in ten bytes; no overflow to guard against.
  if (!all_digits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

Json serialize_empty_result(const EmptyResult& result) {
  Json out = Json::object();
  out["emptied"] = result.emptied;
  out["failed"] = Json::array();
  for (const auto& name : result.failed) out["failed"].push_back(sanitize_utf8(name));
  out["cleanedImages"] = result.cleaned_images;
  return out;
}

std::string bundle_item_part(std::string_view n) {
  if (n.size() >= 16 && is_bundle_stamp(n.substr(0, 15)) && n[15] == '_') return std::string(n.substr(16));
  if (is_bundle_stamp(n)) return {};
  if (!n.starts_with(kEmptiedPrefix)) return std::string(n);
  const std::string_view r = without_clash_number(n.substr(kEmptiedPrefix.size()));
  if (r.size() == 8 && all_digits(r)) return {};
  const auto underscore = r.rfind('_');
  if (underscore != std::string_view::npos) {
    const std::string_view tail = r.substr(underscore + 1);
    if (tail.size() == 8 && all_digits(tail)) return std::string(r.substr(0, underscore));
  }
  return std::string(n);
}

bool bundle_has_expired(std::string_view deleted_at, const platform::LocalTimeParts& today, std::uint32_t days) {
  if (deleted_at.size() < 10) return false;
  // A cut through a multi-byte character: the tenth byte is not a date.
  if (deleted_at.size() > 10 && (static_cast<unsigned char>(deleted_at[10]) & 0xC0) == 0x80) return false;
  const std::string_view date = deleted_at.substr(0, 10);
  const auto first = date.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = date.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  auto year = parse_date_part(date.substr(0, first));
  auto month = parse_date_part(date.substr(first + 1, second - first - 1));
  auto day = parse_date_part(date.substr(second + 1));
  if (!year || !month || !day) return false;
  const std::int64_t deleted = days_from_civil(*year, *month, *day);
  const std::int64_t now = days_from_civil(today.year, today.month, today.day);
  return now - deleted >= static_cast<std::int64_t>(days);
}

std::vector<std::string> list_unused_images(platform::Under under, const fs::path& assets_dir,
                                            const std::set<std::string>& linked_names, platform::FileTimeMs now) {
  std::vector<std::string> out;
  auto listed = platform::list_dir_with_times(
      under, assets_dir, [](std::string_view, platform::EntryType type) { return type == platform::EntryType::File; });
  if (!listed) return out;
  for (const auto& entry : *listed) {
    if (entry.type != platform::EntryType::File || !text::is_valid_utf8(entry.name)) continue;
    const std::string lower = text::to_lower_full(entry.name);
    // An image still being written is never anybody's leftover.
    if (lower.ends_with(".tmp") || linked_names.contains(lower)) continue;
    if (!entry.times || !arrived_a_day_before(*entry.times, now)) continue;
    out.push_back(entry.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

IoResult<fs::path> create_unique_dir(platform::Under under, const fs::path& parent, std::string_view name) {
  for (int n = 1; n <= kLastCollisionNumber; ++n) {
    const fs::path candidate = parent / (n == 1 ? std::string(name) : numbered_name(name, n));
    auto made = platform::create_dir(under, candidate);
    if (made) return candidate;
    if (made.error().kind() != IoKind::AlreadyExists) return err(std::move(made).error());
  }
  return err(IoError::from_kind(IoKind::AlreadyExists));
}

IoResult<std::vector<std::string>> recycle_unused_images(platform::Under under, const fs::path& storage_root,
                                                         const std::set<std::string>& linked_names,
                                                         platform::FileTimeMs now) {
  const fs::path assets_dir = storage_root / std::string(kAssetsDirName);
  const auto unused = list_unused_images(under, assets_dir, linked_names, now);
  if (unused.empty()) return std::vector<std::string>{};
  auto local = platform::to_local_time(now);
  if (!local) return err(IoError::from_kind(IoKind::Other, "현재 날짜를 알 수 없습니다"));
  const fs::path trash_dir = storage_root / std::string(kTrashDirName);
  VELLOX_TRY(create_hidden_dir(under, trash_dir));
  // The new bundle is made in the trash folder opened once and worked on
  // beneath the folder it is opened as: a link put under its name meanwhile
  // takes no image anywhere.
  auto trash = VELLOX_TRY(platform::RootFolder::open(under, trash_dir));
  std::string name(kEmptiedPrefix);
  name += kImagesBundleItem;
  name += "_" + date_digits(*local);
  const std::string bundle_name = VELLOX_TRY(create_unique_dir(*trash, fs::path(), name)).filename().string();
  auto opened = open_bundle(*trash, bundle_name);
  if (!opened) {
    (void)platform::remove_empty_dir(*trash, bundle_name);
    return err(std::move(opened).error());
  }
  const platform::RootFolder& bundle = **opened;
  const platform::Under in_bundle(bundle);

  std::vector<std::string> moved;
  for (const auto& image : unused)
    if (platform::move_no_replace(under, assets_dir / image, in_bundle, bundle.path() / image)) moved.push_back(image);
  if (moved.empty()) {
    (void)platform::remove_empty_dir(*trash, bundle_name);
    return moved;
  }

  RestoreInfo info;
  info.type = BundleKind::Images;
  info.emptied = true;
  info.cleaned_at = format_local_timestamp(*local);
  auto handed = write_restore_info(in_bundle, bundle.path(), serialize_restore_info(info));
  if (handed) handed = send_held_to_recycle_bin(under, *trash, bundle_name, bundle);
  if (!handed) {
    move_images_to_assets(bundle, fs::path(), under, storage_root, kRestoreFileName);
    (void)platform::remove_file(in_bundle, bundle.path() / std::string(kRestoreFileName));
    (void)platform::remove_empty_dir(*trash, bundle_name);
    return err(std::move(handed).error());
  }
  return moved;
}

void remove_thumbnails(std::string_view storage_id, const std::vector<std::string>& image_names) {
  auto folder = images::thumbnail_cache_folder(storage_id);
  if (!folder) return;
  for (const auto& name : image_names)
    if (auto path = images::thumbnail_path(*folder, name)) (void)platform::remove_file(platform::outside, *path);
}

std::uint64_t move_images_to_assets(const platform::RootFolder& bundle, const fs::path& within,
                                    platform::Under storage, const fs::path& storage_root,
                                    std::optional<std::string_view> skip_name) {
  const platform::Under in_bundle(bundle);
  const fs::path folder = within.empty() ? bundle.path() : bundle.path() / within;
  auto listed = platform::list_dir(in_bundle, folder);
  if (!listed) return 0;
  const fs::path assets_dir = storage_root / std::string(kAssetsDirName);
  std::uint64_t count = 0;
  bool moved_any = false;
  for (const auto& entry : *listed) {
    if (skip_name && entry.name == *skip_name) continue;
    const fs::path source = folder / entry.name;
    auto type = entry.type;
    if (type == platform::EntryType::Other) {
      auto st = platform::stat_path(in_bundle, source, false);
      if (!st) continue;
      type = st->type;
    }
    if (type == platform::EntryType::Directory || type == platform::EntryType::Symlink) continue;
    const fs::path target = assets_dir / entry.name;
    if (platform::exists(storage, target)) {
      // Image names come from their content: the same name is the same image.
      (void)platform::remove_file(in_bundle, source);
      ++count;
      continue;
    }
    if (!create_hidden_dir(storage, assets_dir)) continue;
    if (platform::move_between(in_bundle, source, storage, target)) {
      ++count;
      moved_any = true;
    }
  }
  // Each folder synced once for all the images that left it.
  if (moved_any) {
    (void)platform::fsync_dir(storage, assets_dir);
    (void)platform::fsync_dir(in_bundle, folder);
  }
  return count;
}

bool can_carry_images(std::string_view item_name) {
  return !item_name.empty() && !text::equals_ignore_case(item_name, kCarriedImagesDir);
}

void return_carried_images(const platform::RootFolder& bundle, platform::Under storage, const fs::path& storage_root,
                           std::string_view item_name) {
  if (!can_carry_images(item_name)) return;
  const platform::Under in_bundle(bundle);
  const fs::path carried = bundle.path() / std::string(kCarriedImagesDir);
  auto st = platform::stat_path(in_bundle, carried, false);
  if (!st || st->type != platform::EntryType::Directory) return;
  move_images_to_assets(bundle, std::string(kCarriedImagesDir), storage, storage_root, std::nullopt);
  (void)platform::remove_empty_dir(in_bundle, carried);
}

namespace {

std::chrono::milliseconds trash_wait(bool wait) { return wait ? storage::kLongWorkWait : std::chrono::milliseconds(0); }

}  // namespace

TrashHold::TrashHold(const storage::ConnectedStorage& storage, bool wait)
    : TrashHold(storage::hold_long_work(storage, trash_wait(wait), storage::LongWork::Trash), storage.folder,
                storage.root) {}

TrashHold::TrashHold(platform::Under under, const fs::path& storage_root, bool wait)
    : TrashHold(storage::hold_long_work(under, storage_root, trash_wait(wait), storage::LongWork::Trash), under,
                storage_root) {}

TrashHold::TrashHold(AppResult<storage::LongWorkHold> long_work, platform::Under under, const fs::path& storage_root) {
  if (!long_work) {
    refused_ = std::move(long_work).error();
    held_ = false;
    return;
  }
  long_work_.emplace(std::move(*long_work));
  // Opened as every call below the storage finds ".trash": a link there
  // that stays inside the storage leads to the folder that is acted on, and
  // that folder is the one held.
  auto trash = platform::RootFolder::open(under, trash_dir_of(storage_root));
  if (trash) {
    trash_ = std::move(*trash);
  } else if (!trash.error().is_not_found()) {
    error_ = std::move(trash).error();
    held_ = false;
  }
  if (held_) held_ = settle_stopped_hand_off(under, storage_root, trash_.get());
}

AppResult<void> TrashHold::taken() const {
  if (refused_) return err(*refused_);
  return {};
}

IoResult<void> TrashHold::opened() const {
  if (error_) return err(*error_);
  return {};
}

namespace {

// Whether something lies under the bundle's name in the trash folder held,
// whatever its record says: one left on its way out, its record still
// saying emptied, did not leave.
bool still_in_trash(const platform::RootFolder* trash, const std::string& name) {
  return trash && !name.empty() && platform::exists(*trash, name);
}

// With the trash held. listed: the entries are this run's list of the
// trash, so one that is gone by its turn was taken by another copy of the
// program meanwhile (restored, or emptied itself), which is no failure.
EmptyResult empty_held_bundles(const storage::ConnectedStorage& storage, const TrashHold& hold,
                               const std::vector<std::string>& entries, platform::FileTimeMs now, bool listed) {
  const fs::path root = storage.root;
  // Every call beneath the folder this storage was opened as: a link put in
  // place of ".trash", ".assets" or a bundle that leads out of the storage
  // reaches nothing there, and nothing outside is handed to the system trash.
  const platform::Under under(storage.folder);

  const platform::RootFolder* trash = hold.trash();
  // One walk of the storage for the whole run, however many bundles leave.
  StorageLinks links = StorageLinks::collect(under, root, trash);
  EmptyResult result;
  std::vector<std::string> gone_images;
  std::vector<std::size_t> failed;  // indices into entries
  const auto stayed = [&](std::size_t index, const std::string& left_at) {
    if (!listed || still_in_trash(trash, left_at)) failed.push_back(index);
  };
  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < entries.size(); ++i) pending.push_back(i);
  std::map<std::size_t, int> clashes;
  // The bundles leave in batches, each noted in one note written and synced
  // once: up to kHandOffBatch bundles, renamed and handed over one by one,
  // the note removed once the batch is done.
  while (!pending.empty()) {
    std::vector<PlannedBundle> batch;
    std::set<std::string> taken;  // every name the note holds
    while (!pending.empty() && batch.size() < kHandOffBatch) {
      const std::size_t index = pending.front();
      pending.pop_front();
      std::string left_at;
      auto planned = plan_bundle(trash, index, entries[index], now, taken, left_at);
      if (!planned) {
        stayed(index, left_at);
        continue;
      }
      taken.insert(planned->name);
      taken.insert(planned->new_name);
      batch.push_back(std::move(*planned));
    }
    if (batch.empty()) continue;
    std::vector<HandOff> noted;
    for (const auto& plan : batch) noted.push_back({plan.name, plan.new_name});
    if (!note_hand_offs(under, root, trash, noted)) {
      for (const auto& plan : batch) stayed(plan.entry, plan.name);
      continue;
    }
    bool note_stays = false;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const PlannedBundle& plan = batch[k];
      HandedOver done = hand_over(under, root, *trash, plan, links, now);
      if (done.outcome == HandedOver::Outcome::Clash && ++clashes[plan.entry] < kLastCollisionNumber) {
        // Its new name was taken meanwhile: it and the rest of the batch
        // are noted again in the next one, under names free by then.
        for (std::size_t rest = batch.size(); rest-- > k;) pending.push_front(batch[rest].entry);
        break;
      }
      if (done.outcome == HandedOver::Outcome::Emptied) {
        ++result.emptied;
        links.forget(plan.name);
        gone_images.insert(gone_images.end(), done.moved.begin(), done.moved.end());
      } else {
        note_stays = note_stays || done.still_marked;
        stayed(plan.entry, done.left_at);
      }
    }
    // While a bundle of it lies in ".trash" marked emptied, the note stays,
    // and no later batch writes one over it.
    if (!note_stays) (void)forget_hand_off(hold.trash(), noted);
  }
  std::sort(failed.begin(), failed.end());
  for (const std::size_t index : failed) result.failed.push_back(entries[index]);

  if (!links.has_unreadable()) {
    if (auto cleaned = recycle_unused_images(under, root, links.all_names(), now)) {
      result.cleaned_images = cleaned->size();
      gone_images.insert(gone_images.end(), cleaned->begin(), cleaned->end());
    }
  }
  remove_thumbnails(storage.id, gone_images);
  return result;
}

}  // namespace

AppResult<EmptyResult> empty_bundles(const storage::ConnectedStorage& storage, const std::vector<std::string>& entries,
                                     platform::FileTimeMs now) {
  TrashHold hold(storage, true);
  VELLOX_TRY(hold.taken());
  VELLOX_TRY_MAP(hold.opened(), app_error_from_io);
  return empty_held_bundles(storage, hold, entries, now, false);
}

// The list is read once the trash is held: another copy's emptying has
// ended by then, and a bundle an emptying stopped on is listed again.
AppResult<EmptyResult> empty_all_bundles(const storage::ConnectedStorage& storage, platform::FileTimeMs now) {
  TrashHold hold(storage, true);
  VELLOX_TRY(hold.taken());
  VELLOX_TRY_MAP(hold.opened(), app_error_from_io);
  auto listed = VELLOX_TRY_MAP(list_trash_entries(storage.folder, storage.root), app_error_from_io);
  std::vector<std::string> entries;
  for (const auto& item : listed) entries.push_back(item.entry);
  return empty_held_bundles(storage, hold, entries, now, true);
}

AppResult<EmptyResult> empty_all_bundles(const storage::ConnectedStorage& storage) {
  return empty_all_bundles(storage, platform::now_ms());
}

AppResult<EmptyResult> empty_expired_bundles(const storage::ConnectedStorage& storage,
                                             std::optional<std::uint32_t> days, platform::FileTimeMs now) {
  if (!days) return EmptyResult{};
  auto today = platform::to_local_time(now);
  if (!today) return EmptyResult{};
  const auto expired_in = [&]() -> AppResult<std::vector<std::string>> {
    auto listed = VELLOX_TRY_MAP(list_trash_entries(storage.folder, storage.root), app_error_from_io);
    std::vector<std::string> expired;
    for (const auto& item : listed)
      if (bundle_has_expired(item.deleted_at, *today, *days)) expired.push_back(item.entry);
    return expired;
  };
  // Looked at first, the trash not held: the start runs this every time,
  // and without an expired bundle it waits for nobody (the unused images
  // wait for the next emptying too). A bundle an emptying stopped on is
  // listed again by the next run that holds the trash.
  if (VELLOX_TRY(expired_in()).empty()) return EmptyResult{};
  TrashHold hold(storage, true);
  VELLOX_TRY(hold.taken());
  VELLOX_TRY_MAP(hold.opened(), app_error_from_io);
  // Read again once held: another copy's emptying has ended by then.
  auto expired = VELLOX_TRY(expired_in());
  if (expired.empty()) return EmptyResult{};
  return empty_held_bundles(storage, hold, expired, now, true);
}

AppResult<EmptyResult> empty_expired_bundles(const storage::ConnectedStorage& storage,
                                             std::optional<std::uint32_t> days) {
  return empty_expired_bundles(storage, days, platform::now_ms());
}

}  // namespace vellox::trash
