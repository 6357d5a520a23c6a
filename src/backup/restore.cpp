#include "backup/restore.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "backup/entry_names.h"
#include "backup/flags.h"
#include "backup/parallel.h"
#include "storage/restore_recovery.h"
#include "backup/zip_format.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "storage/storage_path.h"

namespace vellox::backup {

using storage::kRestoreStagingName;
using storage::recover_interrupted_restore;
using storage::delete_restore_folder;
using storage::delete_held_restore_folder;
using storage::swap_in_restored_tree;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;
// Room that every extracted entry takes besides its bytes (a block, a
// directory slot): the free-space check counts it so that many small files
// are not waved through.
constexpr std::uint64_t kPerEntryOverhead = 4096;

// The Unix mode the ZIP convention gives an entry, or none.
std::optional<std::uint32_t> entry_mode(const ZipEntryInfo& e) {
  if (e.external_attributes == 0) return std::nullopt;
  const unsigned host = e.version_made_by >> 8;
  const std::uint32_t upper = e.external_attributes >> 16;
  if (host == 3) return upper;
  if (host != 0) return upper != 0 ? std::optional<std::uint32_t>(upper) : std::nullopt;
  std::uint32_t mode = (e.external_attributes & 0x10) ? 040775 : 0100664;
  if (e.external_attributes & 0x01) mode &= ~0222u;
  return mode;
}

bool is_link_entry(const ZipEntryInfo& e) {
  auto mode = entry_mode(e);
  return mode && (*mode & 0120000u) == 0120000u;
}

}  // namespace

RestoreError RestoreError::from_zip(ZipError e) {
  if (e.io) return from_io(std::move(*e.io));
  return corrupt(std::move(e.text));
}

std::string RestoreError::display() const {
  switch (kind) {
    case Kind::CorruptArchive: return "손상된 백업 파일: " + text;
    case Kind::NotABackup: return "Vellox 백업 파일이 아님";
    case Kind::PathOutsideStorage: return "저장 폴더 밖을 가리키는 경로: " + text;
    case Kind::PreBackupFailed: return "복원 전 자동 백업 실패: " + (backup ? backup->debug_text() : std::string());
    case Kind::Io: return io ? io->display() : std::string();
  }
  return {};
}

AppError restore_error_to_app_error(const RestoreError& e) {
  switch (e.kind) {
    case RestoreError::Kind::CorruptArchive: return {ErrorCode::InvalidInput, "손상된 백업 파일", e.display()};
    case RestoreError::Kind::NotABackup:
      return {ErrorCode::InvalidInput, "Vellox 백업 파일이 아님", "Vellox 백업 파일이 아님"};
    case RestoreError::Kind::PathOutsideStorage:
      return {ErrorCode::InvalidInput, "저장 폴더 밖을 가리키는 경로가 있음", e.display()};
    case RestoreError::Kind::PreBackupFailed:
      return backup_error_to_app_error(e.backup ? *e.backup : BackupError::of(BackupError::Kind::Io));
    case RestoreError::Kind::Io: return app_error_from_io(e.io ? *e.io : IoError::from_kind(IoKind::Other));
  }
  return AppError::of(ErrorCode::Io);
}

namespace {

// Whether the folder holding path is the storage root or lies inside it.
AppResult<void> check_outside_storage(const fs::path& root, const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : path;
  auto relation = VELLOX_TRY_MAP(storage::compare_path_nesting(folder, root), app_error_from_io);
  if (relation == storage::PathRelation::Same || relation == storage::PathRelation::Inside)
    return err(backup_inside_storage_error("백업 파일이 저장 폴더 안", "백업 파일이 저장 폴더 안에 있음"));
  return {};
}

}  // namespace

AppResult<fs::path> check_backup_file_path(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute())
    return err(AppError{ErrorCode::InvalidInput, error_code_message(ErrorCode::InvalidInput),
                        "절대 경로가 아닙니다: " + sanitize_utf8(path.native())});
  // Where the path lies first: a name inside the storage is refused as such,
  // whatever it leads to.
  VELLOX_TRY(check_outside_storage(root, path));
  auto st = VELLOX_TRY_MAP(platform::stat_path(platform::outside, path, true), app_error_from_io);
  if (st.type != platform::EntryType::File)
    return err(AppError{ErrorCode::InvalidInput, error_code_message(ErrorCode::InvalidInput), "파일이 아닙니다"});
  // The user chose the file, and a link to it is followed; the file it
  // leads to must lie outside the storage as well.
  auto real = VELLOX_TRY_MAP(platform::canonical(path), app_error_from_io);
  VELLOX_TRY(check_outside_storage(root, real));
  return real;
}

