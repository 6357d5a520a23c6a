#pragma once
// Emptying the trash. Nothing is deleted here: each emptied bundle takes the
// images only its memos use into its own "assets" folder, is marked emptied,
// renamed so that the user recognises it in the system trash, and handed
// there as one folder. Images of ".assets" that no memo links any more follow
// in one images bundle. Bundles the user takes back out of the system trash
// return into ".trash", where they are put back in place.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "platform/time.h"
#include "storage/connected.h"
#include "storage/long_work.h"

namespace vellox::trash {

struct EmptyResult {
  // The entries of the bundles that stayed, as they were asked for, in order.
  std::vector<std::string> failed;
  std::uint64_t emptied = 0;        // bundles handed to the system trash
  std::uint64_t cleaned_images = 0;  // unused images handed over in the images bundle
  bool operator==(const EmptyResult&) const = default;
};

// {"emptied","failed","cleanedImages"}, in this order.
Json serialize_empty_result(const EmptyResult& result);

// The trash held for one run that hands bundles to the system trash or
// takes them back, or that restores one: the storage's long work
// (storage/long_work.h: this process and every other copy of the program
// on the same storage), and the trash folder held open. Once held, what
// an emptying stopped between marking a bundle and handing it over left
// (the program was killed) is settled: that bundle goes back to how it
// was, listed in the trash again.
// Only it can tell such a bundle from one the user took back out of the
// system trash, whose record says "emptied" just the same.
class TrashHold {
 public:
  // wait: wait a short while (storage::kLongWorkWait, never longer) while
  // other work holds the storage; otherwise only look. held() is false
  // when it still does, and taken() then answers the refusal. held() is
  // false as well while a bundle stopped on its way out cannot be settled
  // (its record cannot be written): it still reads as one taken back.
  // The connected storage, looked at again once held
  // (storage::hold_long_work): the emptying, the restore, the image
  // clean-up.
  TrashHold(const storage::ConnectedStorage& storage, bool wait);
  // The storage whose calls lie under `under`, only its folder looked at
  // again: the take-back, which never waits.
  TrashHold(platform::Under under, const std::filesystem::path& storage_root, bool wait);
  bool held() const { return held_; }
  // The refusal when the storage's long work was not had (FILE_IN_USE,
  // "다른 프로그램이 이 저장소의 휴지통에서 작업하고 있습니다"): nothing
  // was done then, not even the settling above.
  AppResult<void> taken() const;
  // A trash folder that is there but could not be opened cannot be held:
  // its error, and held() is false. Only a missing one counts as none (no
  // bundle of it is on its way out either).
  IoResult<void> opened() const;
  // The trash folder held; none when there was none.
  const platform::RootFolder* trash() const { return trash_.get(); }

