#include "backup/relocate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backup/flags.h"
#include "backup/move_record.h"
#include "backup/parallel.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/mounts.h"
#include "platform/root_folder.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/long_work.h"
#include "storage/opening.h"
#include "storage/path_guard.h"
#include "storage/restore_recovery.h"
#include "storage/scan.h"
#include "json/node.h"
#include "storage/tokens.h"
#include "storage/write_gate.h"

namespace vellox::backup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPendingMoveFile = "pending-move.json";

bool ends_with_tmp(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".tmp";
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Within this of the look that preceded its copy, a change of a file may
// bear the same times as the state that was copied: the kernel stamps
// changes with a clock that moves in ticks.
constexpr std::int64_t kRecentNs = 2'000'000'000;

IoResult<bool> same_bytes(platform::Under a, const fs::path& pa, platform::Under b, const fs::path& pb) {
  auto fa = VELLOX_TRY(platform::InputFile::open(a, pa));
  auto fb = VELLOX_TRY(platform::InputFile::open(b, pb));
  return VELLOX_TRY(compare_bytes(fa, fb)) == BytesBeside::Same;
}

}  // namespace

WrittenMark WrittenMark::of(const platform::FileTimes& times) {
  return {times.device, times.inode, times.created, times.size.value_or(0), times.modified_ns};
}

WrittenMark WrittenMark::of(const CopyEntry& entry) {
  return {entry.device, entry.inode, entry.born, entry.size, entry.modified_ns};
}

bool WrittenMark::still(const WrittenMark& now) const {
  return device == now.device && inode == now.inode && size == now.size && modified_ns == now.modified_ns &&
         (!born || !now.born || *born == *now.born);
}

IoResult<BytesBeside> compare_bytes(platform::InputFile& file, platform::InputFile& other) {
  // A fixed piece at a time from each: memory does not grow with the files.
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::vector<char> mine(kPiece), theirs(kPiece);
  for (;;) {
    const std::size_t got = VELLOX_TRY(file.read(mine.data(), mine.size()));
    // As many of the other's, or one to tell whether it goes on.
    const std::size_t wanted = std::max<std::size_t>(got, 1);
    std::size_t filled = 0;
    while (filled < wanted) {
      const std::size_t more = VELLOX_TRY(other.read(theirs.data() + filled, wanted - filled));
      if (more == 0) break;
      filled += more;
    }
    if (got == 0) return filled == 0 ? BytesBeside::Same : BytesBeside::Start;
    if (filled != got || !std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(got), theirs.begin()))
      return BytesBeside::Other;
  }
}

AppError relocate_error_to_app_error(const RelocateError& e) {
  switch (e.kind) {
    case RelocateError::Kind::Overlap:
      return {ErrorCode::InvalidInput, "현재 저장 폴더와 겹치는 위치는 고를 수 없습니다", "새 폴더가 현재 저장 폴더와 겹침"};
    case RelocateError::Kind::NotEmpty: return {ErrorCode::InvalidInput, "빈 폴더를 골라 주세요", "새 폴더가 비어 있지 않음"};
    case RelocateError::Kind::Backup:
      return backup_error_to_app_error(e.backup ? *e.backup : BackupError::of(BackupError::Kind::Io));
    case RelocateError::Kind::CountMismatch:
      return {ErrorCode::Io, "복사한 파일 수·크기가 맞지 않습니다", "복사한 파일 수·크기가 다름"};
    case RelocateError::Kind::ForeignFiles:
      return {ErrorCode::FileInUse, "다른 프로그램이 새 폴더에 파일을 넣어 옮기기를 되돌렸습니다",
              "복사하는 동안 새 폴더에 복사하지 않은 파일이 생김"};
    case RelocateError::Kind::OtherWriter:
      return {ErrorCode::FileInUse, "다른 프로그램이 저장소에 쓰고 있어 옮기지 못했습니다",
              "옮기는 동안 저장소의 파일이 " + std::to_string(kStorageLooks) + "번 살펴볼 때마다 바뀜"};
    case RelocateError::Kind::Io: break;
  }
  return app_error_from_io(e.io ? *e.io : IoError::from_kind(IoKind::Other));
}