RestoreResult<ZipReader> open_backup_archive(const fs::path& path) {
  auto reader = VELLOX_TRY_MAP(ZipReader::open(path), RestoreError::from_zip);
  return reader;
}

RestoreResult<storage::StorageMarker> read_backup_marker(const ZipReader& archive) {
  const auto& entries = archive.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    VELLOX_TRY_MAP(archive.open_entry(i), RestoreError::from_zip);
    if (is_link_entry(entries[i]) || !restore_entry_path(entries[i]))
      return err(RestoreError::outside(sanitize_utf8(entries[i].name)));
  }
  auto marker_index = archive.find(storage::kStorageMarkerName);
  if (!marker_index) return err(RestoreError::not_a_backup());
  auto stream = VELLOX_TRY_MAP(archive.open_entry(*marker_index), RestoreError::from_zip);
  std::string head(4096, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    auto got = VELLOX_TRY_MAP(stream.read(head.data() + filled, head.size() - filled), RestoreError::from_zip);
    if (got == 0) break;
    filled += got;
  }
  head.resize(filled);
  auto marker = storage::parse_storage_marker(head);
  if (!marker) return err(RestoreError::not_a_backup());
  return *marker;
}

RestoreResult<void> verify_backup_archive(platform::Under under, const ZipReader& archive, const fs::path& root) {
  VELLOX_TRY_MAP(archive.check_layout(), RestoreError::from_zip);
  // Paths as they will lie on disk: a second entry for one of them, or a
  // file where another entry needs a folder, would make the extraction
  // overwrite or fail half way.
  std::map<std::string, bool> taken;  // path -> is a folder
  std::uint64_t needed = 0;
  const auto& entries = archive.entries();
  for (const auto& e : entries) {
    const std::string name = sanitize_utf8(e.name);
    auto rel = restore_entry_path(e);
    if (!rel) return err(RestoreError::outside(name));
    const bool folder = name.ends_with('/');
    const bool fresh = taken.try_emplace(*rel, folder).second;
    if (!fresh)
      return err(RestoreError::corrupt("같은 경로의 항목이 두 번 있음: " + debug_quote(name)));
    for (std::size_t slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', slash + 1)) {
      auto parent = taken.find(rel->substr(0, slash));
      if (parent != taken.end() && !parent->second)
        return err(RestoreError::corrupt("파일 아래에 놓인 항목: " + debug_quote(name)));
    }
    const std::uint64_t add = e.uncompressed_size + kPerEntryOverhead;
    if (add < e.uncompressed_size || needed + add < needed)
      return err(RestoreError::corrupt("항목 크기의 합이 너무 큼"));
    needed += add;
  }
  // A folder entry after a file of the same path was caught above; a file
  // entry below a path that a later entry makes a file is caught here.
  for (const auto& [path, folder] : taken) {
    if (folder) continue;
    auto next = taken.upper_bound(path);
    if (next != taken.end() && next->first.size() > path.size() && next->first.starts_with(path) &&
        next->first[path.size()] == '/')
      return err(RestoreError::corrupt("파일 아래에 놓인 항목: " + debug_quote(next->first)));
  }
  auto available = VELLOX_TRY_MAP(platform::available_space(under, root), RestoreError::from_io);
  if (needed > available)
    return err(RestoreError::from_io(IoError::from_kind(
        IoKind::StorageFull, "복원할 공간이 부족합니다: 필요 " + std::to_string(needed) + "바이트, 남은 공간 " +
                                 std::to_string(available) + "바이트")));
  return for_each_item<RestoreError>(entries.size(), item_threads(entries.size()),
                                     [&](std::size_t i) -> RestoreResult<void> {
                                       auto stream = VELLOX_TRY_MAP(archive.open_entry(i), RestoreError::from_zip);
                                       VELLOX_TRY_MAP(stream.skip_to_end(), RestoreError::from_zip);
                                       return {};
                                     });
}

