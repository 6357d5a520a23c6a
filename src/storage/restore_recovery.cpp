#include "storage/restore_recovery.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/trash.h"
#include "storage/scan.h"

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

// The phase file's text: which folder holds the old content and which
// entries of the staging folder are about to move into the root, each by
// its inode (a rename keeps it; another program's file written under the
// same name has another). Names are written in hexadecimal, so any bytes
// of a name read back as they were.
//
//   vellox-restore-phase2 1
//   folder <inode>
//   entry <inode> <name in hex>
//   end
constexpr std::string_view kRecordHead = "vellox-restore-phase2 1\n";
constexpr std::string_view kRecordEnd = "end\n";

struct PhaseRecord {
  ino_t old_folder = 0;
  std::vector<std::pair<std::string, ino_t>> brought;
};

std::string phase_record_text(const PhaseRecord& record) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kRecordHead);
  out += "folder " + std::to_string(record.old_folder) + "\n";
  for (const auto& [name, inode] : record.brought) {
    out += "entry " + std::to_string(inode) + " ";
    for (unsigned char c : name) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    out += "\n";
  }
  out += kRecordEnd;
  return out;
}

enum class RecordState {
  Whole,   // written in full by this app
  CutOff,  // the head of one, cut off: its write never finished, so no entry moved after it
  Other,   // empty (an earlier version's phase file) or anything else
};

std::optional<ino_t> parse_inode(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return static_cast<ino_t>(value);
}

std::optional<std::string> parse_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::pair<RecordState, PhaseRecord> parse_phase_record(std::string_view text) {
  const bool starts = !text.empty() && (text.starts_with(kRecordHead) || kRecordHead.starts_with(text));
  if (!starts) return {RecordState::Other, {}};
  if (!text.ends_with(kRecordEnd) || text.size() < kRecordHead.size() + kRecordEnd.size())
    return {RecordState::CutOff, {}};
  PhaseRecord record;
  bool folder = false;
  std::string_view body = text.substr(kRecordHead.size(), text.size() - kRecordHead.size() - kRecordEnd.size());
  while (!body.empty()) {
    const std::size_t newline = body.find('\n');
    if (newline == std::string_view::npos) return {RecordState::Other, {}};
    const std::string_view line = body.substr(0, newline);
    body.remove_prefix(newline + 1);
    if (line.starts_with("folder ") && !folder) {
      auto inode = parse_inode(line.substr(7));
      if (!inode) return {RecordState::Other, {}};
      record.old_folder = *inode;
      folder = true;
      continue;
    }
    if (!line.starts_with("entry ")) return {RecordState::Other, {}};
    const std::string_view rest = line.substr(6);
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return {RecordState::Other, {}};
    auto inode = parse_inode(rest.substr(0, space));
    auto name = parse_hex(rest.substr(space + 1));
    if (!inode || !name) return {RecordState::Other, {}};
    record.brought.emplace_back(std::move(*name), *inode);
  }
  if (!folder) return {RecordState::Other, {}};
  return {RecordState::Whole, std::move(record)};
}

// The old folder's entries (the reserved names aside) back into the root.
// Nothing is put over a folder: one in the way stops the moves, and both
// stay for the next run. A file or link in the way is another program's
// (the exchange had moved every old entry out): it goes to the system
// trash, never deleted, and when the trash refuses it that stops the moves
// too.
IoResult<void> bring_back_old_entries(Under under, const fs::path& root, const RootFolder& old) {
  auto names = VELLOX_TRY(list_entries_except_restore_temps(old, fs::path()));
  for (const auto& name : names) {
    const fs::path target = root / name;
    auto moved = platform::move_between(old, name, under, target);
    if (!moved && moved.error().kind() == IoKind::AlreadyExists && under.root() != nullptr) {
      // Handed over only as the entry looked at: a folder put there
      // meanwhile stays, and stops the moves as above.
      auto st = platform::stat_path(under, target, /*follow_links=*/false);
      if (st && st->type != platform::EntryType::Directory &&
          platform::send_to_trash_at(under, under.root()->fd(), name, target, {st->device, st->inode}))
        moved = platform::move_between(old, name, under, target);
    }
    if (!moved) return moved;
  }
  if (names.empty()) return {};
  return sync_both(under, old);
}

