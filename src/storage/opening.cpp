#include "storage/opening.h"

#include <chrono>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "platform/bounded_look.h"
#include "platform/command_work.h"
#include "platform/fs.h"
#include "platform/volumes.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/long_work.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "storage/restore_recovery.h"
#include "storage/tokens.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

// Lexically normal, without a trailing separator ("/" stays "/").
fs::path tidy(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(sanitize_utf8(*text)) : Json(nullptr);
}

AppError invalid_input_both(std::string text) {
  return AppError{ErrorCode::InvalidInput, text, text};
}

// The nearest parent of `path` (not the path itself) that holds a valid
// marker.
std::optional<fs::path> storage_above(const fs::path& path) {
  fs::path current = tidy(path);
  while (current.has_relative_path()) {
    current = current.parent_path();
    if (current.empty()) break;
    if (read_storage_marker(platform::outside, current)) return current;
  }
  return std::nullopt;
}

// The folder a recent storage's path leads to, opened, with the marker it
// holds. A look on another volume (platform/bounded_look.h): the disk
// alone.
struct RecentFolder {
  std::shared_ptr<const platform::RootFolder> folder;
  std::optional<StorageMarker> marker;
};
RecentFolder open_recent_folder(const fs::path& path) {
  auto folder = platform::RootFolder::open(path);
  if (!folder) return {};
  auto marker = read_storage_marker(**folder, path);
  return {std::move(folder).value(), std::move(marker)};
}

bool ignored_when_judging_emptiness(const std::string& name) {
  const std::string lower = text::to_lower_full(sanitize_utf8(name));
  return lower == "thumbs.db" || lower == "desktop.ini";
}

// A folder without marker, remembered id or memo content: an empty one
// (a Thumbs.db or desktop.ini aside) becomes a storage when the caller asks
// for it; anything else in it leaves the folder as it is.
AppResult<OpenOutcome> judge_folder_content(platform::Under under, const fs::path& path, bool create_if_empty,
                                           std::string& id) {
  auto st = VELLOX_TRY_MAP(platform::stat_path(under, path, /*follow_links=*/true), app_error_from_io);
  if (st.type != platform::EntryType::Directory)
    return err(app_error_from_io(IoError::from_kind(IoKind::InvalidInput, "폴더가 아닙니다")));

  // Something may have appeared since the first look.
  if (read_storage_marker(under, path)) return OpenOutcome(FolderWithOtherFiles{});
  auto memos = VELLOX_TRY_MAP(detect_memo_content(under, path), app_error_from_io);
  if (memos) return OpenOutcome(FolderWithOtherFiles{});

  auto entries = VELLOX_TRY_MAP(platform::list_dir(under, path), app_error_from_io);
  for (const auto& entry : entries)
    if (!ignored_when_judging_emptiness(entry.name)) return OpenOutcome(FolderWithOtherFiles{});

  if (!create_if_empty) return OpenOutcome(EmptyFolder{});
  auto created = VELLOX_TRY_MAP(create_storage_marker(under, path, make_unique_token()), app_error_from_io);
  id = created.storage_id;
  return OpenOutcome(OpenedStorage{});
}

}  // namespace

Json open_outcome_to_json(const OpenOutcome& outcome) {
  if (const auto* opened = std::get_if<OpenedStorage>(&outcome)) {
    Json j = Json::object();
    j["kind"] = "opened";
    j["path"] = sanitize_utf8(opened->path);
    j["id"] = sanitize_utf8(opened->id);
    j["regenerated"] = opened->regenerated;
    j["recovered"] = opened->recovered;
    j["relocatedFrom"] = text_or_null(opened->relocated_from);
    j["duplicateOf"] = text_or_null(opened->duplicate_of);
    if (opened->folder_round != 0) j["folderRound"] = opened->folder_round;
    return j;
  }
  if (std::holds_alternative<EmptyFolder>(outcome)) return Json{{"kind", "empty"}};
  return Json{{"kind", "otherFiles"}};
}

bool is_same_storage_path(const fs::path& a, const fs::path& b) { return make_path_key(a) == make_path_key(b); }

AppResult<void> reject_nested_storage(const fs::path& path) {
  std::optional<fs::path> outer = storage_above(path);
  if (!outer) {
    // A link can put a folder inside a storage that its text does not show.
    auto real = canonicalize_partial(path);
    if (real && tidy(*real) != tidy(path)) outer = storage_above(*real);
  }
  if (outer) return err(invalid_input_both("다른 저장소(" + outer->native() + ") 안의 폴더입니다"));
  return {};
}

