#include "storage/restore_recovery.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "memo/naming.h"
#include "platform/digest.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "storage/restore_record.h"
#include "storage/scan.h"
#include "storage/storage_path.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

using platform::RootFolder;
using platform::Under;
using Held = std::shared_ptr<const RootFolder>;

IoResult<void> ok_if_missing(IoResult<void> r) {
  if (!r && !r.error().is_not_found()) return r;
  return {};
}

// Both folders of a batch of moves, synced once: the moves are on disk
// before anything that relies on them is written.
IoResult<void> sync_both(Under a, Under b) {
  VELLOX_TRY(platform::fsync_dir(a, fs::path()));
  return platform::fsync_dir(b, fs::path());
}

// Whether the entry at path (itself, a link not followed) is the held folder.
bool leads_to(Under under, const fs::path& path, const RootFolder& held) {
  auto st = platform::stat_path(under, path, /*follow_links=*/false);
  return st && st->type == platform::EntryType::Directory && st->device == held.device() &&
         st->inode == held.inode();
}

// The error of an exchange whose old folder is no longer under its name.
IoError old_folder_replaced() {
  return IoError::from_kind(IoKind::Other, "복원 전 내용을 담은 폴더가 다른 항목으로 바뀌었습니다");
}

// The phase file as a recovery finds it in the old folder.
struct PhaseFile {
  // None when it is longer than any record the app writes, or cannot be
  // read to its end: it cannot tell which entries came from the archive.
  std::optional<std::string> text;
  dev_t device = 0;  // the device it shows
};

// None where no regular file lies at its name (a link or anything else
// there is no record, and goes with the old folder). Read only up to
// kMostPhaseRecordBytes: a file of another program's, or one that grows
// while it is read, answers at once however large it is.
std::optional<PhaseFile> read_phase_file(const RootFolder& old) {
  auto file = platform::InputFile::open(old, std::string(kRestorePhaseFileName));
  if (!file) return std::nullopt;
  PhaseFile out;
  out.device = old.device();
  auto id = file->identity();
  if (!id) return out;
  out.device = id->device;
  if (id->size > kMostPhaseRecordBytes) return out;
  std::string text(static_cast<std::size_t>(id->size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() > kMostPhaseRecordBytes) return out;
      text.resize(std::min(text.size() * 2, kMostPhaseRecordBytes + 1));
    }
    auto got = file->read(text.data() + filled, text.size() - filled);
    if (!got) return out;
    if (*got == 0) break;
    filled += *got;
  }
  text.resize(filled);
  out.text = std::move(text);
  return out;
}

// Every entry of the staged tree (the reserved names at its top aside), a
// folder before what it holds, each file with its state as it lies there
// now and the CRC-32 the archive gives it.
IoResult<std::vector<BroughtEntry>> list_staged_tree(const RootFolder& staging, const ArchiveChecksums& checksums) {
  std::vector<BroughtEntry> out;
  std::vector<std::string> folders;  // still to be listed
  const auto add = [&](std::string rel) -> IoResult<void> {
    auto st = VELLOX_TRY(platform::stat_path(staging, rel, /*follow_links=*/false));
    BroughtEntry e;
    e.folder = st.type == platform::EntryType::Directory;
    e.inode = st.inode;
    if (e.folder) {
      folders.push_back(rel);
    } else {
      e.size = st.size;
      e.modified_ns = st.modified_ns;
      e.changed_ns = st.changed_ns;
      if (auto found = checksums.find(rel); found != checksums.end()) e.crc32 = found->second;
    }
    e.path = std::move(rel);
    out.push_back(std::move(e));
    return {};
  };
  for (auto& name : VELLOX_TRY(list_entries_except_restore_temps(staging, fs::path()))) VELLOX_TRY(add(std::move(name)));
  while (!folders.empty()) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    for (const auto& entry : VELLOX_TRY(platform::list_dir(staging, folder))) VELLOX_TRY(add(folder + "/" + entry.name));
  }
  return out;
}

// The free name "name (n)" of an entry, a memo's "name (n).md". A name the
// naming rules cannot shorten into one (nothing but dots and spaces) takes
// the number as it is.
std::string numbered_name(const std::string& name, bool folder, std::uint32_t n) {
  const bool memo = !folder && is_memo_file_name(name);
  const std::string_view stem = memo ? std::string_view(name).substr(0, name.size() - 3) : std::string_view(name);
  const std::string_view extension = memo ? std::string_view(name).substr(name.size() - 3) : std::string_view();
  constexpr std::size_t kNameUnits = 255;
  auto candidate = memo::make_candidate_name(stem, n, kNameUnits);
  return (candidate ? *candidate : std::string(stem) + " (" + std::to_string(n) + ")") + std::string(extension);
}

}  // namespace

IoResult<void> move_to_free_name(const RootFolder& from, const std::string& name, bool folder, Under to,
                                 const fs::path& place) {
  // So many numbers taken: the move fails as for a taken name.
  constexpr std::uint32_t kLastNumber = 1000;
  for (std::uint32_t n = 2;; ++n) {
    auto moved = platform::move_between(from, name, to, place / numbered_name(name, folder, n));
    if (moved || moved.error().kind() != IoKind::AlreadyExists || n == kLastNumber) return moved;
  }
}

