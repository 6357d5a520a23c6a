/*
 * Finds images that notes link to but the assets folder lacks, and copies them back from the
 * storage's own backup archives. Both entry points work out the backup folder from the
 * configuration, then compare linked names with the folder's listing. The scan only reports; the
 * restore walks the archives from newest to oldest and strikes each name off a wanted set once its
 * file is there. Storage files are reached beneath the storage's open folder, archives beneath the
 * backup folder as opened.
 */
#include "backup/missing_images.h"

#include <memory>
#include <set>

#include "backup/archive.h"
#include "backup/entry_names.h"
#include "backup/zip_reader.h"
#include "storage/image_links.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "text/unicode.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAssets = ".assets/";
constexpr std::size_t kChunk = 65536;

// The storage's backup folder under the configured location.
AppResult<fs::path> storage_backup_folder(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  const auto config = storage::load_config(app_data).config;
  auto location = VELLOX_TRY(resolve_backup_location(config));
  return VELLOX_TRY_MAP(build_storage_backup_folder(location, storage.root, storage.id), app_error_from_io);
}

// The archives of the storage in its backup folder, read beneath the folder
// as opened (empty when it does not exist), with that folder.
struct BackupsFound {
  // Null when the backup folder does not exist; archives is then empty, so a loop over it never
  // dereferences the folder.
  std::shared_ptr<const platform::RootFolder> folder;
  std::vector<BackupFile> archives;
};

AppResult<BackupsFound> find_backups(const fs::path& folder, const storage::ConnectedStorage& storage) {
  auto opened = open_backup_folder(storage.folder, storage.root, folder);
  if (!opened) {
    const auto& why = opened.error();
    // A refusal, such as a backup folder inside the storage, carries no I/O error and needs the
    // backup wording.
    if (why.kind != BackupError::Kind::Io || !why.io) return err(backup_error_to_app_error(why));
    if (why.io->is_not_found()) return BackupsFound{};
    return err(app_error_from_io(*why.io));
  }
  // The listing borrows the opened folder, so it is made before ownership moves into the result.
  auto listed = VELLOX_TRY_MAP(list_storage_backups(**opened, (*opened)->path(), storage.id), app_error_from_io);
  return BackupsFound{std::move(*opened), std::move(listed)};
}

}  // namespace

MissingImages find_missing_image_names(platform::Under under, const fs::path& root) {
  const fs::path assets = root / ".assets";
  std::set<std::string> existing;
  if (auto items = platform::list_dir(under, assets))
    for (const auto& item : *items) existing.insert(text::to_lower_full(sanitize_utf8(item.name)));
  storage::LinkedImages linked;
  storage::collect_linked_image_names(under, root, std::nullopt, linked);
  MissingImages out;
  for (const auto& name : linked.names)
    if (is_plain_entry_name(name) && !existing.count(name)) out.names.push_back(name);
  // std::set already gives byte order.
  auto st = platform::stat_path(under, assets, true);
  // A plain file or a failed stat under that name counts as missing too.
  out.assets_missing = !st || st->type != platform::EntryType::Directory;
  return out;
}

AppResult<MissingImagesCheck> scan_missing_images(const fs::path& app_data, const storage::ConnectedStorage& storage) {
  auto folder = VELLOX_TRY(storage_backup_folder(app_data, storage));
  auto missing = find_missing_image_names(storage.folder, storage.root);
  if (missing.names.empty()) return MissingImagesCheck{};
  auto found = find_backups(folder, storage);
  // A failure to open or list the backups is reported here as having none, whereas the restore
  // returns that error.
  return MissingImagesCheck{missing.assets_missing, missing.names.size(), found && !found->archives.empty()};
}