// What the root holds of the record's entries, each still the very entry
// that came from the archive, goes into the held folder `into` (which is
// then deleted).
IoResult<void> take_back_brought(Under under, const fs::path& root,
                                 const std::vector<std::pair<std::string, ino_t>>& brought, const RootFolder& into) {
  bool moved = false;
  const auto is_brought = [&](const platform::FileStat& st, ino_t inode) {
    return st.inode == inode && st.device == into.device();
  };
  for (auto it = brought.rbegin(); it != brought.rend(); ++it) {
    const auto& [name, inode] = *it;
    auto st = platform::stat_path(under, root / name, /*follow_links=*/false);
    if (!st) {
      if (st.error().is_not_found()) continue;
      return err(std::move(st).error());
    }
    if (!is_brought(*st, inode)) continue;
    VELLOX_TRY(platform::move_between(under, root / name, into, name));
    moved = true;
    // Another program may have put its own entry at the name since the look:
    // what moved is looked at again in the held folder, and anything else
    // goes back, or, its name taken meanwhile, to the system trash.
    auto there = VELLOX_TRY(platform::stat_path(into, name, /*follow_links=*/false));
    if (is_brought(there, inode)) continue;
    if (auto back = platform::move_between(into, name, under, root / name); !back) {
      if (auto sent = platform::send_to_trash_at(under, into.fd(), name, root / name); !sent)
        return err(IoError::from_kind(IoKind::Other, "다른 프로그램의 항목을 되돌리지 못했습니다: " + sent.error().message));
    }
  }
  if (!moved) return {};
  return sync_both(under, into);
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
IoResult<void> roll_back_exchange(Under under, const fs::path& root, const RootFolder& old, const RootFolder& staging,
                                  const std::vector<std::pair<std::string, ino_t>>& brought, bool phase_file) {
  VELLOX_TRY(take_back_brought(under, root, brought, staging));
  if (phase_file) {
    VELLOX_TRY(ok_if_missing(platform::remove_file(old, std::string(kRestorePhaseFileName))));
    VELLOX_TRY(platform::fsync_dir(old, fs::path()));
  }
  VELLOX_TRY(bring_back_old_entries(under, root, old));
  return delete_held_restore_folder(under, root / std::string(kRestoreOldName), old);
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
  const std::string name(kRestoreDoneName);
  const fs::path done = root / name;
  const auto left = [&](const std::string& why) {
    std::fprintf(stderr, "[복원] 복원 전 내용을 시스템 휴지통으로 보내지 못해 그대로 둡니다: %s (%s)\n",
                 debug_quote(sanitize_utf8(done.native())).c_str(), why.c_str());
  };
  Held found;
  if (held == nullptr) {
    auto opened = RootFolder::open_beneath(under, done);
    if (!opened) {
      if (!opened.error().is_not_found()) left(opened.error().display());
      return;
    }
    found = std::move(*opened);
    held = found.get();
  }
  if (under.root() == nullptr) return left("no storage folder");
  auto sent = platform::send_to_trash_at(under, under.root()->fd(), name, done, {held->device(), held->inode()});
  if (!sent) left(sent.error().message);
}

IoResult<void> swap_in_restored_tree(platform::Under under, const fs::path& root, const platform::RootFolder& staging) {
  const fs::path old = root / std::string(kRestoreOldName);
  const fs::path done = root / std::string(kRestoreDoneName);
  // The old folder is made here and held from then on. A folder that holds
  // anything already is not the one made here (another program put its own
  // in its place): nothing goes into it.
  VELLOX_TRY(platform::create_dir(under, old));
  Held held = VELLOX_TRY(RootFolder::open_beneath(under, old));
  const RootFolder& old_folder = *held;
  if (!VELLOX_TRY(platform::list_dir(old_folder, fs::path())).empty()) return err(old_folder_replaced());

  std::vector<std::pair<std::string, ino_t>> brought;  // in the root by now
  bool phase_file = false;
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
    PhaseRecord record;
    record.old_folder = old_folder.inode();
    for (const auto& name : VELLOX_TRY(list_entries_except_restore_temps(staging, fs::path()))) {
      auto st = VELLOX_TRY(platform::stat_path(staging, name, /*follow_links=*/false));
      record.brought.emplace_back(name, st.inode);
    }
    VELLOX_TRY(platform::write_new_file(old_folder, std::string(kRestorePhaseFileName), phase_record_text(record)));
    phase_file = true;
    VELLOX_TRY(platform::fsync_dir(old_folder, fs::path()));
    // An entry of another program's under one of the staged names is not
    // replaced: the exchange stops and rolls back instead.
    for (const auto& [name, inode] : record.brought) {
      VELLOX_TRY(platform::move_between(staging, name, under, root / name));
      brought.emplace_back(name, inode);
    }
    VELLOX_TRY(sync_both(under, staging));
    // Only the held folder becomes the done folder; whatever another
    // program put under the old folder's name is put back and stays.
    if (!leads_to(under, old, old_folder)) return err(old_folder_replaced());
    VELLOX_TRY(platform::move_no_replace(under, old, done));
    if (!leads_to(under, done, old_folder)) {
      (void)platform::move_no_replace(under, done, old);
      return err(old_folder_replaced());
    }
    return {};
  };
  auto swapped = swap();
  if (!swapped) {
    (void)roll_back_exchange(under, root, old_folder, staging, brought, phase_file);
    return swapped;
  }
  // The content it replaced goes to the system trash, as the folder that
  // was held: a name that leads elsewhere by now is left alone.
  discard_replaced_content(under, root, &old_folder);
  return {};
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

  if (auto phase = platform::read_regular_file_no_follow(old_folder, phase_name)) {
    auto [state, record] = parse_phase_record(*phase);
    if (state == RecordState::Whole && record.old_folder == old_folder.inode()) {
      // Phase 2 had begun: every old entry is in the old folder, and the
      // root's entries that the record names, each still the one that came
      // from the archive, go back with the rest of the staged content.
      // Everything else in the root stays.
      VELLOX_TRY(platform::create_dirs(under, staging));
      Held staged = VELLOX_TRY(RootFolder::open_beneath(under, staging));
      VELLOX_TRY(take_back_brought(under, root, record.brought, *staged));
    } else if (state != RecordState::CutOff) {
      // A phase file that cannot tell which entries came from the archive
      // (written by an earlier version, or naming another folder than the
      // one it lies in): the root's entries are taken for restored ones, as
      // phase 2 had begun, but they go to the system trash with the done
      // folder.
      auto names = VELLOX_TRY(list_entries_except_restore_temps(under, root));
      if (!names.empty()) {
        VELLOX_TRY(platform::create_dirs(under, done));
        discarded = VELLOX_TRY(RootFolder::open_beneath(under, done));
        VELLOX_TRY(take_everything(under, root, *discarded));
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