namespace {

// An entry in the way of an old entry (another program's, or a brought
// file changed since it came), looked at as `seen`: the entry `name` of
// the open folder `from`, which the user knows as `shown`, goes to the
// system trash, only as the entry looked at: held from the look on, so
// that its number still tells it where the file system makes numbers up
// and the kernel drops its cache meanwhile. Where that file system has no
// trash to take it (one in memory, a drive whose top the user cannot
// write, a home trash within the storage), it moves instead to a free name
// in the storage, in the folder `place` beneath `to` (beside the entry it
// is in the way of): nothing is deleted, and the roll-back goes on rather
// than stopping at every opening. Answers any other refusal of the trash.
IoResult<std::optional<platform::TrashError>> put_out_of_the_way(Under storage, const RootFolder& from,
                                                                 const std::string& name, const fs::path& shown,
                                                                 const platform::HeldEntry& seen, Under to,
                                                                 const fs::path& place) {
  auto sent = platform::send_to_trash_at(storage, from.fd(), name, shown, {seen.stat.device, seen.stat.inode});
  using Refusal = std::optional<platform::TrashError>;
  if (sent) return Refusal();
  if (sent.error().kind != platform::TrashError::Kind::NoTrash) return Refusal(std::move(sent).error());
  VELLOX_TRY(move_to_free_name(from, name, seen.stat.type == platform::EntryType::Directory, to, place));
  return Refusal();
}

// The old folder's entries (the reserved names aside) back into the root.
// Nothing is put over a folder: one in the way stops the moves, and both
// stay for the next run. A file or link in the way is another program's
// (the exchange had moved every old entry out): it goes out of the way
// (put_out_of_the_way), never deleted, and when the trash refuses it for
// another reason that stops the moves too.
IoResult<void> bring_back_old_entries(Under under, const fs::path& root, const RootFolder& old) {
  auto names = VELLOX_TRY(list_entries_except_restore_temps(old, fs::path()));
  for (const auto& name : names) {
    const fs::path target = root / name;
    auto moved = platform::move_between(old, name, under, target);
    if (!moved && moved.error().kind() == IoKind::AlreadyExists && under.root() != nullptr) {
      // Handed over only as the entry looked at: a folder put there
      // meanwhile stays, and stops the moves as above.
      auto seen = platform::hold_entry(under, target);
      if (seen && seen->stat.type != platform::EntryType::Directory) {
        auto refused = VELLOX_TRY(put_out_of_the_way(under, *under.root(), name, target, *seen, under, root));
        if (!refused) moved = platform::move_between(old, name, under, target);
      }
    }
    if (!moved) return moved;
  }
  if (names.empty()) return {};
  return sync_both(under, old);
}

// The brought entries by path.
using BroughtIndex = std::map<std::string, const BroughtEntry*, std::less<>>;

BroughtIndex index_brought(const std::vector<BroughtEntry>& brought) {
  BroughtIndex out;
  for (const auto& e : brought) out.emplace(e.path, &e);
  return out;
}

// What the entries a restore made show of themselves, on the file system
// that holds the storage. A file is compared with the device the restore's
// files show, read from the phase file (a file the restore wrote beside
// them), and a folder with the device its folders show (the old folder's),
// never one with the other's: on an overlay whose layers lie on two file
// systems (a read-only root with a layer in memory above it: a live
// system, overlayroot) a file shows the device of the layer it lies in, a
// folder the overlay's device.
//
// The record names each entry by its inode number too, and that tells only
// where the file system keeps the number while the entry lies there. FAT,
// exFAT and FUSE make their numbers up whenever the kernel loads an entry,
// and an overlay makes up its folders' (platform::FolderIdentity): once the
// kernel drops an entry from its cache (memory pressure, a crash before the
// next opening) the same entry shows another number, and a number the
// record names may by then be another entry's. There the roll-back trusts
// what lasts: an entry is the one the record names by its place, its type
// and its device, a file by its size and its bytes against the archive's
// CRC-32 too. A file another program rewrote there with those very bytes
// is taken as it came, as it is anywhere: the archive holds them.
struct OwnEntries {
  dev_t files = 0;
  dev_t folders = 0;
  bool inodes_kept = true;
};

OwnEntries own_entries(const RootFolder& old, dev_t file_device) {
  return {file_device, old.device(), old.identity().numbers_kept};
}

// Whether the entry looked at is the brought folder: the same folder, as
// far as its file system keeps it (OwnEntries).
bool folder_came_as_it_is(const platform::FileStat& st, const BroughtEntry& e, const OwnEntries& own) {
  return e.folder && st.type == platform::EntryType::Directory && st.device == own.folders &&
         (!own.inodes_kept || st.inode == e.inode);
}

// The same for a folder held open.
bool folder_came_as_it_is(const RootFolder& folder, const BroughtEntry& e, const OwnEntries& own) {
  platform::FileStat st;
  st.type = platform::EntryType::Directory;
  st.device = folder.device();
  st.inode = folder.inode();
  return folder_came_as_it_is(st, e, own);
}

// Whether the entry looked at may still be the brought file `e` as it
// came: the same file (as far as its file system keeps it: OwnEntries), a
// regular one, of the archive's size, and one whose bytes can be judged
// (the archive's CRC-32 known). It only ever answers "certainly changed"
// without reading; whether it came as it is, the bytes decide
// (holds_archive_bytes). A record of version 2 keeps no CRC-32: its files
// cannot be judged and are kept.
bool may_have_come_as_it_is(const platform::FileStat& st, const BroughtEntry& e, const OwnEntries& own) {
  return !e.folder && e.crc32 && st.device == own.files && (!own.inodes_kept || st.inode == e.inode) &&
         st.type == platform::EntryType::File && st.size == e.size;
}

// The one rule of "unchanged since it came", which no program can fake by
// setting a file's times: whether the file at `path` beneath under, once
// open, is the brought file `e` (the same file as far as its file system
// keeps it, a regular one, of its size) and its bytes have the archive's
// CRC-32. Read to its end; a file that cannot be read, or whose CRC-32 is
// not known, does not. Times play no part: a tool that keeps them can put
// the last-write time back, and where the file system keeps no change time
// of its own (FAT, exFAT) it follows the last-write time.
bool holds_archive_bytes(Under under, const fs::path& path, const BroughtEntry& e, const OwnEntries& own) {
  if (e.folder || !e.crc32) return false;
  auto file = platform::InputFile::open(under, path);
  if (!file) return false;
  auto id = file->identity();
  if (!id || id->device != own.files || (own.inodes_kept && id->inode != e.inode) || id->size != e.size)
    return false;
  constexpr std::size_t kChunk = 1 << 16;
  auto buffer = std::make_unique<char[]>(kChunk);
  std::uint32_t crc = 0;
  std::uint64_t total = 0;
  for (;;) {
    auto got = file->read(buffer.get(), kChunk);
    if (!got) return false;
    if (*got == 0) break;
    crc = platform::crc32(std::string_view(buffer.get(), *got), crc);
    total += *got;
  }
  return total == e.size && crc == *e.crc32;
}

// An entry of another program's that lies in the bin (the entry `name` of
// the open folder `from`, seen as `seen`, which the user knows as `shown`)
// goes back into the storage, never deleted with the bin: under its name
// into the folder `place` beneath `to`; that name taken, to the system
// trash (put_out_of_the_way, which where no trash takes it moves it to a
// free name there); refused by the trash for another reason, to a free
// name there all the same.
IoResult<void> put_back_into_storage(Under storage, const RootFolder& from, const std::string& name,
                                     const fs::path& shown, const platform::HeldEntry& seen, Under to,
                                     const fs::path& place) {
  auto back = platform::move_between(from, name, to, place / name);
  if (back || back.error().kind() != IoKind::AlreadyExists) return back;
  if (VELLOX_TRY(put_out_of_the_way(storage, from, name, shown, seen, to, place)))
    VELLOX_TRY(move_to_free_name(from, name, seen.stat.type == platform::EntryType::Directory, to, place));
  return {};
}

// The storage-relative paths of the files judged in the bin and left there
// as the archive's.
using JudgedPaths = std::set<std::string, std::less<>>;

// A take-back: what the root holds of the brought files as they came goes
// into the held folder `bin` (the staging folder, deleted afterwards) under
// its storage-relative path; the brought folders that end up empty go.
// Another program's entries, and brought files changed since they came,
// stay where they are (or go back there), and so do the folders that hold
// them.
class TakeBack {
 public:
  // Each file it leaves in the bin joins `judged`.
  TakeBack(const BroughtIndex& brought, const OwnEntries& own, const RootFolder& bin, const fs::path& root,
           Under storage, JudgedPaths& judged)
      : brought_(brought), own_(own), bin_(bin), root_(root), storage_(storage), judged_(judged) {}