AppResult<MissingImagesRestored> restore_images_from_backups(const fs::path& app_data,
                                                             const storage::ConnectedStorage& storage) {
  auto folder = VELLOX_TRY(storage_backup_folder(app_data, storage));
  const platform::Under under(storage.folder);
  auto missing = find_missing_image_names(under, storage.root);
  std::set<std::string> wanted(missing.names.begin(), missing.names.end());
  if (wanted.empty()) return MissingImagesRestored{};
  const fs::path assets = storage.root / ".assets";
  // A dot name is hidden already; an existing folder is fine.
  if (!platform::is_directory(under, assets))
    VELLOX_TRY_MAP(platform::create_dir(under, assets), app_error_from_io);
  auto found = VELLOX_TRY(find_backups(folder, storage));
  const auto& listed = found.archives;

  MissingImagesRestored result;
  auto buffer = std::make_unique<char[]>(kChunk);
  // The list is oldest first, so walking it backwards takes the newest copy of each image. The
  // walk ends early once nothing is wanted.
  for (auto archive_it = listed.rbegin(); archive_it != listed.rend() && !wanted.empty(); ++archive_it) {
    auto reader = ZipReader::open(*found.folder, archive_it->path);
    // An unreadable archive is passed over, as an older one may still hold the image.
    if (!reader) continue;
    for (std::size_t i = 0; i < reader->entries().size(); ++i) {
      // The name the entry stands for, which for an escaped one is not its
      // stored name.
      const auto path = restore_entry_path(reader->entries()[i]);
      if (!path || !path->starts_with(kAssets)) continue;
      // ".assets/a.png" leaves "a.png"; ".assets/sub/a.png" leaves "sub/a.png", which the
      // plain-name check refuses because of its "/".
      const std::string rest = path->substr(kAssets.size());
      if (!is_plain_entry_name(rest)) continue;
      // Matching ignores case but the file keeps the archive's spelling: "Photo.PNG" is looked up
      // as "photo.png" and written as "Photo.PNG".
      const std::string key = text::to_lower_full(rest);
      if (!wanted.count(key)) continue;
      const fs::path target = assets / rest;
      // A file that has appeared since the scan is kept; its name is struck off below without
      // counting as restored.
      if (!platform::exists(under, target)) {
        auto stream = reader->open_entry(i);
        if (!stream) continue;
        const fs::path temporary = target.native() + ".tmp";
        (void)platform::remove_file(under, temporary);
        // The two failures part ways below: a bad archive entry lets the search go on, while a
        // failed write can end the restore.
        std::optional<IoError> failure;
        bool read_failed = false;
        {
          // The inner scope destroys the output file before the rename or the removal that
          // follows.
          auto out = platform::OutputFile::create_new(under, temporary);
          if (!out) {
            failure = std::move(out).error();
          } else {
            for (;;) {
              auto got = stream->read(buffer.get(), kChunk);
              if (!got) {
                read_failed = true;
                break;
              }
              if (*got == 0) break;
              if (auto w = out->write(std::string_view(buffer.get(), *got)); !w) {
                failure = w.error();
                break;
              }
            }
            // The data is synced before the rename, so the final name is not given to content
            // still unflushed.
            if (!read_failed && !failure) {
              if (auto s = out->sync(); !s) failure = s.error();
            }
            if (!read_failed && !failure) {
              if (auto c = out->close(); !c) failure = c.error();
            }
          }
        }
        if (!read_failed && !failure) {
          if (auto moved = platform::move_no_replace(under, temporary, target); !moved) failure = moved.error();
        }
        if (read_failed || failure) {
          (void)platform::remove_file(under, temporary);
          // The name stays wanted, so a later entry or an older archive can still supply it.
          if (read_failed) continue;
          // If another program put the target there meanwhile, the image is no longer missing and
          // the failure is dropped.
          if (!platform::exists(under, target)) return err(app_error_from_io(*failure));
        } else {
          ++result.restored;
        }
      }
      if (platform::exists(under, target)) wanted.erase(key);
    }
  }
  // What is left was in no readable archive, or only in entries that could not be read.
  result.not_found = wanted.size();
  return result;
}

}  // namespace vellox::backup