IoResult<std::optional<fs::path>> find_inner_storage(platform::Under under, const fs::path& folder) {
  // Breadth first, so that the storage nearest the top is named. Memo
  // detection lists three folder levels below the folder; a marker anywhere
  // there makes the folder a storage's parent.
  constexpr int kDepth = 3;
  std::deque<std::pair<fs::path, int>> queue;
  queue.emplace_back(folder, 0);
  while (!queue.empty()) {
    auto [current, depth] = std::move(queue.front());
    queue.pop_front();
    auto entries = platform::list_dir(under, current);
    if (!entries) {
      if (depth == 0) return err(std::move(entries).error());
      continue;
    }
    for (const auto& entry : *entries) {
      if (entry.type != platform::EntryType::Directory || entry.name.starts_with('.')) continue;
      const fs::path sub = current / entry.name;
      if (read_storage_marker(under, sub)) return std::optional<fs::path>(sub);
      if (depth + 1 < kDepth) queue.emplace_back(sub, depth + 1);
    }
  }
  return std::optional<fs::path>();
}

AppResult<void> reject_storage_inside(platform::Under under, const fs::path& folder) {
  auto inner = VELLOX_TRY_MAP(find_inner_storage(under, folder), app_error_from_io);
  if (inner) return err(invalid_input_both("다른 저장소(" + inner->native() + ")가 들어 있는 폴더입니다"));
  return {};
}

namespace {

// The folder at the same place on a volume, opened, when its marker holds
// the id. A look on another volume (platform/bounded_look.h): the disk
// alone.
std::shared_ptr<const platform::RootFolder> folder_with_marker(const fs::path& candidate, const std::string& id) {
  auto folder = platform::RootFolder::open(candidate);
  if (!folder) return nullptr;
  auto marker = read_storage_marker(**folder, candidate);
  if (!marker || marker->storage_id != id) return nullptr;
  return std::move(folder).value();
}

}  // namespace

StorageElsewhere look_for_storage_on_other_drives(const fs::path& path, std::string_view id) {
  // The storage itself wherever it is; a folder that only holds its marker
  // when it is the only one: of several, which is the storage and which a
  // copy, nothing tells, and a volume that was not heard (or a base that
  // could not be listed) may hold another, or the storage itself. Each
  // volume within the command's wait.
  const platform::OtherVolumes candidates = platform::same_place_on_other_volumes(path);
  const auto found = platform::look_on_other_volumes(
      candidates.folders,
      [id = std::string(id)](const fs::path& candidate) { return folder_with_marker(candidate, id); });
  StorageElsewhere out;
  bool every_one_told = candidates.every_base_heard;
  bool any_marker = false;
  std::vector<fs::path> by_marker;
  for (std::size_t i = 0; i < candidates.folders.size(); ++i) {
    if (!found[i]) {
      every_one_told = false;
      continue;
    }
    if (!*found[i]) continue;
    any_marker = true;
    // A copy of a storage this run connected, while that storage may still
    // lie where it was, is not it; nor is a folder that cannot be told from
    // it (the drive beside its byte copy).
    const StorageMatch match = match_storage_with_id(**found[i], std::string(id));
    if (match.match == FolderMatch::SameFolder) {
      out.found = candidates.folders[i];
      return out;
    }
    if (match.match == FolderMatch::CannotTell) {
      every_one_told = false;
      out.two_drives = out.two_drives || match.two_drives;
    }
    if (match.match == FolderMatch::ByMarker || match.match == FolderMatch::Unknown)
      by_marker.push_back(candidates.folders[i]);
  }
  if (by_marker.size() == 1 && every_one_told) out.found = std::move(by_marker.front());
  out.nowhere = every_one_told && !any_marker;
  return out;
}

std::optional<fs::path> find_storage_on_other_drives(const fs::path& path, std::string_view id) {
  return look_for_storage_on_other_drives(path, id).found;
}

bool holds_nothing(platform::Under under, const fs::path& folder) {
  auto entries = platform::list_dir(under, folder);
  return entries && entries->empty();
}