  // Takes back what the folder `dir` (beneath under) holds, storage-relative
  // `prefix` ("" for the root, whose reserved names stay). Answers whether
  // it holds nothing any more.
  IoResult<bool> in_folder(Under under, const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (prefix.empty()) {
      names = VELLOX_TRY(list_entries_except_restore_temps(under, dir));
    } else {
      for (auto& entry : VELLOX_TRY(platform::list_dir(under, dir))) names.push_back(std::move(entry.name));
    }
    bool emptied = true;
    for (const auto& name : names) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      auto found = brought_.find(rel);
      bool gone = false;
      if (found != brought_.end()) gone = VELLOX_TRY(take(under, dir / name, rel, *found->second));
      emptied = emptied && gone;
    }
    return emptied;
  }

 private:
  // One entry of a folder, brought as `entry`: answers whether it went.
  IoResult<bool> take(Under under, const fs::path& path, const std::string& rel, const BroughtEntry& entry) {
    auto st = platform::stat_path(under, path, /*follow_links=*/false);
    if (!st) {
      if (st.error().is_not_found()) return true;
      return err(std::move(st).error());
    }
    if (!entry.folder) {
      if (!may_have_come_as_it_is(*st, entry, own_)) return false;
      return take_file(under, path, rel, entry);
    }
    if (!folder_came_as_it_is(*st, entry, own_)) return false;
    // Judged again as it is held: whatever lies at its name by now.
    Held folder = VELLOX_TRY(RootFolder::open_beneath(under, path));
    if (!folder_came_as_it_is(*folder, entry, own_)) return false;
    // The folder's place in the bin, once, for the files taken from it (a
    // run stopped before finds it made).
    VELLOX_TRY(platform::create_dirs(bin_, rel));
    if (!VELLOX_TRY(in_folder(*folder, fs::path(), rel))) return false;
    // Emptied: only an empty folder is removed, so anything written into it
    // since the look keeps it.
    auto removed = platform::remove_empty_dir(under, path);
    if (!removed && (removed.error().kind() == IoKind::DirectoryNotEmpty ||
                     removed.error().kind() == IoKind::AlreadyExists))
      return false;
    VELLOX_TRY(ok_if_missing(std::move(removed)));
    return true;
  }

  // Moves the file into the bin, and judges it there, where no program
  // finds it by its name any more (an edit made between the look and the
  // move came with it): it stays only when it holds the archive's bytes
  // (holds_archive_bytes). Another program may have put its own at
  // the name since the look, or written into it, and that goes back
  // (put_back_into_storage): never left in the bin, which is deleted.
  IoResult<bool> take_file(Under under, const fs::path& path, const std::string& rel, const BroughtEntry& entry) {
    auto moved = platform::move_between(under, path, bin_, rel);
    if (!moved) {
      // Gone meanwhile, or a name the bin holds already: it stays as it is.
      if (moved.error().is_not_found()) return true;
      if (moved.error().kind() == IoKind::AlreadyExists) return false;
      return err(std::move(moved).error());
    }
    if (holds_archive_bytes(bin_, rel, entry, own_)) {
      judged_.insert(rel);
      return true;
    }
    auto there = VELLOX_TRY(platform::hold_entry(bin_, rel));
    const std::string parent(storage::path_parent(rel));
    Held holder;
    if (!parent.empty()) holder = VELLOX_TRY(RootFolder::open_beneath(bin_, parent));
    const std::string name = parent.empty() ? rel : rel.substr(parent.size() + 1);
    // Handed over only as the entry looked at in the bin: one exchanged in
    // there meanwhile stays.
    VELLOX_TRY(put_back_into_storage(storage_, holder ? *holder : bin_, name, root_ / rel, there, under,
                                     path.parent_path()));
    return false;
  }

