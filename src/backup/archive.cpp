#include "backup/archive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "backup/entry_names.h"
#include "backup/flags.h"
#include "storage/restore_recovery.h"
#include "backup/zip_reader.h"
#include "backup/zip_writer.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "storage/long_work.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "storage/scan.h"
#include "text/unicode.h"

namespace vellox::backup {

using storage::is_restore_temp_name;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBuffer = 65536;
constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFFull;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// Compressed already, so stored: the text after the last "." of the name.
bool is_stored_by_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(ascii_lower(c));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" || ext == "zip";
}

// The text after the last "." of a file name; none when the name has no "."
// or begins with its only one.
std::optional<std::string_view> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string archive_stem(std::int64_t now_ms) {
  auto local = platform::to_local_time(now_ms);
  if (!local) return "backup";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d%02d", local->year, local->month, local->day, local->hour,
                local->minute);
  return buf;
}

// The storage's root folder, to judge an opened folder against: the one the
// storage was opened as; a caller that works on the storage from outside
// has it opened here.
struct StorageFolder {
  std::shared_ptr<const platform::RootFolder> opened_here;
  const platform::RootFolder* folder = nullptr;
};

StorageFolder storage_folder_of(platform::Under under, const fs::path& root) {
  if (under.root()) return {nullptr, under.root()};
  if (under.is_outside())
    if (auto opened = platform::RootFolder::open(root)) return {*opened, opened->get()};
  return {};
}

// Refuses a folder, as it was opened, that is the storage's root folder or
// lies in it.
BackupResult<void> check_apart_from_storage(const platform::RootFolder& opened, const StorageFolder& storage) {
  if (!storage.folder) return {};
  const bool inside = VELLOX_TRY_MAP(platform::lies_within(opened, *storage.folder), BackupError::from_io);
  if (inside) return err(BackupError::of(BackupError::Kind::InsideStorage));
  return {};
}

// The folder at path, or while it does not exist the nearest folder above
// it that does, opened once (links followed); missing: the names below it
// still to be made, relative to it.
struct NearestFolder {
  std::shared_ptr<const platform::RootFolder> folder;
  fs::path missing;
};

IoResult<NearestFolder> open_nearest_folder(const fs::path& path) {
  fs::path at = path;
  fs::path missing;
  for (;;) {
    auto opened = platform::RootFolder::open(at);
    if (opened) return NearestFolder{std::move(*opened), missing};
    if (!opened.error().is_not_found() || !at.has_relative_path() || at.filename().empty())
      return err(std::move(opened).error());
    missing = missing.empty() ? at.filename() : at.filename() / missing;
    at = at.parent_path();
  }
}

void report_left_out(const fs::path& path, const char* why) {
  std::fprintf(stderr, "[백업] %s 백업에서 뺐습니다: %s\n", why, debug_quote(sanitize_utf8(path.native())).c_str());
}

// The last name of the root as a folder name part: trailing separators
// ignored; "Vellox" when there is none or it is not UTF-8.
std::string root_label(const fs::path& root) {
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string name = fs::path(text).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_valid_utf8(name)) return "Vellox";
  return name;
}

// How long a backup waits for the lock of its backup folder, which another
// backup holds only while it sweeps and takes a name: never without end.
constexpr auto kBackupFolderWait = std::chrono::seconds(3);

// "<stem>.zip", then "<stem> (n).zip" for n = 2, 3, ...
std::string numbered_name(const std::string& stem, unsigned n) {
  return n < 2 ? stem + ".zip" : stem + " (" + std::to_string(n) + ").zip";
}

// A name is in use while its archive or its temporary file exists. The
// temporary file is asked first: a writer that renames it in between has
// made the archive by the second look.
bool name_in_use(platform::Under under, const fs::path& archive) {
  return platform::exists(under, fs::path(archive.native() + ".tmp")) || platform::exists(under, archive);
}

// The temporary file of a new archive, made exclusively in the backup folder
// and held from then on, and the name it is to get.
struct Reserved {
  std::string stem;
  unsigned number = 1;
  fs::path archive;
  fs::path temporary;
  platform::OutputFile file;
  std::optional<platform::FileLock> lock;
};

