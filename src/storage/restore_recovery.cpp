#include "storage/restore_recovery.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/trash.h"
#include "storage/scan.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

IoResult<void> ok_if_missing(IoResult<void> r) {
  if (!r && !r.error().is_not_found()) return r;
  return {};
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

IoResult<void> move_restore_entries(platform::Under under, const fs::path& from, const fs::path& to) {
  auto names = VELLOX_TRY(list_entries_except_restore_temps(under, from));
  for (const auto& name : names) {
    const fs::path source = from / name;
    const fs::path target = to / name;
    auto st = VELLOX_TRY(platform::stat_path(under, source, /*follow_links=*/false));
    // rename(2) would quietly put a folder over an empty folder of the same
    // name; a folder in the way must stop the move instead.
    auto moved = st.type == platform::EntryType::Directory ? platform::move_no_replace(under, source, target)
                                                             : platform::replace_file(under, source, target);
    if (!moved) return moved;
  }
  // The entries must be gone from the source for good before anything that
  // relies on it is written.
  if (!names.empty()) {
    auto synced = platform::fsync_dir(under, from);
    if (!synced) return synced;
  }
  return {};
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

void discard_replaced_content(platform::Under under, const fs::path& folder) {
  if (!platform::exists(under, folder)) return;
  auto sent = platform::send_to_trash(under, folder);
  if (!sent)
    std::fprintf(stderr, "[복원] 복원 전 내용을 시스템 휴지통으로 보내지 못해 그대로 둡니다: %s (%s)\n",
                 debug_quote(sanitize_utf8(folder.native())).c_str(), sent.error().message.c_str());
}

IoResult<void> swap_in_restored_tree(platform::Under under, const fs::path& root, const fs::path& staging) {
  const fs::path old = root / std::string(kRestoreOldName);
  const fs::path done = root / std::string(kRestoreDoneName);
  auto swap = [&]() -> IoResult<void> {
    if (auto r = platform::create_dir(under, old); !r) return r;
    if (auto r = move_restore_entries(under, root, old); !r) return r;
    if (auto r = platform::write_new_file(under, old / std::string(kRestorePhaseFileName), ""); !r) return r;
    if (auto r = platform::fsync_dir(under, old); !r) return r;
    if (auto r = move_restore_entries(under, staging, root); !r) return r;
    return platform::move_no_replace(under, old, done);
  };
  auto swapped = swap();
  if (!swapped) (void)recover_interrupted_restore(under, root);
  return swapped;
}

IoResult<RestoreRecovery> recover_interrupted_restore(platform::Under under, const fs::path& root) {
  const fs::path staging = root / std::string(kRestoreStagingName);
  const fs::path old = root / std::string(kRestoreOldName);
  const fs::path done = root / std::string(kRestoreDoneName);
  const fs::path phase_file = old / std::string(kRestorePhaseFileName);

  if (!platform::exists(under, old)) {
    // Either the exchange never began (the root still holds the old content)
    // or it finished (the root holds the restored content): only leftovers.
    const bool leftovers = platform::exists(under, done) || platform::exists(under, staging);
    discard_replaced_content(under, done);
    VELLOX_TRY(delete_restore_folder(under, staging));
    return leftovers ? RestoreRecovery::CleanedUp : RestoreRecovery::Nothing;
  }

  if (platform::exists(under, phase_file)) {
    // Phase 2 had begun: every old entry is in the old folder, and whatever
    // the root holds came from the archive. Put it back with the rest of the
    // staged content.
    VELLOX_TRY(platform::create_dirs(under, staging));
    VELLOX_TRY(move_restore_entries(under, root, staging));
    // From here on the root holds nothing that came from the archive. The
    // phase file must go, durably, before the first old entry comes back:
    // a run that stops while moving them back and is started again would
    // otherwise take the returned old entries for restored ones and delete
    // them with the staging folder.
    VELLOX_TRY(ok_if_missing(platform::remove_file(under, phase_file)));
    VELLOX_TRY(platform::fsync_dir(under, old));
  }

  // Phase 1, or phase 2 undone as far as the root is concerned: the root
  // holds only old entries, and the rest of them wait in the old folder.
  VELLOX_TRY(move_restore_entries(under, old, root));
  VELLOX_TRY(delete_restore_folder(under, old));
  VELLOX_TRY(delete_restore_folder(under, staging));
  discard_replaced_content(under, done);
  return RestoreRecovery::RolledBack;
}

}  // namespace vellox::storage