IoResult<std::vector<CopyEntry>> walk_storage_tree(platform::Under under, const fs::path& root) {
  // One level of folders at a time, the folders of a level listed on a
  // few threads; a level's entries follow the level above, so a folder
  // still comes before its content.
  std::vector<CopyEntry> out;
  std::vector<std::string> level{""};
  while (!level.empty()) {
    std::vector<std::vector<CopyEntry>> lists(level.size());
    auto listed = for_each_item<IoError>(
        level.size(), item_threads(level.size(), 4), [&](std::size_t i) -> IoResult<void> {
          const std::string& rel = level[i];
          const fs::path folder = rel.empty() ? root : root / rel;
          // Each file's state read beside its listing, by its name in the
          // folder already open: no path resolved again per file.
          auto items = VELLOX_TRY(platform::list_dir_with_times(under, folder, [](std::string_view, platform::EntryType type) {
            return type != platform::EntryType::Directory && type != platform::EntryType::Symlink;
          }));
          for (const auto& item : items) {
            if (item.type == platform::EntryType::Symlink) continue;
            // The volume's own system trash, when the storage is a volume's
            // top, and what a killed restore left: not the storage's content.
            if (rel.empty() && (storage::is_volume_trash_name(item.name) || storage::is_restore_temp_name(item.name)))
              continue;
            const std::string child = rel.empty() ? item.name : rel + "/" + item.name;
            if (item.type == platform::EntryType::Directory) {
              lists[i].push_back({true, 0, child});
              continue;
            }
            if (ends_with_tmp(item.name)) continue;
            CopyEntry entry{false, 0, child};
            if (item.times && item.times->size) {
              entry.size = *item.times->size;
              entry.stated = true;
              entry.modified_ns = item.times->modified_ns;
              entry.changed_ns = item.times->changed_ns;
              entry.device = item.times->device;
              entry.inode = item.times->inode;
              entry.born = item.times->created;
            }
            lists[i].push_back(std::move(entry));
          }
          return {};
        });
    if (!listed) return err(std::move(listed).error());
    level.clear();
    for (auto& list : lists)
      for (auto& e : list) {
        if (e.folder) level.push_back(e.relative_path);
        out.push_back(std::move(e));
      }
  }
  return out;
}

IoResult<std::shared_ptr<const platform::RootFolder>> open_target_folder(platform::Under under,
                                                                       const fs::path& path) {
  auto opened = platform::RootFolder::open(under, path);
  if (opened) return opened;
  // A file in the folder's place is said to be no folder, as the write
  // probe says it; a path that leads nowhere keeps the open's own error.
  auto st = platform::stat_path(under, path, /*follow_links=*/true);
  if (st && st->type != platform::EntryType::Directory)
    return err(IoError::from_kind(IoKind::InvalidInput, "폴더가 아닙니다"));
  return err(std::move(opened).error());
}

Result<void, RelocateError> check_apart(const platform::RootFolder& folder, const storage::ConnectedStorage& storage) {
  if (!storage.folder)
    return err(RelocateError::from_io(IoError::from_kind(IoKind::NotFound, "저장 폴더가 열려 있지 않습니다")));
  if (!VELLOX_TRY_MAP(platform::folders_apart(folder, *storage.folder), RelocateError::from_io))
    return err(RelocateError::of(RelocateError::Kind::Overlap));
  return {};
}

Result<void, RelocateError> check_empty_writable_folder(const platform::RootFolder& target,
                                                        const storage::ConnectedStorage& storage) {
  VELLOX_TRY(check_apart(target, storage));
  auto items = VELLOX_TRY_MAP(platform::list_dir(target, fs::path()), RelocateError::from_io);
  if (!items.empty()) return err(RelocateError::of(RelocateError::Kind::NotEmpty));
  VELLOX_TRY_MAP(storage::check_folder_writable(target, target.path()), RelocateError::from_io);
  return {};
}