namespace {

// The folders every entry needs, made in archive order (a folder before
// what it holds) before any file is written, so that the files can then be
// written in any order.
RestoreResult<void> make_entry_folders(platform::Under under, const ZipReader& archive, const fs::path& staging) {
  std::set<std::string> made;
  for (const ZipEntryInfo& e : archive.entries()) {
    auto rel = restore_entry_path(e);
    if (!rel) return err(RestoreError::outside(sanitize_utf8(e.name)));
    std::string folder = *rel;
    if (!e.name.ends_with('/')) {
      folder = std::string(storage::path_parent(folder));
    }
    if (folder.empty() || !made.insert(folder).second) continue;
    VELLOX_TRY_MAP(platform::create_dirs(under, staging / folder), RestoreError::from_io);
  }
  return {};
}

RestoreResult<void> extract_file_entry(platform::Under under, const ZipReader& archive, std::size_t i,
                                       const fs::path& staging) {
  const ZipEntryInfo& e = archive.entries()[i];
  if (e.name.ends_with('/')) return {};
  auto stream = VELLOX_TRY_MAP(archive.open_entry(i), RestoreError::from_zip);
  auto rel = restore_entry_path(e);
  if (!rel) return err(RestoreError::outside(sanitize_utf8(e.name)));
  const fs::path target = staging / *rel;
  auto out = VELLOX_TRY_MAP(platform::OutputFile::create_new(under, target), RestoreError::from_io);
  char buffer[kChunk];
  for (;;) {
    auto got = VELLOX_TRY_MAP(stream.read(buffer, kChunk), RestoreError::from_zip);
    if (got == 0) break;
    VELLOX_TRY_MAP(out.write(std::string_view(buffer, got)), RestoreError::from_io);
  }
  VELLOX_TRY_MAP(out.close(), RestoreError::from_io);
  // The stored last-write time; creation times cannot be set here.
  if (auto times = find_ntfs_times(e.extra))
    if (auto ns = unix_ns_of_ntfs(times->modified)) (void)platform::set_modified_time_ns(under, target, *ns);
  return {};
}

// Whether the archive holds the file `name` of the open folder byte for
// byte as its entry i: the entry read to its end beside the file, its CRC
// checked on the way.
bool holds_same_bytes(const ZipReader& archive, std::size_t i, const platform::RootFolder& folder,
                      const std::string& name) {
  auto file = platform::InputFile::open(folder, name);
  if (!file) return false;
  auto info = file->info();
  if (!info || info->size != archive.entries()[i].uncompressed_size) return false;
  auto stream = archive.open_entry(i);
  if (!stream) return false;
  auto on_disk = std::make_unique<char[]>(kChunk);
  auto in_archive = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto got = file->read(on_disk.get(), kChunk);
    if (!got) return false;
    if (*got == 0) {
      // The entry ends here too, and only then answers its end.
      auto more = stream->read(in_archive.get(), 1);
      return more && *more == 0;
    }
    for (std::size_t filled = 0; filled < *got;) {
      auto part = stream->read(in_archive.get() + filled, *got - filled);
      if (!part || *part == 0) return false;
      filled += *part;
    }
    if (std::memcmp(on_disk.get(), in_archive.get(), *got) != 0) return false;
  }
}

// The automatic backup made before a restore, read back from the disk
// where it was written and flushed, as what holds the content the restore
// replaced: a file of that content is held when the archive's entry for
// its path holds the same bytes. It is read beneath the backup folder as
// it was opened for the writing, never again through its path, and only
// once a file is asked about (where no system trash takes the replaced
// content): opened and indexed then, once. Nothing is held when the
// archive cannot be read.
storage::KeptElsewhere backed_up_in(const WrittenBackup& written) {
  struct Backup {
    std::shared_ptr<const platform::RootFolder> folder;
    fs::path path;
    bool opened = false;
    std::optional<ZipReader> archive;
    std::map<std::string, std::size_t, std::less<>> files;  // path -> entry

    // The archive, opened and indexed on the first call.
    const ZipReader* read() {
      if (!opened) {
        opened = true;
        if (auto reader = ZipReader::open(platform::Under(folder), path)) {
          archive.emplace(std::move(*reader));
          for (std::size_t i = 0; i < archive->entries().size(); ++i) {
            const ZipEntryInfo& e = archive->entries()[i];
            if (e.name.ends_with('/')) continue;
            if (auto rel = restore_entry_path(e)) files.emplace(std::move(*rel), i);
          }
        }
      }
      return archive ? &*archive : nullptr;
    }
  };
  auto backup = std::make_shared<Backup>();
  backup->folder = written.folder;
  backup->path = written.path;
  return [backup](const platform::RootFolder& folder, const std::string& name, const std::string& rel) {
    const ZipReader* archive = backup->read();
    if (archive == nullptr) return false;
    auto found = backup->files.find(rel);
    return found != backup->files.end() && holds_same_bytes(*archive, found->second, folder, name);
  };
}

}  // namespace

RestoreResult<void> extract_backup_archive(platform::Under under, const ZipReader& archive, const fs::path& staging) {
  if (auto folders = make_entry_folders(under, archive, staging); !folders) return folders;
  const std::size_t count = archive.entries().size();
  if (auto files = for_each_item<RestoreError>(
          count, item_threads(count), [&](std::size_t i) { return extract_file_entry(under, archive, i, staging); });
      !files)
    return files;
  // One flush of the file system in place of one per file: everything
  // staged is on disk before the swap makes it the storage.
  VELLOX_TRY_MAP(platform::sync_file_system(under, staging), RestoreError::from_io);
  return {};
}