namespace {

// What of the names a restore leaves in the root is there, or may be (a
// link or anything else at such a name included, and a name that cannot be
// looked at: the recovery judges them).
enum class RestoreLeftovers {
  None,
  // Only the content a finished restore replaced, which stays for good
  // where no system trash takes it and no backup holds it: no restore was
  // stopped.
  ReplacedContent,
  // The staging or the old folder: a restore stopped half-way, or one at
  // work in another copy of the program.
  Exchange,
};

RestoreLeftovers find_restore_leftovers(platform::Under under, const fs::path& root) {
  const auto there = [&](std::string_view name) {
    auto st = platform::stat_path(under, root / std::string(name), /*follow_links=*/false);
    return st || !st.error().is_not_found();
  };
  if (there(kRestoreStagingName) || there(kRestoreOldName)) return RestoreLeftovers::Exchange;
  if (there(kRestoreDoneName)) return RestoreLeftovers::ReplacedContent;
  return RestoreLeftovers::None;
}

enum class Asked {
  // A folder the user chose (the start card, the settings, a pick).
  ByUser,
  // A reconnection: within a run it opens no folder in place of the
  // storage the run connected at the path; at a start, no empty folder
  // while the storage may lie on another volume.
  Reconnection,
};

// What an opening did: the outcome, or, for a reconnection or a folder
// looked for on another volume, nothing opened.
using Opening = std::variant<OpenOutcome, StorageNotBack>;

// Nothing opened, for the reason the rule gave (other_folder is the
// caller's to say: the folder may lie elsewhere than the path asked for).
Opening not_opened(const StorageMatch& match) { return StorageNotBack{false, match.two_drives}; }

// The opening procedure. looked_for: the id of a storage looked for on
// other volumes, whose folder found there is taken only when it may be
// that storage (nullopt otherwise). nowhere_else: at a start, whether the
// storage lies on no other volume, every one heard (asked only of a folder
// that holds nothing at all).
AppResult<Opening> open_folder(const fs::path& app_data_dir, const fs::path& path, bool create_if_empty, Asked asked,
                               const std::optional<std::string>& looked_for = std::nullopt,
                               const std::function<bool()>& nowhere_else = {}) {
  const LoadedConfig loaded = load_config(app_data_dir);

  VELLOX_TRY(reject_nested_storage(path));
  // The folder is opened once; everything below is done beneath it, and it
  // is the folder the storage is from here on, whatever its path leads to
  // later.
  auto root_folder = platform::RootFolder::open(path);
  if (!root_folder) {
    // A file in the folder's place is said to be no folder, as the write
    // probe says it; a path that leads nowhere keeps the open's own error.
    auto st = platform::stat_path(platform::outside, path, /*follow_links=*/true);
    if (st && st->type != platform::EntryType::Directory)
      return err(app_error_from_io(IoError::from_kind(IoKind::InvalidInput, "폴더가 아닙니다")));
    return err(app_error_from_io(root_folder.error()));
  }
  auto folder = std::move(root_folder).value();
  const RecentStorage* entry = find_recent_storage(loaded.config.recent_storages, path);
  const std::optional<std::string> remembered = entry ? std::optional(entry->id) : std::nullopt;
  // Judged before anything is written into it (the write probe included).
  // Within a run the storage is the folder it opened: whatever else comes
  // to lie at its path, or on another volume, is not reconnected in its
  // place, however much it looks like it, until the storage itself is back.
  if (looked_for) {
    const StorageMatch match = match_storage_with_id(*folder, *looked_for);
    if (match.match == FolderMatch::NotTheStorage || match.match == FolderMatch::CannotTell)
      return not_opened(match);
  }
  if (asked == Asked::Reconnection && remembered && connected_at(path, *remembered)) {
    const StorageMatch match = match_connected_storage(*folder);
    if (match.match != FolderMatch::SameFolder && match.match != FolderMatch::ByMarker) return not_opened(match);
  } else if (asked == Asked::Reconnection && remembered) {
    // A start: the folder at the path is the storage only as the start's
    // rule says, whatever the start rules below would make of it.
    switch (judge_at_a_start(*folder, *remembered, entry->file_system)) {
      case AtAStart::TheStorage:
        break;
      case AtAStart::TheStorageIfNowhereElse:
        if (nowhere_else && nowhere_else()) break;
        return Opening(StorageNotBack{});
      case AtAStart::NotTheStorage:
        return Opening(StorageNotBack{});
    }
  }
  // A folder that cannot be told from a storage this run connected under
  // its id (the drive beside its byte copy) is neither that storage nor
  // another: a reconnection finds the storage missing, and a pick asks the
  // user to take one of the two away.
  if (auto marker = read_storage_marker(*folder, path)) {
    const StorageMatch match = match_storage_with_id(*folder, marker->storage_id);
    if (match.match == FolderMatch::CannotTell && asked == Asked::Reconnection) return not_opened(match);
    // Two drives showing it stay so until one is taken away; a drive that
    // did not answer in time may answer at the next try.
    if (match.match == FolderMatch::CannotTell)
      return err(AppError{ErrorCode::StorageMissing,
                          match.two_drives ? "같은 저장소를 담은 드라이브가 둘 연결되어 있어 어느 쪽이 저장 폴더인지 알 수 "
                                             "없습니다. 하나를 뺀 뒤 다시 여세요."
                                           : "연결된 드라이브 하나가 제때 응답하지 않아 이 폴더가 저장 폴더인지 알 수 "
                                             "없습니다. 잠시 뒤 다시 여세요.",
                          match.why + ": " + sanitize_utf8(path.native())});
  }
  VELLOX_TRY_MAP(check_folder_writable(*folder, path), app_error_from_io);
  folder = VELLOX_TRY_MAP(as_the_app_writes_it(std::move(folder), path, /*written=*/true), app_error_from_io);
  const platform::Under under(*folder);

  // Before the marker is read: an interrupted restore may have the marker
  // in one of its temporary folders. Its names are looked for first, and
  // the recovery runs only while the storage's long work is held: while
  // another copy of the program restores this storage, its folders are no
  // leftovers, and one it makes after the look is never taken for one.
  // For the staging or the old folder the opening waits briefly and is
  // refused (nothing read or changed) rather than rolling back a restore at
  // work. The replaced content alone is only handed to the system trash
  // again: while other long work runs (an emptying, an image clean-up, in
  // any copy of the program), it waits in its folder for the next opening,
  // and the storage opens.
  std::optional<LongWorkHold> recovering;
  switch (find_restore_leftovers(under, path)) {
    case RestoreLeftovers::None:
      break;
    case RestoreLeftovers::Exchange:
      recovering.emplace(VELLOX_TRY(hold_long_work(*folder, path, kLongWorkWait, LongWork::Storage)));
      break;
    case RestoreLeftovers::ReplacedContent:
      if (auto held = hold_long_work(*folder, path, std::chrono::milliseconds(0), LongWork::Storage))
        recovering.emplace(std::move(held).value());
      break;
  }
  auto recovery = storage::RestoreRecovery::Nothing;
  if (recovering)
    recovery = VELLOX_TRY_MAP(storage::recover_interrupted_restore(under, path), app_error_from_io);
  recovering.reset();

  OpenedStorage opened;
  opened.path = path.native();
  opened.recovered = recovery == storage::RestoreRecovery::RolledBack;

  std::string id;
  if (auto marker = read_storage_marker(under, path)) {
    id = marker->storage_id;
  } else {
    const bool known = remembered && is_valid_storage_id(*remembered);
    bool memos = false;
    if (!known) {
      auto detected = VELLOX_TRY_MAP(detect_memo_content(under, path), app_error_from_io);
      memos = detected;
    }
    if (known || memos) {
      // Writing a marker above another storage would shut that storage out
      // for good: it could never be opened again inside this one.
      VELLOX_TRY(reject_storage_inside(under, path));
      auto created =
          VELLOX_TRY_MAP(create_storage_marker(under, path, known ? *remembered : make_unique_token()), app_error_from_io);
      id = created.storage_id;
      opened.regenerated = true;
    } else {
      auto judged = VELLOX_TRY(judge_folder_content(under, path, create_if_empty, id));
      if (!std::holds_alternative<OpenedStorage>(judged)) return Opening(std::move(judged));
    }
  }

  // A copy of a storage carries the same id as the folder it was copied
  // from; while that folder still holds the id, this one must take another.
  // Not the storage itself, come back in this run: it keeps its id, and a
  // copy that took the id meanwhile is told apart by its round.
  const bool connected_under_id = is_storage_connected_under(*folder, id);
  std::vector<fs::path> same_id;
  for (const auto& entry : loaded.config.recent_storages)
    if (entry.id == id && !is_same_storage_path(entry.path, path)) same_id.push_back(entry.path);
  bool forget_same_id = !same_id.empty();
  for (const auto& other : same_id) {
    // It may lie on another volume, within the command's wait. One that is
    // not heard may hold the id still: its entry is not forgotten, and this
    // folder takes an id of its own, as beside a folder that does.
    const auto there = platform::look_on_other_volume(other, [other] { return open_recent_folder(other); });
    if (there && (!there->marker || there->marker->storage_id != id)) continue;
    // The same folder under another name (a link) is no copy.
    if (connected_under_id || (there && platform::same_folder_now(*there->folder, *folder))) {
      forget_same_id = false;
      continue;
    }
    auto fresh = VELLOX_TRY_MAP(regenerate_storage_marker(under, path), app_error_from_io);
    id = fresh.storage_id;
    opened.duplicate_of = other.native();
    forget_same_id = false;
    break;
  }

  auto updated = update_app_config(app_data_dir, [&](AppConfig& config) {
    // The storage moved or was copied away from there.
    if (forget_same_id)
      for (const auto& other : same_id) forget_recent_storage(config, other);
    config.current_storage = path;
    // The file system it lies on, for the next start to know it by.
    config.recent_storages.insert(config.recent_storages.begin(),
                                  RecentStorage{path, id, folder->identity().file_system});
    return true;
  });
  if (!updated) return err(app_error_from_io(updated.error()));

  opened.folder_round =
      remember_connected_folder(path, id, *folder, asked == Asked::ByUser ? ConnectedBy::UsersPick : ConnectedBy::Rule);
  opened.id = std::move(id);
  return Opening(OpenOutcome(std::move(opened)));
}


AppResult<Opening> open_or_find(const fs::path& app_data_dir, const fs::path& path, bool create_if_empty,
                                Asked asked) {
  // The folder asked for is one the command works in, before the first look
  // at it (platform/command_work.h).
  platform::note_work_root(path);
  const LoadedConfig loaded = load_config(app_data_dir);
  const auto id = find_recent_storage_id(loaded.config.recent_storages, path);
  // The storage looked for on the other volumes, once: for an empty folder
  // at its path at a start, and for the storage when nothing at its path is
  // it.
  std::optional<StorageElsewhere> looked;
  const auto elsewhere = [&]() -> const StorageElsewhere& {
    if (!looked) looked = look_for_storage_on_other_drives(path, *id);
    return *looked;
  };
  StorageNotBack not_back;
  // A reconnection is the way back from a storage whose volume may not
  // answer (a share whose server is gone): it looks at the storage's own
  // folder as at any other volume, and one not heard cannot tell.
  const auto folder_there = [path] { return platform::is_directory(platform::outside, path); };
  const std::optional<bool> there = asked == Asked::Reconnection ? platform::look_on_other_volume(path, folder_there)
                                                                  : std::optional<bool>(folder_there());
  if (!there) {
    not_back.not_answering = true;
    return Opening(not_back);
  }
  if (*there) {
    const auto nowhere_else = [&] { return id && elsewhere().nowhere; };
    auto opening = VELLOX_TRY(open_folder(app_data_dir, path, create_if_empty, asked, std::nullopt, nowhere_else));
    const auto* missing = std::get_if<StorageNotBack>(&opening);
    if (!missing) return opening;
    not_back = *missing;
    not_back.other_folder = true;
    // The drive beside its byte copy: the one elsewhere is no more the
    // storage than this one.
    if (not_back.two_drives) return Opening(not_back);
    // Another folder stands where the storage was (the mount point its
    // drive left, a folder made or a copy put there, another drive mounted
    // there): the storage is looked for as when nothing is there.
  }

  if (id) {
    const StorageElsewhere& found = elsewhere();
    if (found.found) {
      auto opening = VELLOX_TRY(open_folder(app_data_dir, *found.found, create_if_empty, asked, id));
      if (auto* outcome = std::get_if<OpenOutcome>(&opening)) {
        if (auto* opened = std::get_if<OpenedStorage>(outcome)) opened->relocated_from = path.native();
        return opening;
      }
      // A folder with the id on another volume that is not the storage
      // this run knows under it (a copy): the storage is missing.
      not_back.two_drives = not_back.two_drives || std::get<StorageNotBack>(opening).two_drives;
    }
    not_back.two_drives = not_back.two_drives || found.two_drives;
  }
  if (asked == Asked::Reconnection) return Opening(not_back);
  // Fails on the missing folder, with the error of the write probe.
  return open_folder(app_data_dir, path, create_if_empty, asked);
}

// What an opening the user asked for did: it opens, or fails.
AppResult<OpenOutcome> the_outcome(AppResult<Opening> opening) {
  if (!opening) return err(std::move(opening).error());
  if (auto* outcome = std::get_if<OpenOutcome>(&*opening)) return std::move(*outcome);
  return err(app_error_from_io(IoError::from_kind(IoKind::NotFound)));
}

}  // namespace

AppResult<OpenOutcome> open_or_find_storage(const fs::path& app_data_dir, const fs::path& path, bool create_if_empty) {
  return the_outcome(open_or_find(app_data_dir, path, create_if_empty, Asked::ByUser));
}

AppResult<std::variant<OpenOutcome, StorageNotBack>> reopen_connected_storage(const fs::path& app_data_dir,
                                                                              const fs::path& path) {
  return open_or_find(app_data_dir, path, false, Asked::Reconnection);
}

AppResult<OpenOutcome> connect_storage_folder(const fs::path& app_data_dir, const fs::path& path,
                                              bool create_if_empty) {
  return the_outcome(open_folder(app_data_dir, path, create_if_empty, Asked::ByUser));
}

}  // namespace vellox::storage