AppResult<void> write_pending_move(const fs::path& app_data, const PendingMove& record) {
  for (const auto* text : {&record.old_path, &record.new_path, &record.id})
    if (sanitize_utf8(*text) != *text)
      return err(app_error_from_io(IoError::from_kind(IoKind::InvalidInput, "경로를 텍스트로 쓸 수 없습니다")));
  Json value = Json::object();
  value["oldPath"] = record.old_path;
  value["newPath"] = record.new_path;
  value["id"] = record.id;
  const std::string bytes = value.dump(2);
  const fs::path file = app_data / kPendingMoveFile;
  auto lock = VELLOX_TRY_MAP(storage::lock_app_data_files(app_data), app_error_from_io);
  if (auto existing = platform::read_file(platform::outside, file); existing && *existing == bytes) return {};
  if (auto written = storage::atomic_write(platform::outside, file, bytes); !written)
    return err(app_error_from_io(storage::app_data_file_error(file, written.error(), storage::AppDataUse::Write)));
  return {};
}

namespace {

// The file's bytes as a record: none where they do not parse (not JSON,
// not an object, a key twice, a value of another type).
std::optional<PendingMoveFile> parse_pending_move(std::string_view bytes) {
  auto node = json::parse_strict(bytes);
  if (!node || node->type != json::Node::Type::Object) return std::nullopt;
  std::optional<std::string> values[3];
  bool nulls[3] = {false, false, false};
  const char* keys[3] = {"oldPath", "newPath", "id"};
  for (const auto& [key, value] : node->members) {
    for (int i = 0; i < 3; ++i) {
      if (key != keys[i]) continue;
      if (values[i] || nulls[i]) return std::nullopt;  // a repeated key
      if (value.type == json::Node::Type::String) {
        values[i] = value.text;
      } else if (value.type == json::Node::Type::Null) {
        nulls[i] = true;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!values[0] || !values[1] || !values[2]) return PendingMoveFile{std::nullopt, true};
  return PendingMoveFile{PendingMove{*values[0], *values[1], *values[2]}, false};
}

}  // namespace

PendingMoveFile read_pending_move_file(const fs::path& app_data) {
  auto bytes = platform::read_file(platform::outside, app_data / kPendingMoveFile);
  if (!bytes) return {};
  return parse_pending_move(*bytes).value_or(PendingMoveFile{});
}

std::optional<PendingMove> read_pending_move(const fs::path& app_data) {
  return read_pending_move_file(app_data).record;
}

bool drop_pending_move(const fs::path& app_data, const std::optional<PendingMove>& judged) {
  auto removed = storage::remove_record_file_if(app_data, app_data / kPendingMoveFile, [&](std::string_view bytes) {
    auto now = parse_pending_move(bytes);
    return now && (judged ? now->record == judged : now->names_nothing);
  });
  return removed && *removed;
}

Result<std::uint64_t, RelocateError> copy_storage_tree(const platform::RootFolder& from, const fs::path& root,
                                                       const platform::RootFolder& to, const fs::path& target,
                                                       TargetCopy& copy,
                                                       const std::optional<std::string>& backup_name,
                                                       const MoveEmitter& emit) {
  auto send = [&](MoveStage stage, std::uint64_t done, std::uint64_t total) {
    if (emit) emit(MoveProgress{stage, done, total, backup_name});
  };
  // Another program's writes go on during the copy: without change times
  // of the file system's own, every file is compared by its bytes.
  const bool times_tell = platform::keeps_own_change_times(from, root);
  copy.marks_tell = platform::keeps_own_change_times(to, target);
  // A copy that found no file: gone from the storage since it was listed
  // (another program removed or renamed it; the next look tells what is
  // there) only while the storage's file is not there now. One still
  // there failed for another reason, in the target.
  auto gone_from_storage = [&](const IoError& e, const std::string& rel) {
    if (e.kind() != IoKind::NotFound) return false;
    auto st = platform::stat_path(from, root / rel, false);
    return !st && st.error().kind() == IoKind::NotFound;
  };
  // A name the copy comes to that is taken already: another program put
  // something there since the target was found empty.
  auto write_failed = [](const IoError& e) {
    return e.kind() == IoKind::AlreadyExists ? RelocateError::of(RelocateError::Kind::ForeignFiles)
                                             : RelocateError::from_io(e);
  };
  // The copies at rels taken out before they are written again or go with
  // the storage's file: only those that are still the ones the copy wrote.
  auto take_out = [&](const std::vector<std::string>& rels) -> Result<void, RelocateError> {
    if (rels.empty()) return {};
    const TakenBack taken = take_back_files(from, to, copy, rels);
    if (!taken.kept.empty()) return err(RelocateError::of(RelocateError::Kind::ForeignFiles));
    if (!taken.whole)
      return err(RelocateError::from_io(taken.failure ? *taken.failure : IoError::from_kind(IoKind::Other)));
    for (const auto& rel : rels) copy.files.erase(rel);
    return {};
  };

  const std::int64_t first_look = wall_clock_ns();
  auto entries = VELLOX_TRY_MAP(walk_storage_tree(from, root), RelocateError::from_io);
  const std::uint64_t total =
      static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [](auto& e) { return !e.folder; }));
  send(MoveStage::Copy, 0, total);
  // The folders first (the walk lists each before what it holds), then
  // the files in any order.
  std::unordered_set<std::string> folders;  // the storage's, as copied
  for (const auto& e : entries) {
    if (!e.folder) continue;
    VELLOX_TRY_MAP(platform::create_dir(to, target / e.relative_path), write_failed);
    copy.folders.push_back(e.relative_path);
    folders.insert(e.relative_path);
  }
  std::vector<std::optional<WrittenMark>> made(entries.size());
  std::mutex progress;
  std::uint64_t done = 0;
  auto copied_files = for_each_item<RelocateError>(
      entries.size(), item_threads(entries.size()), [&](std::size_t i) -> Result<void, RelocateError> {
        const CopyEntry& e = entries[i];
        if (e.folder) return {};
        auto one = platform::copy_file_new(from, root / e.relative_path, to, target / e.relative_path);
        if (one) made[i] = WrittenMark::of(*one);
        else if (!gone_from_storage(one.error(), e.relative_path)) return err(write_failed(one.error()));
        std::lock_guard lock(progress);
        send(MoveStage::Copy, ++done, total);
        return {};
      });
  // What each copied file was, for the looks below, and its copy as
  // written. A file gone before its copy is not in it; back by the look,
  // it is new there.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (made[i]) copy.files.emplace(std::move(entries[i].relative_path), CopiedFile{entries[i], first_look, *made[i]});
  if (!copied_files) return err(std::move(copied_files).error());
  auto set_folder_times = [&](const std::vector<CopyEntry>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!it->folder) continue;
      if (auto times = platform::precise_times(from, root / it->relative_path))
        (void)platform::set_modified_time_ns(to, target / it->relative_path, times->modified_ns);
    }
  };
  set_folder_times(entries);
  // From here on the copy's record is what it holds: the walk's list goes,
  // so that a large storage is not held twice.
  std::vector<CopyEntry>().swap(entries);
  auto& files = copy.files;

  // The target as each look finds it holds what the copy wrote, as written,
  // and nothing else. Names hold no "/", so equal relative paths are equal
  // paths. A file whose mark differs where the marks cannot tell is judged
  // by its bytes: the same as the storage's file loses nothing, and is
  // taken for the copy's from then on.
  auto check_copy = [&](const std::vector<CopyEntry>& there) -> Result<void, RelocateError> {
    std::unordered_set<std::string_view> seen;
    std::vector<const CopyEntry*> to_prove;
    for (const auto& e : there) {
      if (e.folder) continue;
      auto at = files.find(e.relative_path);
      // A file the copy did not make: another program put it there.
      if (at == files.end()) return err(RelocateError::of(RelocateError::Kind::ForeignFiles));
      seen.insert(e.relative_path);
      if (e.stated && at->second.written.still(WrittenMark::of(e))) continue;
      if (copy.marks_tell && e.stated) return err(RelocateError::of(RelocateError::Kind::ForeignFiles));
      to_prove.push_back(&e);
    }
    if (seen.size() != files.size()) return err(RelocateError::of(RelocateError::Kind::CountMismatch));
    // A copy of another size than the storage's file, while that file is
    // as it was listed: the copy went wrong. Where the storage's file
    // changed since, it is the look's to copy again.
    for (const auto& [rel, was] : files) {
      if (was.written.size == was.size) continue;
      auto now = platform::stat_path(from, root / rel, false);
      if (now && was.unchanged(now->size, now->modified_ns, now->changed_ns))
        return err(RelocateError::of(RelocateError::Kind::CountMismatch));
    }
    std::vector<char> same(to_prove.size(), 0);
    VELLOX_TRY(for_each_item<RelocateError>(
        to_prove.size(), item_threads(to_prove.size()), [&](std::size_t i) -> Result<void, RelocateError> {
          const std::string& rel = to_prove[i]->relative_path;
          auto bytes = same_bytes(from, root / rel, to, target / rel);
          same[i] = bytes && *bytes;
          return {};
        }));
    for (std::size_t i = 0; i < to_prove.size(); ++i) {
      if (!same[i]) return err(RelocateError::of(RelocateError::Kind::ForeignFiles));
      if (to_prove[i]->stated) files.at(to_prove[i]->relative_path).written = WrittenMark::of(*to_prove[i]);
    }
    return {};
  };

  send(MoveStage::Verify, total, total);
  // The copy is on disk before the configuration names it. The flush
  // waits on the disk while the first look reads what the kernel holds
  // already, so the two run side by side; it is joined however the look
  // ends, so that no flush outlives the move.
  std::optional<IoResult<void>> flushed;
  std::jthread flush([&] { flushed = platform::sync_file_system(to, target); });

  // The looks: each over the whole storage, and over the copy beside it,
  // so that the last one, which finds nothing changed, is the state the
  // switch hands over.
  for (int look = 0; look < kStorageLooks; ++look) {
    if (look > 0) send(MoveStage::Verify, total, total);
    const std::int64_t looked_at = wall_clock_ns();
    std::optional<IoResult<std::vector<CopyEntry>>> in_target;
    auto in_storage = [&] {
      std::jthread beside([&] { in_target = walk_storage_tree(to, target); });
      return walk_storage_tree(from, root);
    }();
    if (flush.joinable()) {
      flush.join();
      VELLOX_TRY_MAP(std::move(*flushed), RelocateError::from_io);
    }
    auto now = VELLOX_TRY_MAP(std::move(in_storage), RelocateError::from_io);
    VELLOX_TRY(check_copy(VELLOX_TRY_MAP(std::move(*in_target), RelocateError::from_io)));
    bool changed = false;
    // By kind: a file that became a folder, or the other way round, is
    // gone as the one and new as the other.
    std::unordered_set<std::string_view> present_files, present_folders;  // names in `now`
    std::vector<const CopyEntry*> to_copy;
    std::vector<const CopyEntry*> to_compare;
    std::vector<std::string> new_folders;
    for (const auto& e : now) {
      if (e.folder) {
        present_folders.insert(e.relative_path);
        if (!folders.count(e.relative_path)) new_folders.push_back(e.relative_path);
        continue;
      }
      present_files.insert(e.relative_path);
      // A file whose state could not be read between its listing and its
      // look is not taken for gone: the next look tells what is there.
      if (!e.stated) {
        changed = true;
        continue;
      }
      auto at = files.find(e.relative_path);
      if (at == files.end()) {
        to_copy.push_back(&e);
        continue;
      }
      const CopiedFile& was = at->second;
      if (!was.unchanged(e.size, e.modified_ns, e.changed_ns)) {
        to_copy.push_back(&e);
      } else if (!times_tell || std::max(e.modified_ns, e.changed_ns) >= at->second.looked_at_ns - kRecentNs) {
        to_compare.push_back(&e);
      }
    }
    // Gone from the storage: its copy goes too (the copy's own, deepest
    // first), a folder after what it held.
    std::vector<std::string> gone_files, gone_folders;
    for (const auto& [rel, was] : files)
      if (!present_files.count(rel)) gone_files.push_back(rel);
    for (const auto& rel : folders)
      if (!present_folders.count(rel)) gone_folders.push_back(rel);
    if (!gone_files.empty()) changed = true;
    VELLOX_TRY(take_out(gone_files));
    std::sort(gone_folders.begin(), gone_folders.end(), std::greater<>());
    for (const auto& rel : gone_folders) {
      auto removed = platform::remove_empty_dir(to, target / rel);
      if (!removed && removed.error().kind() != IoKind::NotFound) return err(RelocateError::from_io(removed.error()));
      folders.erase(rel);
      changed = true;
    }
    for (const auto& rel : new_folders) {
      VELLOX_TRY_MAP(platform::create_dir(to, target / rel), write_failed);
      copy.folders.push_back(rel);
      folders.insert(rel);
      changed = true;
    }
    std::vector<char> differ(to_compare.size(), 0);
    auto compared = for_each_item<RelocateError>(
        to_compare.size(), item_threads(to_compare.size()), [&](std::size_t i) -> Result<void, RelocateError> {
          const std::string& rel = to_compare[i]->relative_path;
          auto same = same_bytes(from, root / rel, to, target / rel);
          // Unreadable now (gone, replaced): copied again, or the next
          // look sees it go.
          differ[i] = !same || !*same;
          return {};
        });
    if (!compared) return err(std::move(compared).error());
    for (std::size_t i = 0; i < to_compare.size(); ++i)
      if (differ[i]) to_copy.push_back(to_compare[i]);
    // The copies written again are taken out first: the copy's own files,
    // as it wrote them (the storage's stay).
    std::vector<std::string> again;
    for (const CopyEntry* e : to_copy)
      if (files.count(e->relative_path)) again.push_back(e->relative_path);
    VELLOX_TRY(take_out(again));
    for (const CopyEntry* e : to_copy) {
      changed = true;
      auto one = platform::copy_file_new(from, root / e->relative_path, to, target / e->relative_path);
      if (!one) {
        if (!gone_from_storage(one.error(), e->relative_path)) return err(write_failed(one.error()));
        continue;
      }
      files.insert_or_assign(e->relative_path, CopiedFile{*e, looked_at, WrittenMark::of(*one)});
    }
    if (!changed) return static_cast<std::uint64_t>(files.size());
    set_folder_times(now);
    VELLOX_TRY_MAP(platform::sync_file_system(to, target), RelocateError::from_io);
  }
  return err(RelocateError::of(RelocateError::Kind::OtherWriter));
}