  const BroughtIndex& brought_;
  const OwnEntries& own_;
  const RootFolder& bin_;
  const fs::path& root_;
  Under storage_;
  JudgedPaths& judged_;
};

// What is left in a brought folder (`from`, shown as `shown`) moves into the
// old content's folder of the same name (`into`): each
// entry under its own name where that is free, a folder into a folder of the
// same name; an entry whose name the old content holds otherwise goes out
// of the way (put_out_of_the_way: where no trash takes it, to a free name in
// the old folder, which comes back with it), and when the trash refuses it
// for another reason, that stops the roll-back (both stay for the next run).
IoResult<void> merge_into_old_folder(Under storage, const RootFolder& from, const RootFolder& into,
                                     const fs::path& shown) {
  auto entries = VELLOX_TRY(platform::list_dir(from, fs::path()));
  for (const auto& entry : entries) {
    auto moved = platform::move_between(from, entry.name, into, entry.name);
    if (moved) continue;
    if (moved.error().kind() != IoKind::AlreadyExists) return moved;
    auto mine = VELLOX_TRY(platform::hold_entry(from, entry.name));
    auto theirs = platform::stat_path(into, entry.name, /*follow_links=*/false);
    if (mine.stat.type == platform::EntryType::Directory && theirs &&
        theirs->type == platform::EntryType::Directory) {
      Held a = VELLOX_TRY(RootFolder::open_beneath(from, entry.name));
      Held b = VELLOX_TRY(RootFolder::open_beneath(into, entry.name));
      VELLOX_TRY(merge_into_old_folder(storage, *a, *b, shown / entry.name));
      VELLOX_TRY(ok_if_missing(platform::remove_empty_dir(from, entry.name)));
      continue;
    }
    if (auto refused = VELLOX_TRY(put_out_of_the_way(storage, from, entry.name, shown / entry.name, mine, into, {})))
      return err(IoError::from_kind(IoKind::AlreadyExists,
                                    "복원 전 항목의 자리에 남은 항목을 시스템 휴지통으로 보내지 못했습니다: " +
                                        refused->message));
  }
  return {};
}

// A brought folder that still holds something after the take-back, under a
// name the old content needs, makes way before the old entries come back:
// what it holds joins the old folder of that name (and comes back with
// it), or, the old entry being a file, the brought folder goes out of the
// way whole (put_out_of_the_way). An entry of the root that is no brought
// folder is left to bring_back_old_entries.
IoResult<void> make_way_for_old_entries(Under under, const fs::path& root, const RootFolder& old,
                                        const BroughtIndex& brought, const OwnEntries& own) {
  for (const auto& name : VELLOX_TRY(list_entries_except_restore_temps(old, fs::path()))) {
    auto found = brought.find(name);
    if (found == brought.end() || !found->second->folder) continue;
    auto seen = platform::hold_entry(under, root / name);
    if (!seen) {
      if (seen.error().is_not_found()) continue;
      return err(std::move(seen).error());
    }
    if (!folder_came_as_it_is(seen->stat, *found->second, own)) continue;
    Held left = VELLOX_TRY(RootFolder::open_beneath(under, root / name));
    if (!folder_came_as_it_is(*left, *found->second, own)) continue;
    auto counterpart = VELLOX_TRY(platform::stat_path(old, name, /*follow_links=*/false));
    if (counterpart.type == platform::EntryType::Directory) {
      Held into = VELLOX_TRY(RootFolder::open_beneath(old, name));
      VELLOX_TRY(merge_into_old_folder(under, *left, *into, root / name));
      VELLOX_TRY(ok_if_missing(platform::remove_empty_dir(under, root / name)));
    } else if (under.root() == nullptr ||
               VELLOX_TRY(put_out_of_the_way(under, *under.root(), name, root / name, *seen, under, root))) {
      return err(IoError::from_kind(IoKind::AlreadyExists,
                                    "복원 전 항목의 자리에 남은 항목을 시스템 휴지통으로 보내지 못했습니다"));
    }
  }
  return {};
}

// Whatever the bin holds that did not come from the archive as it is goes
// back into the storage (put_back_into_storage, beside its path, or at the
// top where its folder went), never deleted with the bin: an entry of
// another program's that a take-back could not put back before it stopped,
// or a file that a run stopped between its move into the bin and its
// judgement there left unjudged (an edit made before the move lies in the
// bin with it). A file stays in the bin when the record names its path as a
// file of its inode (a rename keeps the inode, and no other file has it
// while that one lies in the bin) and it holds the archive's bytes
// (holds_archive_bytes); it then joins `judged`. Not read again: the files
// in `judged`, and what lies in a folder that is the brought folder itself
// (`staged`): that never left the staging folder, as the exchange moves
// only whole entries of the top. A file whose CRC-32 is not known (a record
// of version 2) is one no take-back moves into the bin: it lies there as
// the staging folder held it, and stays by its path and inode. Where the
// file system keeps no inode numbers (OwnEntries) none of that can be told:
// every file the record names is read, and one whose bytes cannot be
// judged goes back into the storage. The folder `folder` of the bin lies
// at storage-relative `prefix`.
IoResult<void> return_what_the_archive_did_not_bring(Under under, const fs::path& root, const RootFolder& folder,
                                                     const std::string& prefix, const BroughtIndex& brought,
                                                     JudgedPaths& judged, bool staged, const OwnEntries& own) {
  for (const auto& entry : VELLOX_TRY(platform::list_dir(folder, fs::path()))) {
    const std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    auto seen = platform::hold_entry(folder, entry.name);
    if (!seen) {
      if (seen.error().is_not_found()) continue;
      return err(std::move(seen).error());
    }
    const platform::FileStat& st = seen->stat;
    auto found = brought.find(rel);
    const BroughtEntry* e = found == brought.end() ? nullptr : found->second;
    if (st.type == platform::EntryType::Directory && e && e->folder) {
      Held inner = VELLOX_TRY(RootFolder::open_beneath(folder, entry.name));
      const bool never_left = staged || (own.inodes_kept && folder_came_as_it_is(*inner, *e, own));
      VELLOX_TRY(return_what_the_archive_did_not_bring(under, root, *inner, rel, brought, judged, never_left, own));
      continue;
    }
    if (st.type == platform::EntryType::File && e && !e->folder && st.device == own.files &&
        (!own.inodes_kept || st.inode == e->inode)) {
      if (own.inodes_kept && (staged || !e->crc32 || judged.contains(rel))) continue;
      if (holds_archive_bytes(folder, entry.name, *e, own)) {
        judged.insert(rel);
        continue;
      }
    }
    fs::path place = (root / rel).parent_path();
    if (auto there = platform::stat_path(under, place, /*follow_links=*/false);
        !there || there->type != platform::EntryType::Directory)
      place = root;
    VELLOX_TRY(put_back_into_storage(under, folder, entry.name, root / rel, *seen, under, place));
  }
  return {};
}

