#include "storage/atomic.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "platform/fs.h"

namespace vellox::storage {

namespace pf = vellox::platform;
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kNoParentText = "상위 폴더가 없는 경로";

// Every writer of one target uses the same "<path>.tmp"; two at once would
// remove or rename each other's temporary file. Writers of one path
// therefore take turns, process-wide.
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

// One key per file whatever the spelling: the real folder plus the name.
std::string lock_key(const stdfs::path& target) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(target, ec);
  if (ec) abs = target;
  abs = abs.lexically_normal();
  if (auto real_parent = pf::canonical(abs.parent_path())) return (*real_parent / abs.filename()).native();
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
ModeChoice mode_for(const stdfs::path& target) {
  auto st = pf::stat_path(target, /*follow_links=*/true);
  if (st && st->type == pf::EntryType::File) return {static_cast<mode_t>(st->mode & 0777), true};
  return {};
}

void remove_quietly(const stdfs::path& p) { (void)pf::remove_file(p); }

// Writes bytes into a fresh "<path>.tmp". A stale file or link of that name
// is removed first, never written through; the new one is created
// exclusively. On failure nothing of it is left behind.
IoResult<void> write_tmp(const stdfs::path& tmp, std::string_view bytes, ModeChoice mode) {
  if (pf::exists(tmp)) {
    auto removed = pf::remove_file(tmp);
    if (!removed && !removed.error().is_not_found()) return removed;
  }
  auto written = pf::write_new_file(tmp, bytes, mode.mode, mode.exact);
  if (!written) {
    // An already-exists failure means someone else created the name since;
    // that file is not ours to remove.
    if (written.error().kind() != IoKind::AlreadyExists) remove_quietly(tmp);
    return written;
  }
  return {};
}

}  // namespace

IoResult<void> atomic_write(const stdfs::path& path_in, std::string_view bytes) {
  auto target = checked_target(path_in);
  if (!target) return err(std::move(target).error());
  const stdfs::path& path = *target;

  if (auto made = pf::create_dirs(path.parent_path()); !made) return made;

  PathLocks::Guard guard(path_locks(), lock_key(path));
  const stdfs::path tmp = tmp_path_of(path);
  if (auto w = write_tmp(tmp, bytes, mode_for(path)); !w) return w;
  if (auto r = pf::replace_file(tmp, path); !r) {
    remove_quietly(tmp);
    return r;
  }
  return {};
}

IoResult<SaveOutcome> safe_save(const stdfs::path& path_in, std::string_view bytes) {
  auto target = checked_target(path_in);
  if (!target) return err(std::move(target).error());
  const stdfs::path& path = *target;

  PathLocks::Guard guard(path_locks(), lock_key(path));

  bool has_old = true;
  auto old = pf::read_file(path);
  if (!old) {
    if (!old.error().is_not_found()) return err(std::move(old).error());
    has_old = false;
  } else if (*old == bytes) {
    return SaveOutcome::Unchanged;
  }

  // The parent folder is not created here: a memo whose folder has gone
  // must fail rather than bring the folder back.
  const stdfs::path tmp = tmp_path_of(path);
  if (auto w = write_tmp(tmp, bytes, has_old ? mode_for(path) : ModeChoice{}); !w) return err(std::move(w).error());

  // A new file must not replace one that appeared meanwhile; an old file is
  // replaced in one rename, so the target is never missing and never half
  // written.
  auto placed = has_old ? pf::replace_file(tmp, path) : pf::move_no_replace(tmp, path);
  if (!placed) {
    remove_quietly(tmp);
    return err(std::move(placed).error());
  }
  return SaveOutcome::Written;
}

IoResult<void> replace_file_via_tmp(const stdfs::path& path_in, std::string_view bytes) {
  auto target = checked_target(path_in);
  if (!target) return err(std::move(target).error());
  const stdfs::path& path = *target;

  PathLocks::Guard guard(path_locks(), lock_key(path));
  const stdfs::path tmp = tmp_path_of(path);
  if (pf::exists(tmp)) {
    auto removed = pf::remove_file(tmp);
    if (!removed && !removed.error().is_not_found()) {
      remove_quietly(tmp);
      return removed;
    }
  }
  if (auto w = write_tmp(tmp, bytes, mode_for(path)); !w) return w;
  // Renamed over the old file in one step: the target is never missing.
  if (auto r = pf::replace_file(tmp, path); !r) {
    remove_quietly(tmp);
    return r;
  }
  return {};
}

IoResult<void> move_path(const stdfs::path& from, const stdfs::path& to) { return pf::move_no_replace(from, to); }

IoResult<void> set_hidden_attribute(const stdfs::path& path) {
  auto st = pf::stat_path(path, /*follow_links=*/false);
  if (!st) return err(std::move(st).error());
  return {};
}

}  // namespace vellox::storage