namespace {

// Where a move goes: the folder the user chose, opened once, or a folder the
// move makes (its last name) in the folder the user chose, opened once.
struct MoveTarget {
  fs::path path;                                       // as the configuration names it once moved
  std::shared_ptr<const platform::RootFolder> folder;  // the target, once it is there
  std::shared_ptr<const platform::RootFolder> parent;  // for a target the move makes: where
};

// A move that ends without its copy in place takes back what it wrote in
// the target, its record last (end_failed_move), unless disarmed once the
// configuration names the target: the copy is the storage then. A switch
// that may have reached the disk (it cannot be told whether the
// configuration names the target) leaves the copy, and the record, for the
// next start.
struct MoveEnd {
  const fs::path& app_data;
  const storage::ConnectedStorage& storage;
  const MoveTarget& target;
  MoveInProgress record;
  TargetCopy copy;
  bool armed = false;
  ~MoveEnd() {
    if (!armed) return;
    if (target.folder)
      (void)end_failed_move(app_data, record, *storage.folder, *target.folder, target.parent.get(), copy);
    else
      remove_move_in_progress(app_data, record.token);
  }
};

AppResult<MoveResult> move_storage_into(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                        MoveTarget target, const MoveEmitter& emit) {
  const auto config = storage::load_config(app_data).config;
  VELLOX_TRY(check_still_connected(config, storage));
  const fs::path root = storage.root;
  // Judged as the folders are held, where they really lie: the target (or
  // the folder the move makes it in) apart from the storage, whatever its
  // path or a folder on the way comes to lead to later.
  VELLOX_TRY_MAP(check_apart(target.folder ? *target.folder : *target.parent, storage), relocate_error_to_app_error);
  VELLOX_TRY(storage::reject_nested_storage(target.path));
  auto location = VELLOX_TRY(resolve_backup_location(config));
  auto empty = [&]() -> AppResult<void> {
    if (!target.folder) return {};
    auto items = VELLOX_TRY_MAP(platform::list_dir(*target.folder, fs::path()), app_error_from_io);
    if (!items.empty()) return err(relocate_error_to_app_error(RelocateError::of(RelocateError::Kind::NotEmpty)));
    return {};
  };
  VELLOX_TRY(empty());

  // Nothing may write into the storage while it is copied: a change made
  // meanwhile would stay behind in the old folder.
  storage::StorageWriteLock closed("저장소를 옮기는 중");
  // Nor may other long work move its files, here or in another copy of the
  // program: a bundle an emptying hands to the system trash meanwhile would
  // be in the copy as well, or missing from it when the copy reaches it.
  // Held from before the automatic backup (which takes no hold of its own)
  // to the record of the old folder; refused within the short wait, or
  // when the storage was moved (by another copy) while it waited, the move
  // has made and written nothing, its record included.
  auto held = VELLOX_TRY(storage::hold_long_work(storage, storage::kLongWorkWait, storage::LongWork::Storage));
  // Found empty with the long work held: whatever the copy makes there is
  // the move's.
  VELLOX_TRY(empty());

  // The move's own record, before anything is written at the target: the
  // folder as it was opened (or the folder it is made in) and its file
  // system. A move killed from here on is found at the next start, and what
  // it made in that folder taken away.
  MoveEnd end{app_data, storage, target, {}, {}};
  MoveInProgress& record = end.record;
  record.token = storage::make_unique_token();
  end.copy.token = record.token;
  record.storage = root;
  record.target = target.path;
  record.made_target = !target.folder;
  const platform::RootFolder& held_folder = target.folder ? *target.folder : *target.parent;
  record.file_system = platform::file_system_of(held_folder.fd());
  (target.folder ? record.folder : record.parent) = held_folder.identity();
  VELLOX_TRY(write_move_in_progress(app_data, record));
  end.armed = true;
  if (!target.folder) {
    const fs::path name = target.path.filename();
    VELLOX_TRY_MAP(platform::create_dir(*target.parent, name), app_error_from_io);
    target.folder = VELLOX_TRY_MAP(platform::RootFolder::open_beneath(*target.parent, name), app_error_from_io);
  }
  // The move's own file is its first write there: the folder is writable.
  VELLOX_TRY_MAP(put_move_token(*target.folder, record.token), app_error_from_io);
  // The folder as that write leaves it (an overlay copies a folder of its
  // lower layer up at its first write), which the record names from now on.
  auto written = VELLOX_TRY_MAP(target.folder->reopened_as_it_is_now(), app_error_from_io);
  if (record.folder != written->identity()) {
    record.folder = written->identity();
    VELLOX_TRY(write_move_in_progress(app_data, record));
  }

  // Nor may another copy of the program save into it: its save would be
  // answered while the copy is left behind, and only the look after the
  // copy would find it.
  auto others_closed = VELLOX_TRY(storage::close_storage_writes_across(app_data, storage::kLongWorkWait));
  auto send = [&](MoveStage stage, std::uint64_t done, std::uint64_t total, const std::optional<std::string>& name) {
    if (emit) emit(MoveProgress{stage, done, total, name});
  };
  send(MoveStage::Backup, 0, 0, std::nullopt);
  std::atomic<bool> never{false};
  auto archive = write_backup_archive(storage.folder, root, location, storage.id, {config.backup.keep_count, {}},
                                      never, nullptr);
  if (!archive) return err(relocate_error_to_app_error({RelocateError::Kind::Backup, archive.error(), {}}));
  std::optional<std::string> backup_name;
  if (archive->path.has_filename()) backup_name = sanitize_utf8(archive->path.filename().native());

  // Everything below the target is written, checked and removed beneath
  // the folder opened: whatever its path or a folder below it comes to lead
  // to during the copy, no storage file lands outside it.
  const platform::RootFolder& to = *target.folder;
  auto files = VELLOX_TRY_MAP(copy_storage_tree(*storage.folder, root, to, to.path(), end.copy, backup_name, emit),
                              relocate_error_to_app_error);
  send(MoveStage::Switch, files, files, backup_name);

  // The records held from the switch to the question about the old folder:
  // another copy's change of them in between would have the move refused
  // once the configuration already names the new folder. Refused here, the
  // switch has not begun and the copy goes as any failed move's.
  auto records = storage::lock_app_data_files(app_data);
  if (!records) return err(app_error_from_io(std::move(records).error()));
  bool switched = false;
  auto updated = storage::update_app_config(app_data, [&](storage::AppConfig& c) {
    // Another storage connected during the copy stays the current one; the
    // moved storage's entry then names its new place where it stood.
    switched = c.current_storage && storage::is_same_storage_path(*c.current_storage, root);
    auto& recent = c.recent_storages;
    const std::string key = storage::make_path_key(root);
    auto at = std::find_if(recent.begin(), recent.end(),
                           [&](const storage::RecentStorage& e) { return storage::make_path_key(e.path) == key; });
    const auto place = switched || at == recent.end() ? 0 : at - recent.begin();
    storage::forget_recent_storage(c, root);
    if (switched) c.current_storage = target.path;
    recent.insert(recent.begin() + place, storage::RecentStorage{target.path, storage.id, to.identity().file_system});
    return true;
  });
  if (!updated) {
    // Refused (another copy holds the records) or failed before the
    // configuration was replaced, the move failed at its switch and takes
    // its copy back as any failed move does. One that failed once the new
    // configuration was in place (its folder not flushed), or that cannot
    // be read now, may name the target: the copy stays for the next start,
    // which finds it named or takes it.
    if (configuration_names(app_data, target.path) != std::optional<bool>(false)) end.armed = false;
    return err(app_error_from_io(updated.error()));
  }
  end.armed = false;
  // The switch is on disk: the target is the storage's folder, or its
  // entry in the recent list. The move's own file goes, then its record.
  (void)take_move_token(to, record.token);
  remove_move_in_progress(app_data, record.token);
  // The folder the copy was written into is the storage from now on, not
  // whatever lies at the path at the next look: as the copy left it.
  if (switched) {
    auto as_left = storage::as_the_app_writes_it(target.folder, target.path, /*written=*/true);
    storage::remember_connected_folder(target.path, storage.id, as_left ? **as_left : to,
                                       storage::ConnectedBy::WorkOnTheStorage);
  }
  if (auto recorded = write_pending_move(app_data, {root.native(), target.path.native(), storage.id}); !recorded)
    return err(std::move(recorded).error());
  return MoveResult{sanitize_utf8(target.path.native()), storage.id, sanitize_utf8(root.native()), files};
}

}  // namespace