// What the root holds of the brought entries as they came goes into the
// held folder `bin` (which is then deleted: what did not come from the
// archive leaves it first); whatever else the root holds stays, and a
// brought folder left holding it makes way for the old entry of its name.
// Run before the phase file goes: a run stopped anywhere in here is run
// again from the record.
IoResult<void> take_back_brought(Under under, const fs::path& root, const std::vector<BroughtEntry>& brought,
                                 const OwnEntries& own, const RootFolder& bin, const RootFolder& old) {
  const BroughtIndex index = index_brought(brought);
  JudgedPaths judged;
  // What a run stopped part way left in the bin goes back first, while the
  // brought folders it came from still lie in the storage: a file put back
  // at its path is then judged again like any other.
  VELLOX_TRY(return_what_the_archive_did_not_bring(under, root, bin, "", index, judged, /*staged=*/false, own));
  TakeBack take_back(index, own, bin, root, under, judged);
  VELLOX_TRY(take_back.in_folder(under, root, ""));
  // And what the bin was given meanwhile in place of a file judged.
  VELLOX_TRY(return_what_the_archive_did_not_bring(under, root, bin, "", index, judged, /*staged=*/false, own));
  VELLOX_TRY(make_way_for_old_entries(under, root, old, index, own));
  // The moves are on disk before anything that relies on them (the phase
  // file's removal above all): once for the whole file system, as they
  // were made in folders all over the tree.
  return platform::sync_file_system(bin, fs::path());
}

// Every entry of the root (the reserved names aside) into the held folder
// `into`.
IoResult<void> take_everything(Under under, const fs::path& root, const RootFolder& into) {
  auto names = VELLOX_TRY(list_entries_except_restore_temps(under, root));
  for (const auto& name : names) VELLOX_TRY(platform::move_between(under, root / name, into, name));
  if (names.empty()) return {};
  return sync_both(under, into);
}

// Undoes an exchange of this run that stopped part way, through the folders
// it holds: the entries it brought into the root that are still there go
// back into the staging folder, the phase file goes, and the old content
// comes back from the old folder. Whatever else the root holds stays.
// own: what the restore's entries show, once the phase file was written;
// none before.
IoResult<void> roll_back_exchange(Under under, const fs::path& root, const RootFolder& old, const RootFolder& staging,
                                  const std::vector<BroughtEntry>& brought, const std::optional<OwnEntries>& own) {
  if (own) {
    VELLOX_TRY(take_back_brought(under, root, brought, *own, staging, old));
    VELLOX_TRY(ok_if_missing(platform::remove_file(old, std::string(kRestorePhaseFileName))));
    VELLOX_TRY(platform::fsync_dir(old, fs::path()));
  }
  VELLOX_TRY(bring_back_old_entries(under, root, old));
  return delete_held_restore_folder(under, root / std::string(kRestoreOldName), old);
}

// What stays of the content a restore replaced, said where no one else
// would hear of it.
void report_replaced_content_left(const fs::path& done, const std::string& why) {
  std::fprintf(stderr, "[복원] 복원 전 내용을 시스템 휴지통으로 보내지 못해 그대로 둡니다: %s (%s)\n",
               debug_quote(sanitize_utf8(done.native())).c_str(), why.c_str());
}

// The done folder, as the folder `held`, to the system trash, handed over
// from the root's descriptor only while the name still leads to it.
// Answers the refusal, if any.
std::optional<platform::TrashError> hand_done_folder_to_trash(Under under, const fs::path& root,
                                                              const RootFolder& held) {
  if (under.root() == nullptr) return platform::TrashError{platform::TrashError::Kind::Failed, 0, "no storage folder"};
  const std::string name(kRestoreDoneName);
  auto sent = platform::send_to_trash_at(under, under.root()->fd(), name, root / name, {held.device(), held.inode()});
  if (!sent) return std::move(sent).error();
  return std::nullopt;
}

// The first of "1", "2", ... that `make` (a folder made there, an entry
// moved there) finds free: a done folder left by an earlier restore holds
// names of its own.
IoResult<std::string> at_free_number(const std::function<IoResult<void>(const std::string&)>& make) {
  for (unsigned n = 1;; ++n) {
    std::string name = std::to_string(n);
    auto made = make(name);
    if (made) return name;
    if (made.error().kind() != IoKind::AlreadyExists) return err(std::move(made).error());
  }
}