 private:
  TrashHold(AppResult<storage::LongWorkHold> long_work, platform::Under under,
            const std::filesystem::path& storage_root);
  std::optional<storage::LongWorkHold> long_work_;
  std::optional<AppError> refused_;
  std::shared_ptr<const platform::RootFolder> trash_;
  std::optional<IoError> error_;
  bool held_ = true;
};

// Empties the named bundles (".trash/<name>") of the storage and then the
// unused images, with the trash held (the refusal when it cannot be), every file call beneath the
// storage's open root folder. `now` (milliseconds since the epoch) dates
// the new names and decides the images' age. Every failure ends in `failed`
// or leaves images where they were. The bundles leave in batches, each
// named in one hand-off note (trash/hand_off.h) written before its first
// rename; a link in ".trash" is no bundle.
AppResult<EmptyResult> empty_bundles(const storage::ConnectedStorage& storage, const std::vector<std::string>& entries,
                                     platform::FileTimeMs now);

// Every bundle the trash list shows; runs even on an empty trash so that the
// unused images are still cleaned up. Fails only when the trash folder
// exists but cannot be listed.
AppResult<EmptyResult> empty_all_bundles(const storage::ConnectedStorage& storage, platform::FileTimeMs now);
AppResult<EmptyResult> empty_all_bundles(const storage::ConnectedStorage& storage);

// The bundles of the storage deleted at least `days` (trashAutoEmptyDays)
// local calendar days before the local date of `now`. With the setting off
// (no days), nothing is looked at; with no expired bundle, nothing is
// cleaned either.
AppResult<EmptyResult> empty_expired_bundles(const storage::ConnectedStorage& storage,
                                             std::optional<std::uint32_t> days, platform::FileTimeMs now);
AppResult<EmptyResult> empty_expired_bundles(const storage::ConnectedStorage& storage,
                                             std::optional<std::uint32_t> days);

// Whether a bundle deleted at `deleted_at` (its first ten bytes, YYYY-MM-DD)
// has expired on the local date `today` after `days` days. Only the calendar
// dates count; out-of-range months and days roll over into the neighbouring
// ones; a date that does not read, or lies in the future, never expires.
bool bundle_has_expired(std::string_view deleted_at, const platform::LocalTimeParts& today, std::uint32_t days);

// The part of a bundle folder's name that the emptied bundle's new name
// keeps: without the deletion stamp, and without the "Vellox_", date and
// collision number of an earlier emptying whose hand-off failed.
std::string bundle_item_part(std::string_view folder_name);

// Moves the unused images of ".assets" into a new images bundle in ".trash"
// and hands it to the system trash; the moved names. When anything fails
// the images go back to ".assets" and the error is returned.
IoResult<std::vector<std::string>> recycle_unused_images(platform::Under under, const std::filesystem::path& storage_root,
                                                         const std::set<std::string>& linked_names,
                                                         platform::FileTimeMs now);

// Plain files of the folder with valid names not ending in ".tmp" (any
// case), not among the linked (lower-case) names, and created at least 24
// hours before `now`, sorted by bytes. An unreadable folder has none.
std::vector<std::string> list_unused_images(platform::Under under, const std::filesystem::path& assets_dir,
                                            const std::set<std::string>& linked_names, platform::FileTimeMs now);

// Creates parent/name, or "name (2)" ... "name (1000)" when taken.
IoResult<std::filesystem::path> create_unique_dir(platform::Under under, const std::filesystem::path& parent,
                                                  std::string_view name);

// Deletes the cached previews of the images (in the app's cache, outside
// the storage); never fails.
void remove_thumbnails(std::string_view storage_id, const std::vector<std::string>& image_names);

// Moves the plain files of a folder (all but skip_name) into ".assets" of
// the storage (`storage`, `storage_root`); a name ".assets" already holds is
// the same image (image names come from their content), so that copy is
// deleted instead. The folder is `within` (empty: itself) below the bundle
// held open, found and worked on beneath it: never what a link put in its
// place leads to. Answers how many were taken care of.
std::uint64_t move_images_to_assets(const platform::RootFolder& bundle, const std::filesystem::path& within,
                                    platform::Under storage, const std::filesystem::path& storage_root,
                                    std::optional<std::string_view> skip_name);

// The sub-folder of an emptied bundle that carries its images.
inline constexpr std::string_view kCarriedImagesDir = "assets";
// Whether the bundle of an item of this name can carry images: a deleted
// folder named "assets" (in any case) is the user's, not a place for images.
// Nor can the bundle of an item whose name is not known (empty: its record
// cannot be read or names no item), which may be that folder: nothing goes
// into it, and nothing of it goes into ".assets", where a file whose name
// ".assets" holds would be deleted as the same image.
bool can_carry_images(std::string_view item_name);
// Puts the images the bundle held open carries back into ".assets" and
// removes the then empty "assets" folder; nothing for an item that cannot
// carry them.
void return_carried_images(const platform::RootFolder& bundle, platform::Under storage,
                           const std::filesystem::path& storage_root, std::string_view item_name);

}  // namespace vellox::trash