AppResult<MoveResult> relocate_storage(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                       const fs::path& target, const MoveEmitter& emit) {
  // Opened once: the move judges, records and writes only beneath it.
  auto opened = VELLOX_TRY_MAP(open_target_folder(platform::outside, target), app_error_from_io);
  return move_storage_into(app_data, storage, {target, std::move(opened), nullptr}, emit);
}

AppResult<MoveResult> relocate_storage_into_folder(const fs::path& app_data, const storage::ConnectedStorage& storage,
                                                   const fs::path& folder, const MoveEmitter& emit) {
  // The folder the user chose, opened once, lies apart from the storage as
  // the folder the move goes into does; the move's folder is looked for in
  // it, and made in it, beneath it.
  auto chosen = VELLOX_TRY_MAP(open_target_folder(platform::outside, folder.parent_path()), app_error_from_io);
  VELLOX_TRY_MAP(check_apart(*chosen, storage), relocate_error_to_app_error);
  // One there already (a link the user made included) is taken as it is
  // opened, and judged as it is held.
  auto there = open_target_folder(platform::outside, folder);
  if (there) return move_storage_into(app_data, storage, {folder, std::move(*there), nullptr}, emit);
  if (!there.error().is_not_found()) return err(app_error_from_io(std::move(there).error()));
  return move_storage_into(app_data, storage, {folder, nullptr, std::move(chosen)}, emit);
}

}  // namespace vellox::backup
