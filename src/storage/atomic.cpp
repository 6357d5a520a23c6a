#include "storage/atomic.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/path_guard.h"
#include "storage/tokens.h"

namespace vellox::storage {

namespace pf = vellox::platform;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNoParentText = "상위 폴더가 없는 경로";

// Every save of one memo uses the same "<memo>.tmp" (the recovery of an
// interrupted save looks for it); two at once would remove or rename each
// other's temporary file. Writers of one path therefore take turns,
// process-wide, whichever writer each is: a save that found no file must
// not meet one that another writer of the path made meanwhile.
class PathLocks {
 public:
  class Guard {
   public:
    Guard(PathLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.acquire(key_); }
    ~Guard() { owner_.release(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PathLocks& owner_;
    std::string key_;
  };

 private:
  void acquire(const std::string& key) {
    std::unique_lock lock(mutex_);
    auto& slot = slots_[key];
    ++slot.waiting;
    cv_.wait(lock, [&] { return !slot.held; });
    --slot.waiting;
    slot.held = true;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(key);
    it->second.held = false;
    if (it->second.waiting == 0) slots_.erase(it);
    cv_.notify_all();
  }

  struct Slot {
    bool held = false;
    int waiting = 0;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

PathLocks& path_locks() {
  static PathLocks locks;
  return locks;
}

// One key per file whatever the spelling: the folder, by the identity of
// the folder the path leads to (one stat, where the real path would take a
// look-up per component), plus the name.
std::string lock_key(pf::Under under, const stdfs::path& target) {
  // A plain absolute path (what the path guard hands out) is split on its
  // text; splitting it into components costs more than the stat.
  const std::string& text = target.native();
  const std::size_t slash = text.rfind('/');
  if (is_plain_absolute(text) && slash != std::string::npos && slash + 1 < text.size()) {
    // A file directly in the storage's open root folder: the folder is
    // known without a look.
    if (const pf::RootFolder* root = under.root()) {
      const std::string_view folder_text(text.data(), slash);
      if (folder_text == root->path().native() || folder_text == root->opened_real_path().native())
        return std::to_string(root->device()) + ":" + std::to_string(root->inode()) + "/" + text.substr(slash + 1);
    }
    auto folder = pf::stat_path(under, slash == 0 ? stdfs::path("/") : stdfs::path(text.substr(0, slash)),
                                /*follow_links=*/true);
    if (folder && folder->type == pf::EntryType::Directory)
      return std::to_string(folder->device) + ":" + std::to_string(folder->inode) + "/" + text.substr(slash + 1);
    return text;
  }
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(target, ec);
  if (ec) abs = target;
  abs = abs.lexically_normal();
  auto folder = pf::stat_path(under, abs.parent_path(), /*follow_links=*/true);
  if (folder && folder->type == pf::EntryType::Directory)
    return std::to_string(folder->device) + ":" + std::to_string(folder->inode) + "/" + abs.filename().native();
  return abs.native();
}

// The target without trailing separators, or the error for a path that
// names no file inside a folder (empty, "/", a bare relative name).
IoResult<stdfs::path> checked_target(const stdfs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  stdfs::path p(text);
  if (text.empty() || text == "/" || p.parent_path().empty())
    return err(IoError::from_kind(IoKind::InvalidInput, std::string(kNoParentText)));
  const stdfs::path name = p.filename();
  if (name == "." || name == "..")
    return err(IoError::from_kind(IoKind::InvalidInput, "파일 이름이 없는 경로: " + text));
  return p;
}

stdfs::path tmp_path_of(const stdfs::path& p) { return stdfs::path(p.native() + ".tmp"); }

struct ModeChoice {
  mode_t mode = 0666;
  bool exact = false;
};

// A replacement keeps the permission bits of the file it replaces; a new
// file gets the usual bits under the umask.
ModeChoice mode_for(pf::Under under, const stdfs::path& target) {
  auto st = pf::stat_path(under, target, /*follow_links=*/true);
  if (st && st->type == pf::EntryType::File) return {static_cast<mode_t>(st->mode & 0777), true};
  return {};
}

void remove_quietly(pf::Under under, const stdfs::path& p) { (void)pf::remove_file(under, p); }

// Writes bytes into a fresh "<memo>.tmp". A stale file or link of that name
// is removed first, never written through; the new one is created
// exclusively. On failure nothing of it is left behind.
IoResult<void> write_tmp(pf::Under under, const stdfs::path& tmp, std::string_view bytes, ModeChoice mode) {
  auto write_new = [&] { return pf::write_new_file(under, tmp, bytes, mode.mode, mode.exact); };
  auto written = write_new();
  if (!written && written.error().kind() == IoKind::AlreadyExists) {
    // A leftover of an earlier crash (or a link planted there): removed,
    // never written through, and the name is created afresh.
    auto removed = pf::remove_file(under, tmp);
    if (!removed && !removed.error().is_not_found()) return removed;
    written = write_new();
  }
  if (!written) {
    // An already-exists failure means someone else created the name since;
    // that file is not ours to remove.
    if (written.error().kind() != IoKind::AlreadyExists) remove_quietly(under, tmp);
    return written;
  }
  return {};
}

IoError moved_away_error() {
  return IoError::from_kind(IoKind::NotFound, "저장하는 동안 파일이 옮겨지거나 삭제되었습니다");
}

bool target_is_missing(pf::Under under, const stdfs::path& target) {
  auto st = pf::stat_path(under, target, /*follow_links=*/false);
  return !st && st.error().is_not_found();
}

// Where the exchange cannot be had: the old file steps aside to
// "<target>.bak" first, which fails when the target is gone, then the
// replacement takes the free name without replacing anything. Until the
// backup is removed a crash leaves it to the recovery, which puts it back
// when the target is missing and drops it otherwise.
IoResult<void> replace_through_backup(pf::Under under, const stdfs::path& replacement, const stdfs::path& target) {
  const stdfs::path backup(target.native() + ".bak");
  if (pf::exists(under, backup) && !target_is_missing(under, target)) {
    auto removed = pf::remove_file(under, backup);
    if (!removed && !removed.error().is_not_found()) return removed;
  }
  if (auto aside = pf::move_no_replace(under, target, backup); !aside) {
    if (aside.error().is_not_found() && target_is_missing(under, target)) return err(moved_away_error());
    return aside;
  }
  if (auto placed = pf::move_no_replace(under, replacement, target); !placed) {
    (void)pf::move_no_replace(under, backup, target);
    return placed;
  }
  remove_quietly(under, backup);
  return {};
}

}  // namespace

bool is_replaced_file_name(std::string_view name) {
  return name.size() > kReplacedPrefix.size() + 4 && name.starts_with(kReplacedPrefix) && name.ends_with(".tmp");
}

IoResult<void> replace_existing(pf::Under under, const stdfs::path& replacement, const stdfs::path& target) {
  // The exchange swaps the two names, so whatever name the new file has
  // before it, the old bytes have after it. That must not be the
  // replacement's own name "<memo>.tmp": a crash right after the exchange
  // would leave the old text there, complete and intact, and the recovery
  // of interrupted saves, which takes a "<memo>.tmp" for text that never
  // reached the memo, could offer it as newer and put it back over the
  // saved one (modification times do not settle it: a memo's time may lie
  // in the future). So the exchange runs on a second name of the new file,
  // made with a hard link in the same folder, ".vellox-replaced-<token>.tmp",
  // which the recovery knows for the outgoing bytes of a finished exchange
  // and always removes. At every instant the names say what they hold:
  //   before the link     memo old, "<memo>.tmp" new: offered, as ever
  //   link made           the same, plus the second name (removed)
  //   exchanged           memo new, "<memo>.tmp" the same file as the memo
  //                       (equal bytes: removed), second name old (removed)
  //   "<memo>.tmp" gone   memo new, second name old (removed)
  // Without hard links the new file is renamed to the second name instead,
  // and a crash before the exchange loses the new text, never the old one.
  const stdfs::path slot = target.parent_path() / (std::string(kReplacedPrefix) + make_unique_token() + ".tmp");
  bool linked = true;
  if (auto link = pf::link_file(under, replacement, slot); !link) {
    if (link.error().kind() != IoKind::Unsupported) return link;
    if (auto moved = pf::move_no_replace(under, replacement, slot); !moved) return moved;
    linked = false;
  }
  auto undo = [&] {
    if (linked) remove_quietly(under, slot);
    else (void)pf::move_no_replace(under, slot, replacement);
  };
  if (auto swapped = pf::exchange_paths(under, slot, target); !swapped) {
    undo();
    if (swapped.error().kind() == IoKind::Unsupported) return replace_through_backup(under, replacement, target);
    if (swapped.error().is_not_found()) {
      if (target_is_missing(under, target)) return err(moved_away_error());
      // The second name vanished under us: not the memo's doing.
      return err(IoError::from_kind(IoKind::Other, "바꿔 넣을 임시 파일이 사라졌습니다"));
    }
    return swapped;
  }
  if (linked) remove_quietly(under, replacement);
  remove_quietly(under, slot);
  return {};
}

namespace {

// The app's own files are written by every copy of the program that runs
// on the same folders (the app, the headless runner, a second start while
// the first ends), so each writer's temporary file is its own: a name no
// other writer makes, held by a lock of its writer from the moment it is
// made (platform::write_new_file_held). A leftover of a writer that was
// killed is swept by a later writer of the same file, and only while no
// writer holds it: never a temporary file another writer is still writing.
constexpr std::size_t kWriterTokenLength = 16;

stdfs::path own_tmp_path_of(const stdfs::path& p) {
  return stdfs::path(p.native() + "." + make_unique_token().substr(0, kWriterTokenLength) + ".tmp");
}

// "<name>.<token>.tmp". Never "<name>.tmp": a memo's save writes that name
// without a lock, and the recovery of interrupted saves owns what it
// leaves.
bool is_own_tmp_name_of(std::string_view candidate, std::string_view name) {
  if (!candidate.starts_with(name) || !candidate.ends_with(".tmp")) return false;
  std::string_view middle = candidate.substr(name.size(), candidate.size() - name.size() - 4);
  if (middle.size() != kWriterTokenLength + 1 || middle[0] != '.') return false;
  middle.remove_prefix(1);
  return std::all_of(middle.begin(), middle.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Where the file system keeps no locks, nothing tells a leftover from
// another writer's file at work: nothing is swept there.
void sweep_leftovers_of(pf::Under under, const stdfs::path& path) {
  auto items = pf::list_dir(under, path.parent_path());
  if (!items) return;
  const std::string name = path.filename().native();
  for (const auto& item : *items) {
    if (!is_own_tmp_name_of(item.name, name)) continue;
    const stdfs::path leftover = path.parent_path() / item.name;
    // A link there is none of a writer's (each makes its file exclusively,
    // never through a link): it goes, and nothing it leads to.
    if (item.type == pf::EntryType::Symlink) remove_quietly(under, leftover);
    else if (item.type == pf::EntryType::File) (void)pf::remove_file_unless_locked(under, leftover);
  }
}

// A fresh temporary file of this writer's own, written by next_part, put
// in place of path in one step. make_parent: the parent folder and its
// missing ancestors are made first.
IoResult<void> write_own_file(pf::Under under, const stdfs::path& path_in,
                              const std::function<bool(std::string&)>& next_part, bool make_parent) {
  auto target = VELLOX_TRY(checked_target(path_in));
  const stdfs::path& path = target;
  if (make_parent)
    if (auto made = pf::create_dirs(under, path.parent_path()); !made) return made;

  PathLocks::Guard guard(path_locks(), lock_key(under, path));
  const ModeChoice mode = mode_for(under, path);
  // A name a sweep took in the instant before its writer held it is left
  // to the sweep, and another is made.
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    const stdfs::path tmp = own_tmp_path_of(path);
    auto held = pf::write_new_file_held(under, tmp, next_part, mode.mode, mode.exact);
    if (!held) {
      if (held.error().kind() == IoKind::AlreadyExists && attempt < kTries) continue;
      if (held.error().kind() != IoKind::AlreadyExists) remove_quietly(under, tmp);
      return err(std::move(held).error());
    }
    if (auto r = pf::replace_file(under, tmp, path); !r) {
      remove_quietly(under, tmp);
      return r;
    }
    if (held->holds()) sweep_leftovers_of(under, path);
    return {};
  }
}

std::function<bool(std::string&)> whole(std::string_view bytes) {
  return [bytes](std::string& part) {
    part.assign(bytes);
    return false;
  };
}

}  // namespace

IoResult<void> atomic_write(pf::Under under, const stdfs::path& path, std::string_view bytes) {
  return write_own_file(under, path, whole(bytes), /*make_parent=*/true);
}

IoResult<void> atomic_write_in_parts(pf::Under under, const stdfs::path& path, const std::function<bool(std::string&)>& next_part) {
  return write_own_file(under, path, next_part, /*make_parent=*/true);
}

struct SaveTurn::Impl {
  pf::Under under;
  IoResult<stdfs::path> target;
  std::optional<PathLocks::Guard> guard;
  std::optional<IoResult<pf::FileContent>> current;

  Impl(pf::Under under, const stdfs::path& path) : under(under), target(checked_target(path)) {
    if (target) guard.emplace(path_locks(), lock_key(under, *target));
  }
};

SaveTurn::SaveTurn(pf::Under under, const stdfs::path& path) : impl_(std::make_unique<Impl>(under, path)) {}
SaveTurn::~SaveTurn() = default;

const IoResult<pf::FileContent>& SaveTurn::current() {
  if (!impl_->current) {
    if (!impl_->target) impl_->current.emplace(err(impl_->target.error()));
    else impl_->current.emplace(pf::read_file_content(impl_->under, *impl_->target));
  }
  return *impl_->current;
}

IoResult<SaveOutcome> SaveTurn::save(std::string_view bytes, bool only_if_unchanged) {
  if (!impl_->target) return err(impl_->target.error());
  const stdfs::path& path = *impl_->target;
  const pf::Under under = impl_->under;

  const auto& old = current();
  bool has_old = true;
  ModeChoice mode;
  if (!old) {
    if (!old.error().is_not_found()) return err(old.error());
    has_old = false;
  } else if (old->bytes == bytes) {
    return SaveOutcome::Unchanged;
  } else {
    // The replacement keeps the permission bits of the file just read.
    mode = {static_cast<mode_t>(old->mode & 0777), true};
  }

  // The parent folder is not created here: a memo whose folder has gone
  // must fail rather than bring the folder back.
  const stdfs::path tmp = tmp_path_of(path);
  VELLOX_TRY(write_tmp(under, tmp, bytes, mode));

  // Writing and syncing the temporary file takes a while; an outside edit
  // in that time would otherwise be replaced unseen. The look is as late as
  // the replacement allows.
  if (only_if_unchanged && has_old) {
    auto now = pf::file_identity(under, path);
    if (!now || !(*now == old->identity)) {
      remove_quietly(under, tmp);
      if (!now && !now.error().is_not_found()) return err(std::move(now).error());
      if (!now) return err(moved_away_error());
      return SaveOutcome::ChangedMeanwhile;
    }
  }

  // A new file must not replace one that appeared meanwhile; an old file is
  // replaced only while it is still there, in one step, so the target is
  // never missing, never half written, and never brought back after another
  // program moved or deleted it during the save.
  auto placed = has_old ? replace_existing(under, tmp, path) : pf::move_no_replace(under, tmp, path);
  if (!placed) {
    remove_quietly(under, tmp);
    return err(std::move(placed).error());
  }
  return SaveOutcome::Written;
}

IoResult<SaveOutcome> safe_save(pf::Under under, const stdfs::path& path, std::string_view bytes) {
  SaveTurn turn(under, path);
  return turn.save(bytes);
}

IoResult<void> replace_file_via_tmp(pf::Under under, const stdfs::path& path, std::string_view bytes) {
  // Renamed over the old file in one step: the target is never missing.
  return write_own_file(under, path, whole(bytes), /*make_parent=*/false);
}

}  // namespace vellox::storage