// The file `name` of `folder` (at storage-relative `rel` in the replaced
// content), deleted when `kept` finds it held elsewhere byte for byte. It
// moves into the held folder `check` first, and is compared and deleted
// there: a file another program puts at its name meanwhile is never the
// one deleted. One that is not held goes back under its name or, that
// taken meanwhile, beside it under a free name. Answers whether it went.
IoResult<bool> delete_if_kept(const RootFolder& folder, const std::string& name, const std::string& rel,
                              const KeptElsewhere& kept, const RootFolder& check) {
  auto moved = platform::move_between(folder, name, check, name);
  if (!moved) {
    if (moved.error().is_not_found()) return true;
    if (moved.error().kind() == IoKind::AlreadyExists) return false;
    return err(std::move(moved).error());
  }
  if (kept(check, name, rel)) {
    VELLOX_TRY(ok_if_missing(platform::remove_file(check, name)));
    return true;
  }
  auto back = platform::move_between(check, name, folder, name);
  if (!back && back.error().kind() == IoKind::AlreadyExists)
    back = move_to_free_name(check, name, /*folder=*/false, folder, fs::path());
  VELLOX_TRY(std::move(back));
  return false;
}

// Deletes from the replaced content (the folder `folder`, at
// storage-relative `prefix`) every file that `kept` finds held elsewhere
// byte for byte (delete_if_kept, through `check`, which is left out), the
// folders that this empties, and the phase file at its top. Answers
// whether the folder is empty now, `check` aside.
IoResult<bool> delete_what_is_kept(const RootFolder& folder, const std::string& prefix, const KeptElsewhere& kept,
                                   const RootFolder& check) {
  bool emptied = true;
  for (const auto& entry : VELLOX_TRY(platform::list_dir(folder, fs::path()))) {
    const std::string rel = prefix.empty() ? entry.name : prefix + "/" + entry.name;
    platform::EntryType type = entry.type;
    if (type == platform::EntryType::Other)
      if (auto st = platform::stat_path(folder, entry.name, /*follow_links=*/false)) type = st->type;
    bool gone = false;
    if (type == platform::EntryType::Directory) {
      Held inner = VELLOX_TRY(RootFolder::open_beneath(folder, entry.name));
      if (inner->device() == check.device() && inner->inode() == check.inode()) continue;
      gone = VELLOX_TRY(delete_what_is_kept(*inner, rel, kept, check)) && platform::remove_empty_dir(folder, entry.name);
    } else if (type == platform::EntryType::File && prefix.empty() && entry.name == kRestorePhaseFileName) {
      VELLOX_TRY(ok_if_missing(platform::remove_file(folder, entry.name)));
      gone = true;
    } else if (type == platform::EntryType::File) {
      gone = VELLOX_TRY(delete_if_kept(folder, entry.name, rel, kept, check));
    }
    emptied = emptied && gone;
  }
  return emptied;
}

// The same for the whole replaced content, the folder `replaced`: the
// files are compared and deleted inside a folder of the restore's own made
// in it and held, which goes once it is empty again. Answers whether
// `replaced` is empty now.
IoResult<bool> delete_what_is_kept(const RootFolder& replaced, const KeptElsewhere& kept) {
  const auto check_name = [](const std::string& n) { return ".vellox-restore-check-" + n + ".tmp"; };
  const std::string n =
      VELLOX_TRY(at_free_number([&](const std::string& n) { return platform::create_dir(replaced, check_name(n)); }));
  Held check = VELLOX_TRY(RootFolder::open_beneath(replaced, check_name(n)));
  // Made here and empty: anything in it by now is another program's, and
  // nothing is compared there.
  if (!VELLOX_TRY(platform::list_dir(*check, fs::path())).empty()) return false;
  const bool emptied = VELLOX_TRY(delete_what_is_kept(replaced, "", kept, *check));
  const bool check_gone = leads_to(replaced, check_name(n), *check) && platform::remove_empty_dir(replaced, check_name(n));
  return emptied && check_gone;
}
}  // namespace

IoResult<std::vector<std::string>> list_entries_except_restore_temps(platform::Under under, const fs::path& folder) {
  auto entries = VELLOX_TRY(platform::list_dir(under, folder));
  std::vector<std::string> names;
  names.reserve(entries.size());
  // The system trash of a volume whose top is the storage stays where it
  // is: it is no part of the storage and cannot go to the trash it is.
  for (auto& entry : entries)
    if (!is_restore_temp_name(entry.name) && !is_volume_trash_name(entry.name)) names.push_back(std::move(entry.name));
  return names;
}

IoResult<void> delete_restore_folder(platform::Under under, const fs::path& folder) {
  auto st = platform::stat_path(under, folder, /*follow_links=*/false);
  if (!st) {
    if (st.error().is_not_found()) return {};
    return err(std::move(st).error());
  }
  if (st->type != platform::EntryType::Directory) return ok_if_missing(platform::remove_file(under, folder));

  // Depth first with an explicit stack: a folder is removed once everything
  // in it is gone. Links are removed, never followed.
  struct Pending {
    fs::path path;
    bool listed = false;
  };
  std::vector<Pending> stack;
  stack.push_back({folder});
  while (!stack.empty()) {
    const size_t top = stack.size() - 1;
    if (stack[top].listed) {
      auto removed = ok_if_missing(platform::remove_empty_dir(under, stack[top].path));
      if (!removed) return removed;
      stack.pop_back();
      continue;
    }
    stack[top].listed = true;
    const fs::path current = stack[top].path;
    auto entries = platform::list_dir(under, current);
    if (!entries) {
      if (entries.error().is_not_found()) {
        stack.pop_back();
        continue;
      }
      return err(std::move(entries).error());
    }
    for (const auto& entry : *entries) {
      const fs::path child = current / entry.name;
      if (entry.type == platform::EntryType::Directory) {
        stack.push_back({child});
      } else {
        auto removed = ok_if_missing(platform::remove_file(under, child));
        if (!removed) return removed;
      }
    }
  }
  return {};
}