// Under the backup folder's lock (when it can be had within the short wait):
// the temporary files that no writer holds are swept (what an interrupted
// backup of this storage left behind), and the first free name is taken by
// making its temporary file exclusively and holding it at once, so that no
// other backup's sweep takes it for a leftover in between. Without the lock
// nothing is swept; the name is still taken exclusively.
BackupResult<Reserved> reserve_archive(const platform::RootFolder& folder, const std::string& stem) {
  const platform::Under at(folder);
  auto folder_lock = platform::lock_folder_until(folder, std::chrono::steady_clock::now() + kBackupFolderWait);
  if (folder_lock && *folder_lock) {
    if (auto items = platform::list_dir(at, folder.path())) {
      for (const auto& item : *items) {
        if (item.type == platform::EntryType::Directory || item.type == platform::EntryType::Symlink) continue;
        if (text::ends_with_ascii_ci(item.name, ".zip.tmp"))
          (void)platform::remove_file_unless_locked(at, folder.path() / item.name);
      }
    }
  }
  for (unsigned n = 1;; ++n) {
    Reserved r;
    r.stem = stem;
    r.number = n;
    r.archive = folder.path() / numbered_name(stem, n);
    r.temporary = r.archive.native() + ".tmp";
    if (name_in_use(at, r.archive)) continue;
    auto file = platform::OutputFile::create_new(at, r.temporary);
    if (!file) {
      if (file.error().kind() == IoKind::AlreadyExists) continue;
      return err(BackupError::in_archive(std::move(file).error(), r.temporary));
    }
    auto lock = platform::FileLock::take_now(*file);
    if (!lock) {
      (void)file->close();
      (void)platform::remove_file(at, r.temporary);
      return err(BackupError::in_archive(std::move(lock).error(), r.temporary));
    }
    // Held already: another program took the new file meanwhile, and it is
    // left to it. The next name.
    if (!*lock) continue;
    r.file = std::move(*file);
    r.lock = std::move(*lock);
    return r;
  }
}

}  // namespace

std::string BackupError::debug_text() const {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::MarkerMissing: return "MarkerMissing";
    case Kind::InsideStorage: return "InsideStorage";
    case Kind::Io: return "Io(" + (io ? io->display() : std::string()) + ")";
    case Kind::Busy: return "Busy";
  }
  return "Io()";
}

AppError backup_error_to_app_error(const BackupError& e) {
  switch (e.kind) {
    case BackupError::Kind::Cancelled: return {ErrorCode::Io, "취소됨", "취소"};
    case BackupError::Kind::MarkerMissing: return {ErrorCode::Io, "저장소 정보 파일 없음", "저장소 표식 파일 없음"};
    case BackupError::Kind::InsideStorage:
      return backup_inside_storage_error("백업 위치가 저장 폴더 안", "백업 위치가 저장 폴더 안에 있음");
    case BackupError::Kind::Busy:
      if (e.refusal) return *e.refusal;
      return AppError::of(ErrorCode::FileInUse);
    case BackupError::Kind::Io: break;
  }
  AppError out = app_error_from_io(e.io ? *e.io : IoError::from_kind(IoKind::Other));
  if (e.side == BackupError::Side::Location) {
    switch (out.code) {
      case ErrorCode::NoPermission: out.message = "백업 위치에 쓸 수 없음"; break;
      case ErrorCode::DiskFull: out.message = "공간 부족"; break;
      case ErrorCode::NotFound: out.message = "백업 위치 없음"; break;
      default: break;
    }
    return out;
  }
  // A file of the storage, or the archive being written: the file is named.
  out.detail = sanitize_utf8(e.path.native()) + ": " + out.detail.value_or("");
  switch (out.code) {
    case ErrorCode::NoPermission:
      out.message = e.side == BackupError::Side::Storage ? "백업할 파일을 읽을 수 없음" : "백업 위치에 쓸 수 없음";
      break;
    case ErrorCode::DiskFull: out.message = "공간 부족"; break;
    // Gone while the backup ran (another program took it away): the
    // backup's file work failed, and nothing is missing that the user must
    // look for.
    case ErrorCode::NotFound: out = AppError::of(ErrorCode::Io, std::move(out.detail)); break;
    default: break;
  }
  return out;
}