AppResult<RestoreOutcome> restore_from_backup(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                              const fs::path& backup_path) {
  const auto config = storage::load_config(app_data).config;
  VELLOX_TRY(check_still_connected(config, storage));
  const fs::path root = storage.root;
  // Every step below the root resolves beneath the folder the command was
  // handed: a folder put in its place meanwhile is never written.
  const platform::Under under(storage.folder);
  const fs::path archive_path = VELLOX_TRY(check_backup_file_path(root, backup_path));
  auto location = VELLOX_TRY(resolve_backup_location(config));

  auto archive = VELLOX_TRY_MAP(open_backup_archive(archive_path), restore_error_to_app_error);
  auto marker = VELLOX_TRY_MAP(read_backup_marker(archive), restore_error_to_app_error);
  VELLOX_TRY_MAP(verify_backup_archive(under, archive, root), restore_error_to_app_error);

  VELLOX_TRY_MAP(recover_interrupted_restore(under, root), app_error_from_io);

  std::atomic<bool> never{false};
  auto pre_backup = write_backup_archive(under, root, location, storage.id, {config.backup.keep_count, archive_path},
                                         never, nullptr);
  if (!pre_backup) return err(restore_error_to_app_error(RestoreError::pre_backup(pre_backup.error())));

  const fs::path staging = root / std::string(kRestoreStagingName);
  VELLOX_TRY_MAP(delete_restore_folder(under, staging), app_error_from_io);
  // The staging folder is made here (something another program put in its
  // place meanwhile is not taken for it) and held from then on: the archive
  // is extracted into the folder that was made, and the exchange takes the
  // entries from it, whatever its name leads to meanwhile.
  VELLOX_TRY_MAP(platform::create_dir(under, staging), app_error_from_io);
  auto held = platform::RootFolder::open_beneath(under, staging);
  if (!held) {
    (void)platform::remove_empty_dir(under, staging);
    return err(app_error_from_io(held.error()));
  }
  const platform::RootFolder& staged = **held;
  if (auto extracted = extract_backup_archive(staged, archive, fs::path()); !extracted) {
    (void)delete_held_restore_folder(under, staging, staged);
    return err(restore_error_to_app_error(extracted.error()));
  }

  // The exchange moves entries in and out of the root; the root folder
  // itself is never renamed, so the storage stays connected to it.
  // Where no system trash takes the content this replaces, the automatic
  // backup just written holds it.
  // The phase record keeps the CRC-32 of every file brought, by which a
  // roll-back knows a file that still holds the archive's bytes.
  storage::ArchiveChecksums checksums;
  for (const ZipEntryInfo& e : archive.entries())
    if (!e.name.ends_with('/'))
      if (auto rel = restore_entry_path(e)) checksums.emplace(std::move(*rel), e.crc);
  // The exchange deletes the staging folder, or leaves it to the recovery.
  auto swapped = swap_in_restored_tree(under, root, staged, backed_up_in(*pre_backup), checksums);
  if (!swapped) return err(app_error_from_io(swapped.error()));

  int folder_round = 0;
  if (marker.storage_id != storage.id) {
    bool still_current = false;
    auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& c) {
      still_current = false;
      const std::string key = storage::make_path_key(root);
      for (auto& recent : c.recent_storages) {
        if (storage::make_path_key(recent.path) == key) {
          recent.id = marker.storage_id;
          still_current = c.current_storage && *c.current_storage == root;
          return true;
        }
      }
      return false;
    });
    if (!updated) return err(app_error_from_io(updated.error()));
    // The same folder now holds the restored storage's id: it stays the
    // connected one, rather than whatever lies at the path at the next look.
    if (still_current)
      folder_round = storage::remember_connected_folder(root, marker.storage_id, *storage.folder,
                                                       storage::ConnectedBy::WorkOnTheStorage);
  }

  RestoreOutcome outcome;
  outcome.storage_id = marker.storage_id;
  outcome.folder_round = folder_round;
  outcome.pre_backup_left_out = std::move(pre_backup->left_out);
  if (auto times = platform::precise_times(platform::outside, pre_backup->path))
    outcome.pre_backup_at = unix_ms_not_before_epoch(times->modified_ns);
  else
    outcome.pre_backup_at = static_cast<std::uint64_t>(platform::now_ms());
  return outcome;
}

}  // namespace vellox::backup