IoResult<void> delete_held_restore_folder(platform::Under under, const fs::path& path, const platform::RootFolder& held) {
  auto entries = VELLOX_TRY(platform::list_dir(held, fs::path()));
  for (const auto& entry : entries) VELLOX_TRY(delete_restore_folder(held, entry.name));
  if (!leads_to(under, path, held)) return {};
  return ok_if_missing(platform::remove_empty_dir(under, path));
}

void discard_replaced_content(platform::Under under, const fs::path& root, const RootFolder* held) {
  const fs::path done = root / std::string(kRestoreDoneName);
  Held found;
  if (held == nullptr) {
    auto opened = RootFolder::open_beneath(under, done);
    if (!opened) {
      if (!opened.error().is_not_found()) report_replaced_content_left(done, opened.error().display());
      return;
    }
    found = std::move(*opened);
    held = found.get();
  }
  if (auto refused = hand_done_folder_to_trash(under, root, *held))
    report_replaced_content_left(done, refused->message);
}

namespace {

// swap_in_restored_tree but for the staging folder: `left_to_recovery` is
// set when a roll-back stopped part way.
IoResult<void> exchange_content(Under under, const fs::path& root, const RootFolder& staging,
                                const KeptElsewhere& kept, const ArchiveChecksums& checksums,
                                bool& left_to_recovery) {
  const fs::path old = root / std::string(kRestoreOldName);
  const fs::path done = root / std::string(kRestoreDoneName);
  // The old folder is made here and held from then on. A folder that holds
  // anything already is not the one made here (another program put its own
  // in its place): nothing goes into it.
  VELLOX_TRY(platform::create_dir(under, old));
  Held held = VELLOX_TRY(RootFolder::open_beneath(under, old));
  const RootFolder& old_folder = *held;
  if (!VELLOX_TRY(platform::list_dir(old_folder, fs::path())).empty()) return err(old_folder_replaced());

  PhaseRecord record;
  // What the restore's own entries show, once the phase file is written.
  std::optional<OwnEntries> own;
  // A done folder that an earlier restore left (what no system trash took
  // of the content it replaced), which the old folder goes into, and the
  // old folder's name there.
  Held earlier;
  std::string nested;
  auto swap = [&]() -> IoResult<void> {
    auto names = VELLOX_TRY(list_entries_except_restore_temps(under, root));
    for (const auto& name : names) {
      // A held folder that another program renamed into a name of its own
      // is still the restore's, never moved into itself.
      auto st = VELLOX_TRY(platform::stat_path(under, root / name, /*follow_links=*/false));
      if (st.type == platform::EntryType::Directory &&
          ((st.device == old_folder.device() && st.inode == old_folder.inode()) ||
           (st.device == staging.device() && st.inode == staging.inode())))
        continue;
      VELLOX_TRY(platform::move_between(under, root / name, old_folder, name));
    }
    VELLOX_TRY(sync_both(under, old_folder));
    record.old_folder = old_folder.inode();
    record.brought = VELLOX_TRY(list_staged_tree(staging, checksums));
    // A record the recovery would not read is never written: the exchange
    // stops while the old content is still whole in the old folder.
    const std::string text = phase_record_text(record);
    if (text.size() > kMostPhaseRecordBytes)
      return err(IoError::from_kind(IoKind::Other, "복원할 항목이 너무 많습니다 (" +
                                                       std::to_string(record.brought.size()) + "개)"));
    VELLOX_TRY(platform::write_new_file(old_folder, std::string(kRestorePhaseFileName), text));
    // The phase file shows the device that the staged files, written by
    // this restore too, show (OwnEntries); the old folder's where it cannot
    // be looked at, which is right on every file system but one overlay.
    auto written = platform::stat_path(old_folder, std::string(kRestorePhaseFileName), /*follow_links=*/false);
    own = own_entries(old_folder, written ? written->device : old_folder.device());
    VELLOX_TRY(platform::fsync_dir(old_folder, fs::path()));
    // An entry of another program's under one of the staged names is not
    // replaced: the exchange stops and rolls back instead.
    for (const auto& entry : record.brought)
      if (entry.path.find('/') == std::string::npos)
        VELLOX_TRY(platform::move_between(staging, entry.path, under, root / entry.path));
    VELLOX_TRY(sync_both(under, staging));
    // Only the held folder becomes the done folder; whatever another
    // program put under the old folder's name is put back and stays.
    if (!leads_to(under, old, old_folder)) return err(old_folder_replaced());
    auto renamed = platform::move_no_replace(under, old, done);
    if (!renamed && renamed.error().kind() == IoKind::AlreadyExists) {
      // The old folder goes into it, in one rename all the same: the
      // exchange is done once no old folder is left, whatever the next
      // restore finds in the done folder.
      earlier = VELLOX_TRY(RootFolder::open_beneath(under, done));
      nested = VELLOX_TRY(at_free_number(
          [&](const std::string& name) { return platform::move_between(under, old, *earlier, name); }));
      // Once the rename is made the exchange is done; a folder that cannot
      // be synced does not undo it.
      (void)sync_both(under, *earlier);
      if (!leads_to(*earlier, nested, old_folder)) {
        (void)platform::move_between(*earlier, nested, under, old);
        return err(old_folder_replaced());
      }
      return {};
    }
    VELLOX_TRY(std::move(renamed));
    if (!leads_to(under, done, old_folder)) {
      (void)platform::move_no_replace(under, done, old);
      return err(old_folder_replaced());
    }
    return {};
  };
  auto swapped = swap();
  if (!swapped) {
    left_to_recovery = !roll_back_exchange(under, root, old_folder, staging, record.brought, own);
    return swapped;
  }
  // The content it replaced goes to the system trash, as the folder that
  // was held (or the done folder it went into): a name that leads
  // elsewhere by now is left alone.
  auto refused = hand_done_folder_to_trash(under, root, earlier ? *earlier : old_folder);
  if (!refused) return {};
  // No trash on this file system (one in memory, a drive whose top the
  // user cannot write): what the automatic backup holds byte for byte goes,
  // and the old folder with it once that empties it, while it lies where
  // the exchange put it. The rest stays in the done folder.
  const auto in_place = [&] {
    return earlier ? leads_to(under, done, *earlier) && leads_to(*earlier, nested, old_folder)
                   : leads_to(under, done, old_folder);
  };
  std::string why = refused->message;
  if (refused->kind == platform::TrashError::Kind::NoTrash && kept && in_place()) {
    auto emptied = delete_what_is_kept(old_folder, kept);
    if (emptied && *emptied && in_place())
      (void)(earlier ? platform::remove_empty_dir(*earlier, nested) : platform::remove_empty_dir(under, done));
    if (!platform::exists(under, done)) return {};
    why += "; 자동 백업에 같은 내용이 있는 파일은 지웠습니다";
  }
  report_replaced_content_left(done, why);
  return {};
}

}  // namespace