AppError backup_inside_storage_error(std::string detail, std::string message) {
  return {ErrorCode::InvalidInput, std::move(message), std::move(detail)};
}

std::uint64_t unix_ms_not_before_epoch(std::int64_t unix_ns) {
  return unix_ns < 0 ? 0 : static_cast<std::uint64_t>(unix_ns / 1000000);
}

fs::path resolve_dot_names(const fs::path& path) {
  bool dotted = false;
  for (const auto& name : path) dotted = dotted || name == "." || name == "..";
  if (!dotted) return path;
  std::string text = path.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

AppResult<fs::path> resolve_backup_location(const storage::AppConfig& config) {
  // The app stores the plain spelling; a hand-written one is read as that
  // too, so that no folder is made or judged through a "..".
  if (config.backup.location) return resolve_dot_names(*config.backup.location);
  if (auto dir = default_backup_dir()) return *dir;
  return err(AppError::of(ErrorCode::NotFound, "문서 폴더를 찾을 수 없습니다"));
}

bool is_default_backup_dir(const fs::path& path) {
  auto dir = default_backup_dir();
  if (!dir) return false;
  auto relation = storage::compare_path_nesting(path, *dir);
  return relation && *relation == storage::PathRelation::Same;
}

IoResult<fs::path> build_storage_backup_folder(const fs::path& location, const fs::path& root,
                                               const std::string& storage_id) {
  if (!storage::is_valid_storage_id(storage_id)) return err(storage::invalid_storage_id_error(storage_id));
  const std::string suffix = "_" + storage_id.substr(0, 8);
  std::string label = root_label(root);
  // A folder name holds at most 255 bytes; cut the label at a character
  // boundary rather than fail every backup of a long-named storage.
  while (label.size() + suffix.size() > 255) {
    label.pop_back();
    while (!label.empty() && (static_cast<unsigned char>(label.back()) & 0xC0) == 0x80) label.pop_back();
    if (!label.empty() && static_cast<unsigned char>(label.back()) >= 0xC0) label.pop_back();
  }
  return location / (label + suffix);
}

BackupResult<BackupWalk> walk_backup_entries(platform::Under under, const fs::path& root) {
  BackupWalk out;
  struct Pending {
    fs::path folder;
    std::string prefix;       // as stored
    std::string real_prefix;  // as on disk
    std::size_t entry = 0;    // the folder's own entry in out.entries (not for the root)
  };
  struct Kept {
    std::string name;
    bool folder = false;
  };
  // The entries of folders that were gone when the walk came to them.
  std::vector<std::size_t> gone;
  std::vector<Pending> stack;
  stack.push_back({root, "", "", 0});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    const bool at_root = current.prefix.empty();
    auto listed = platform::list_dir(under, current.folder);
    if (!listed) {
      // Removed or renamed since its parent was listed, or no folder any
      // more: not in the storage now, so not in the archive.
      if (!at_root && listed.error().is_not_found()) {
        gone.push_back(current.entry);
        continue;
      }
      return err(BackupError::in_storage(std::move(listed).error(), current.folder));
    }
    const auto& items = *listed;
    // list_dir sorts by name bytes, a name before the names it begins.
    std::vector<Kept> kept;
    for (const auto& item : items) {
      const fs::path full = current.folder / item.name;
      platform::EntryType type = item.type;
      if (type == platform::EntryType::Other) {
        auto st = platform::stat_path(under, full, false);
        if (st) type = st->type;
        else if (st.error().is_not_found()) continue;  // gone since the listing
      }
      if (type == platform::EntryType::Symlink) continue;
      if (type == platform::EntryType::File && item.name.size() >= 4 && text::ends_with_ascii_ci(item.name, ".tmp")) continue;
      // The volume's own system trash, when the storage is a volume's top.
      if (at_root && storage::is_volume_trash_name(item.name)) continue;
      if (at_root && is_restore_temp_name(item.name)) {
        report_left_out(full, "중단된 복원이 남긴 항목이라");
        continue;
      }
      if (type != platform::EntryType::Directory && type != platform::EntryType::File) {
        report_left_out(full, "일반 파일이 아니라");
        continue;
      }
      if (!text::is_valid_utf8(item.name)) {
        report_left_out(full, "이름을 UTF-8로 읽을 수 없어");
        out.left_out.push_back(sanitize_utf8(current.real_prefix + item.name));
        continue;
      }
      kept.push_back({item.name, type == platform::EntryType::Directory});
    }
    // The stored names of the folder: each name as it is, an escaped one in
    // the first form that no other item of the folder has.
    std::set<std::string, std::less<>> taken;
    for (const auto& k : kept)
      if (!needs_escaped_entry_name(k.name)) taken.insert(k.name);
    std::vector<Pending> subfolders;
    for (const auto& k : kept) {
      std::string stored = k.name;
      if (needs_escaped_entry_name(k.name)) {
        for (unsigned n = 1;; ++n) {
          stored = escaped_entry_name(k.name, n);
          if (taken.insert(stored).second) break;
        }
      }
      const std::string slash = k.folder ? "/" : "";
      const fs::path full = current.folder / k.name;
      BackupEntry e;
      e.folder = k.folder;
      e.name = current.prefix + stored + slash;
      const std::string real = current.real_prefix + k.name + slash;
      if (e.name != real) e.real_name = real;
      e.source = full;
      if (e.folder) {
        subfolders.push_back({full, e.name, real, out.entries.size()});
      } else if (auto st = platform::stat_path(under, full, false)) {
        e.size = st->size;
      }
      out.entries.push_back(std::move(e));
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
  if (!gone.empty()) {
    // A gone folder was never listed, so nothing below it was entered.
    std::sort(gone.begin(), gone.end());
    std::size_t next = 0, kept = 0;
    for (std::size_t i = 0; i < out.entries.size(); ++i) {
      if (next < gone.size() && gone[next] == i) {
        ++next;
        continue;
      }
      if (kept != i) out.entries[kept] = std::move(out.entries[i]);
      ++kept;
    }
    out.entries.resize(kept);
  }
  return out;
}

namespace {

// The entries into the archive that `writer` writes at `path` (for what a
// failure names).
BackupResult<void> write_entries(platform::Under sources, ZipWriter& writer, const fs::path& path,
                                 const std::vector<BackupEntry>& entries, const std::atomic<bool>& cancel,
                                 const BackupProgress& progress) {
  const auto in_archive = [&](IoError e) { return BackupError::in_archive(std::move(e), path); };
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.folder ? 1 : e.size + 1;
  std::uint64_t done = 0;
  std::uint32_t last = 0;
  if (progress) progress(0);
  auto advance = [&](std::uint64_t by) {
    done = std::min(total, done + std::min(by, total - std::min(done, total)));
    const std::uint32_t percent =
        total == 0 ? 0 : static_cast<std::uint32_t>(static_cast<unsigned __int128>(done) * 99 / total);
    if (percent != last) {
      last = percent;
      if (progress) progress(percent);
    }
  };

  auto buffer = std::make_unique<char[]>(kCopyBuffer);

  for (const auto& entry : entries) {
    if (cancel.load()) return err(BackupError::of(BackupError::Kind::Cancelled));
    if (entry.folder) {
      VELLOX_TRY_MAP(writer.add_folder(entry.name, entry.real_name), in_archive);
      advance(1);
      continue;
    }
    const auto in_storage = [&](IoError e) { return BackupError::in_storage(std::move(e), entry.source); };
    auto source = platform::InputFile::open(sources, entry.source);
    if (!source) {
      // Removed since the walk (or a folder on its way): left out. But for
      // the marker: an archive without it is no backup of any storage.
      if (source.error().is_not_found()) {
        if (entry.name == storage::kStorageMarkerName)
          return err(BackupError::of(BackupError::Kind::MarkerMissing));
        advance(entry.size + 1);
        continue;
      }
      return err(in_storage(std::move(source).error()));
    }
    auto info = VELLOX_TRY_MAP(source->info(), in_storage);
    ZipFileEntry zip_entry;
    zip_entry.name = entry.name;
    zip_entry.real_name = entry.real_name;
    zip_entry.deflate = !is_stored_by_extension(entry.name);
    zip_entry.dos_time = dos_date_time_of(info.times.modified_ns);
    // Without a birth time from the file system the last-write time stands
    // in for the creation time.
    const std::int64_t created = info.times.created_ns.value_or(info.times.modified_ns);
    if (created >= 0 && info.times.modified_ns >= 0) {
      NtfsTimes t;
      t.modified = *ntfs_time_of(info.times.modified_ns);
      t.created = *ntfs_time_of(created);
      t.accessed = info.times.accessed_ns >= 0 ? *ntfs_time_of(info.times.accessed_ns) : t.modified;
      zip_entry.ntfs = t;
    }
    zip_entry.zip64 = info.size >= kZip64Threshold;
    zip_entry.unix_mode = 0100000u | (info.mode & 0777u);
    VELLOX_TRY_MAP(writer.begin_file(zip_entry), in_archive);
    advance(1);
    std::uint64_t read_total = 0;
    for (;;) {
      if (cancel.load()) return err(BackupError::of(BackupError::Kind::Cancelled));
      auto got = VELLOX_TRY_MAP(source->read(buffer.get(), kCopyBuffer), in_storage);
      if (got == 0) break;
      if (!zip_entry.zip64 && read_total + got >= kZip64Threshold)
        return err(in_storage(IoError::from_kind(IoKind::Other, "백업하는 동안 4 GiB를 넘은 파일")));
      VELLOX_TRY_MAP(writer.write(std::string_view(buffer.get(), got)), in_archive);
      const std::uint64_t listed_left = entry.size > read_total ? entry.size - read_total : 0;
      read_total += got;
      advance(std::min<std::uint64_t>(got, listed_left));
    }
    if (entry.size > read_total) advance(entry.size - read_total);
    VELLOX_TRY_MAP(writer.end_file(), in_archive);
  }
  VELLOX_TRY_MAP(writer.finish(), in_archive);
  return {};
}

}  // namespace

BackupResult<void> write_backup_zip_entries(platform::Under sources, platform::Under target, const fs::path& path,
                                            const std::vector<BackupEntry>& entries, const std::atomic<bool>& cancel,
                                            const BackupProgress& progress) {
  // An earlier file of this name (a sweep that could not delete it) is
  // replaced, never written through.
  if (platform::exists(target, path)) {
    VELLOX_TRY_MAP(platform::remove_file(target, path), [&](IoError e) { return BackupError::in_archive(std::move(e), path); });
  }
  auto writer =
      VELLOX_TRY_MAP(ZipWriter::create(target, path), [&](IoError e) { return BackupError::in_archive(std::move(e), path); });
  return write_entries(sources, *writer, path, entries, cancel, progress);
}

BackupResult<WrittenBackup> write_backup_archive(platform::Under under, const fs::path& root, const fs::path& location,
                                                 const std::string& storage_id, const BackupOptions& options,
                                                 const std::atomic<bool>& cancel, const BackupProgress& progress) {
  const fs::path folder = VELLOX_TRY_MAP(build_storage_backup_folder(location, root, storage_id), BackupError::from_io);

  // The backup folder lies outside the storage: one that lies in it by its
  // path (a location edited by hand) is refused before anything there is
  // looked at, let alone swept.
  auto relation = VELLOX_TRY_MAP(storage::compare_path_nesting(folder, root), BackupError::from_io);
  bool inside = relation == storage::PathRelation::Same || relation == storage::PathRelation::Inside;

  // Opened once and judged by what was opened: another program may put a
  // link into the storage at the location's path at any moment, and every
  // file call below is made beneath this folder, never by the path again.
  const StorageFolder storage_folder = storage_folder_of(under, root);
  std::optional<NearestFolder> place;
  std::optional<BackupError> place_error;
  if (!inside) {
    if (auto opened = open_nearest_folder(folder); !opened) {
      place_error = BackupError::from_io(std::move(opened).error());
    } else if (auto apart = check_apart_from_storage(*opened->folder, storage_folder); !apart) {
      if (apart.error().kind == BackupError::Kind::InsideStorage) inside = true;
      else place_error = std::move(apart).error();
    } else {
      place = std::move(*opened);
    }
  }
  // The backup folder itself as opened, once it exists.
  std::shared_ptr<const platform::RootFolder> opened_folder;
  if (place && place->missing.empty()) opened_folder = place->folder;

  // The marker gone: a restore in another copy of the program exchanges
  // what the root holds, the marker with it, while it holds the storage's
  // long work; that is the cause then, not a storage without a marker.
  const auto marker_gone = [&] {
    std::shared_ptr<const platform::RootFolder> opened;
    const platform::RootFolder* held = under.root();
    if (!held && under.is_outside())
      if (auto folder = platform::RootFolder::open(root)) held = (opened = std::move(folder).value()).get();
    if (held)
      if (auto refusal = storage::held_by_another_program(*held, storage::LongWork::Storage))
        return BackupError::busy(std::move(*refusal));
    return BackupError::of(BackupError::Kind::MarkerMissing);
  };
  if (!storage::read_storage_marker(under, root)) return err(marker_gone());
  if (inside) return err(BackupError::of(BackupError::Kind::InsideStorage));
  if (place_error) return err(std::move(*place_error));

  auto walk = VELLOX_TRY(walk_backup_entries(under, root));
  if (std::none_of(walk.entries.begin(), walk.entries.end(),
                   [](const BackupEntry& e) { return !e.folder && e.name == storage::kStorageMarkerName; }))
    return err(marker_gone());

  if (!opened_folder) {
    // The missing folders are made one by one, each in the folder above it
    // as opened and judged; each is opened in turn and judged before
    // anything is made in it (a link put in its place meanwhile may lead
    // anywhere beneath the folder above).
    opened_folder = place->folder;
    for (const auto& part : place->missing) {
      const platform::Under above(*opened_folder);
      // A link there that leads nowhere (a drive that is not plugged in) or
      // away from the folder above: the location is not there to write to.
      const auto not_there = [&](IoError e) {
        if (e.kind() != IoKind::OutsideRoot) return BackupError::from_io(std::move(e));
        return BackupError::from_io(
            IoError::from_kind(IoKind::NotFound, sanitize_utf8((opened_folder->path() / part).native())));
      };
      if (auto made = platform::create_dir(above, part); !made && made.error().kind() != IoKind::AlreadyExists)
        return err(not_there(std::move(made).error()));
      opened_folder = VELLOX_TRY_MAP(platform::RootFolder::open(above, part), not_there);
      VELLOX_TRY(check_apart_from_storage(*opened_folder, storage_folder));
    }
  }
  const platform::Under at(*opened_folder);
  // A file of the archive that is gone: the location itself when the backup
  // folder is no longer where it was, else only that file.
  const auto failed = [&](BackupError e) {
    if (e.kind == BackupError::Kind::Io && e.side == BackupError::Side::Archive && e.io && e.io->is_not_found() &&
        !platform::names_root_folder(opened_folder->path(), *opened_folder))
      return BackupError::from_io(IoError::from_kind(IoKind::NotFound, sanitize_utf8(opened_folder->path().native())));
    return e;
  };

  auto reserved = reserve_archive(*opened_folder, archive_stem(platform::now_ms()));
  if (!reserved) return err(failed(std::move(reserved).error()));
  const fs::path temporary = reserved->temporary;
  auto writer = ZipWriter::into(std::move(reserved->file));
  std::optional<platform::FileLock> held = std::move(reserved->lock);
  // On failure the temporary file goes, once this writer holds it no more:
  // what stands at its name by then and is held is another writer's.
  const auto give_up = [&](BackupError e) {
    writer.reset();
    held.reset();
    (void)platform::remove_file_unless_locked(at, temporary);
    if (e.kind == BackupError::Kind::MarkerMissing) return err(marker_gone());
    return err(failed(std::move(e)));
  };
  if (auto written = write_entries(under, *writer, temporary, walk.entries, cancel, progress); !written)
    return give_up(std::move(written).error());
  writer.reset();
  // The name is taken by now when another backup chose it meanwhile (one
  // on a file system without locks, or one that could not wait for the
  // folder): the next free name.
  fs::path archive = reserved->archive;
  for (unsigned n = reserved->number;; ++n) {
    if (n != reserved->number) {
      archive = opened_folder->path() / numbered_name(reserved->stem, n);
      if (name_in_use(at, archive)) continue;
    }
    auto moved = platform::move_no_replace(at, temporary, archive);
    if (moved) break;
    if (moved.error().kind() != IoKind::AlreadyExists) return give_up(BackupError::in_archive(moved.error(), temporary));
  }
  held.reset();
  if (progress) progress(100);

  if (auto listed = list_storage_backups(at, opened_folder->path(), storage_id)) {
    const std::size_t keep = std::max<std::uint32_t>(options.keep_count, 1);
    std::optional<platform::FileStat> protected_file;
    if (options.keep_archive)
      if (auto st = platform::stat_path(platform::outside, *options.keep_archive)) protected_file = *st;
    if (listed->size() > keep) {
      const std::size_t excess = listed->size() - keep;
      for (std::size_t i = 0; i < excess; ++i) {
        const fs::path& old = (*listed)[i].path;
        // The archive just written stays whatever another backup's times
        // say: this backup answers it.
        if (old == archive) continue;
        if (protected_file) {
          auto st = platform::stat_path(at, old);
          if (st && st->device == protected_file->device && st->inode == protected_file->inode) continue;
        }
        (void)platform::remove_file(at, old);
      }
    }
  }
  return WrittenBackup{archive, std::move(walk.left_out), std::move(opened_folder)};
}

IoResult<std::vector<BackupFile>> list_storage_backups(const fs::path& folder, const std::string& storage_id) {
  return list_storage_backups(platform::outside, folder, storage_id);
}

IoResult<std::vector<BackupFile>> list_storage_backups(platform::Under under, const fs::path& folder,
                                                       const std::string& storage_id) {
  auto items = platform::list_dir(under, folder);
  if (!items) {
    if (items.error().is_not_found()) return std::vector<BackupFile>{};
    return err(std::move(items).error());
  }
  std::vector<BackupFile> out;
  for (const auto& item : *items) {
    if (item.type == platform::EntryType::Directory || item.type == platform::EntryType::Symlink) continue;
    auto ext = file_extension(item.name);
    if (!ext || ext->size() != 3 || !text::ends_with_ascii_ci(*ext, "zip")) continue;
    const fs::path path = folder / item.name;
    auto times = platform::precise_times(under, path);
    if (!times) continue;
    auto reader = ZipReader::open(under, path);
    if (!reader) continue;
    auto marker_index = reader->find(storage::kStorageMarkerName);
    if (!marker_index) continue;
    auto stream = reader->open_entry(*marker_index);
    if (!stream) continue;
    std::string head(4096, '\0');
    std::size_t filled = 0;
    bool failed = false;
    while (filled < head.size()) {
      auto got = stream->read(head.data() + filled, head.size() - filled);
      if (!got) {
        failed = true;
        break;
      }
      if (*got == 0) break;
      filled += *got;
    }
    if (failed) continue;
    head.resize(filled);
    auto marker = storage::parse_storage_marker(head);
    if (!marker || marker->storage_id != storage_id) continue;
    out.push_back({path, times->modified_ns});
  }
  std::sort(out.begin(), out.end(), [](const BackupFile& a, const BackupFile& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns < b.modified_ns;
    return a.path < b.path;
  });
  return out;
}

BackupResult<std::shared_ptr<const platform::RootFolder>> open_backup_folder(platform::Under storage,
                                                                                     const fs::path& root,
                                                                                     const fs::path& folder) {
  auto opened = VELLOX_TRY_MAP(platform::RootFolder::open(folder), BackupError::from_io);
  VELLOX_TRY(check_apart_from_storage(*opened, storage_folder_of(storage, root)));
  return opened;
}

}  // namespace vellox::backup