IoResult<void> swap_in_restored_tree(Under under, const fs::path& root, const RootFolder& staging,
                                     const KeptElsewhere& kept, const ArchiveChecksums& checksums) {
  bool left_to_recovery = false;
  auto swapped = exchange_content(under, root, staging, kept, checksums, left_to_recovery);
  // A roll-back that stopped leaves the staging folder to the recovery,
  // which reads the record before anything of it is deleted: it may hold
  // an entry of another program's that the roll-back took in and could
  // not put back yet.
  if (!left_to_recovery)
    (void)delete_held_restore_folder(under, root / std::string(kRestoreStagingName), staging);
  return swapped;
}

IoResult<RestoreRecovery> recover_interrupted_restore(platform::Under under, const fs::path& root) {
  const fs::path staging = root / std::string(kRestoreStagingName);
  const fs::path old = root / std::string(kRestoreOldName);
  const fs::path done = root / std::string(kRestoreDoneName);

  // The old folder is the folder under its name, never what a link there
  // leads to: a link is another program's and no old folder.
  Held held;
  if (auto st = platform::stat_path(under, old, /*follow_links=*/false);
      st && st->type == platform::EntryType::Directory)
    held = VELLOX_TRY(RootFolder::open_beneath(under, old));
  if (!held) {
    // Either the exchange never began (the root still holds the old content)
    // or it finished (the root holds the restored content): only leftovers.
    const bool leftovers = platform::exists(under, done) || platform::exists(under, staging);
    discard_replaced_content(under, root, nullptr);
    VELLOX_TRY(delete_restore_folder(under, staging));
    return leftovers ? RestoreRecovery::CleanedUp : RestoreRecovery::Nothing;
  }
  const RootFolder& old_folder = *held;
  const std::string phase_name(kRestorePhaseFileName);
  Held discarded;  // the done folder made here, when it is

  if (auto phase = read_phase_file(old_folder)) {
    auto [state, record] =
        phase->text ? parse_phase_record(*phase->text) : std::pair(RecordState::Other, PhaseRecord());
    const OwnEntries own = own_entries(old_folder, phase->device);
    // Where the file system keeps no inode numbers, the record is taken as
    // this folder's by where it lies.
    if (state == RecordState::Whole && (record.old_folder == old_folder.inode() || !own.inodes_kept)) {
      // Phase 2 had begun: every old entry is in the old folder, and the
      // root's entries that the record names, each still the one that came
      // from the archive, go back with the rest of the staged content.
      // Everything else in the root stays.
      VELLOX_TRY(platform::create_dirs(under, staging));
      Held staged = VELLOX_TRY(RootFolder::open_beneath(under, staging));
      VELLOX_TRY(take_back_brought(under, root, record.brought, own, *staged, old_folder));
    } else if (state != RecordState::CutOff) {
      // A phase file that cannot tell which entries came from the archive
      // (written by an earlier version, naming another folder than the one
      // it lies in, or longer than any record the app writes): the root's
      // entries are taken for restored ones, as phase 2 had begun, but they
      // go to the system trash with the done folder.
      auto names = VELLOX_TRY(list_entries_except_restore_temps(under, root));
      if (!names.empty()) {
        Held into;
        if (auto made = platform::create_dir(under, done); made) {
          discarded = VELLOX_TRY(RootFolder::open_beneath(under, done));
        } else if (made.error().kind() != IoKind::AlreadyExists) {
          return err(std::move(made).error());
        } else {
          // A done folder there already (left by an earlier restore, or by
          // this branch stopped before): the entries go into a new folder
          // inside it, beside whatever it holds.
          discarded = VELLOX_TRY(RootFolder::open_beneath(under, done));
          const std::string name = VELLOX_TRY(
              at_free_number([&](const std::string& n) { return platform::create_dir(*discarded, n); }));
          into = VELLOX_TRY(RootFolder::open_beneath(*discarded, name));
        }
        VELLOX_TRY(take_everything(under, root, into ? *into : *discarded));
      }
    }
    // From here on the root holds nothing that came from the archive. The
    // phase file must go, durably, before the first old entry comes back:
    // a run that stops while moving them back and is started again would
    // otherwise take the returned old entries for restored ones.
    VELLOX_TRY(ok_if_missing(platform::remove_file(old_folder, phase_name)));
    VELLOX_TRY(platform::fsync_dir(old_folder, fs::path()));
  }

  // Phase 1, or phase 2 undone as far as the root is concerned: the root
  // holds only old entries and others' ones, and the rest of the old
  // entries wait in the old folder.
  VELLOX_TRY(bring_back_old_entries(under, root, old_folder));
  VELLOX_TRY(delete_held_restore_folder(under, old, old_folder));
  VELLOX_TRY(delete_restore_folder(under, staging));
  discard_replaced_content(under, root, discarded.get());
  return RestoreRecovery::RolledBack;
}

}  // namespace vellox::storage
