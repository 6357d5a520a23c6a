#include "platform/watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace vellox::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What a folder watch reports. Attribute changes count because they carry
// the last-write time that `touch` and copy tools set; IN_DONT_FOLLOW and
// IN_ONLYDIR keep a watch from landing on a link's target or a file that
// replaced a folder meanwhile.
constexpr std::uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
constexpr std::uint32_t kFolderMask = kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW;

constexpr std::size_t kReadBuffer = 64 * 1024;

std::string join_rel(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  out += '/';
  out += name;
  return out;
}

bool is_at_or_below(std::string_view path, std::string_view base) {
  if (base.empty()) return true;
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

}  // namespace

struct DirectoryWatch::Shared {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> overflow_requested{false};
  std::atomic<bool> resume_requested{false};
  std::atomic<std::size_t> watched{0};

  ~Shared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
};

namespace {

// The state of one watch, owned by its thread once the thread runs.
class Watcher {
 public:
  Watcher(std::shared_ptr<DirectoryWatch::Shared> shared, std::shared_ptr<const RootFolder> folder, std::string root,
          WatchSink sink, WatchOptions options)
      : shared_(std::move(shared)),
        place_(folder ? std::optional<RootPlace>(folder->place()) : std::nullopt),
        pinned_(std::move(folder)),
        root_(std::move(root)),
        sink_(std::move(sink)),
        options_(std::move(options)) {}

  // Adds the root's watch; its failure is the watch's failure, and so is
  // the caller's call to give up (options.give_up) before the walk is over.
  IoResult<void> watch_root() {
    const int wd = add_inotify_watch("", kEventMask | IN_ONLYDIR);
    if (wd < 0) return err(IoError::last());
    root_wd_ = wd;
    remember(wd, "");
    watch_tree("", nullptr);
    const bool gave_up = given_up();
    options_.give_up = nullptr;  // the running watch follows every folder that comes
    if (gave_up) return err(IoError::from_errno(ECANCELED));
    return {};
  }

  void run() {
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    std::vector<char> buffer(kReadBuffer);
    while (!ended_ && !shared_->stop.load()) {
      pollfd fds[2] = {{shared_->wake_fd, POLLIN, 0}, {shared_->inotify_fd, POLLIN, 0}};
      const bool paused = shared_->paused.load();
      const int count = paused ? 1 : 2;
      const int r = ::poll(fds, count, poll_timeout());
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(IoError::last().display());
        break;
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t value;
        (void)!::read(shared_->wake_fd, &value, sizeof value);
        if (shared_->stop.load()) break;
        if (shared_->pause_requested.exchange(false)) shared_->paused.store(true);
        if (shared_->overflow_requested.exchange(false)) {
          drain();
          shared_->paused.store(false);
          overflow(Clock::now());
        }
        if (shared_->resume_requested.exchange(false) && paused) {
          shared_->paused.store(false);
          read_all(buffer);
        }
      }
      if (!paused && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) read_all(buffer);
      if (!ended_) flush(Clock::now());
      release_root();
    }
    sink_ = nullptr;
  }

  // The watch waits holding nothing of the storage's drive open (its
  // inotify watches do not keep the drive from being unmounted).
  void release_root() { pinned_.reset(); }

 private:
  struct Item {
    WatchEvent event;
    // The first half of a rename waiting for its second half.
    bool waiting = false;
    std::uint32_t cookie = 0;
    bool folder = false;
    Clock::time_point deadline{};
    std::optional<WatchEvent> second;  // the RenamedNew that follows it
    // A folder's first half: the watches of the folder that left. Should no
    // second half come, these end, and not whatever stands under the name
    // by then (another folder may have been moved in meanwhile).
    std::vector<int> wds;
  };

  bool given_up() const { return options_.give_up && options_.give_up->load(); }

  bool should_watch(std::string_view rel) const {
    return rel.empty() || !options_.watch_folder || options_.watch_folder(rel);
  }

  // Binds wd to rel. The path that wd had is let go only when it still
  // names wd: after two folders swapped names, another watch may hold it
  // already.
  void remember(int wd, const std::string& rel) {
    auto old = wd_paths_.find(wd);
    if (old != wd_paths_.end() && old->second != rel) {
      auto held = path_wds_.find(old->second);
      if (held != path_wds_.end() && held->second == wd) path_wds_.erase(held);
    }
    wd_paths_[wd] = rel;
    path_wds_[rel] = wd;
    shared_->watched.store(wd_paths_.size());
  }

  void forget(int wd, bool remove_watch) {
    auto it = wd_paths_.find(wd);
    if (it == wd_paths_.end()) return;
    path_wds_.erase(it->second);
    wd_paths_.erase(it);
    if (remove_watch) ::inotify_rm_watch(shared_->inotify_fd, wd);
    shared_->watched.store(wd_paths_.size());
  }

  std::vector<int> subtree_wds(const std::string& rel) const {
    std::vector<int> out;
    auto self = path_wds_.find(rel);
    if (self != path_wds_.end()) out.push_back(self->second);
    // Paths below rel follow rel + "/" without a gap ("a b" sorts between "a"
    // and "a/x", so the range cannot start at rel itself).
    for (auto it = path_wds_.lower_bound(rel + "/"); it != path_wds_.end() && is_at_or_below(it->first, rel); ++it)
      out.push_back(it->second);
    return out;
  }

  void forget_subtree(const std::string& rel) {
    for (int wd : subtree_wds(rel)) forget(wd, true);
  }

  // Watches one folder. False when it cannot be watched: gone meanwhile, no
  // access, or the per-user limit reached (said once on standard error).
  bool add_watch(const std::string& rel) {
    const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
    int wd;
    if (options_.watch_limit_for_tests && wd_paths_.size() >= options_.watch_limit_for_tests &&
        !path_wds_.count(rel)) {
      wd = -1;
      errno = ENOSPC;
    } else {
      // The root may be reached through a link; the folders below never are.
      wd = add_inotify_watch(rel, rel.empty() ? kEventMask | IN_ONLYDIR : kFolderMask);
    }
    if (wd < 0) {
      if (errno == ENOSPC && !limit_reported_) {
        limit_reported_ = true;
        std::fprintf(stderr,
                     "[감시] 폴더 감시 한도(fs.inotify.max_user_watches)에 닿아 일부 폴더의 변경을 알 수 없습니다: "
                     "%s\n",
                     full.c_str());
      }
      return false;
    }
    remember(wd, rel);
    if (seen_) seen_->insert(wd);
    return true;
  }

  // Watches rel and every folder below it that should be watched, each
  // before it is listed, so that nothing created inside goes unseen. With
  // `added` (a folder that was just created), the entries found inside
  // are reported as added, since they may have come before the watch.
  void watch_tree(const std::string& rel, const Clock::time_point* added) {
    std::vector<std::string> stack{rel};
    while (!stack.empty() && !given_up()) {
      std::string folder = std::move(stack.back());
      stack.pop_back();
      if (!add_watch(folder)) continue;
      auto entries = list_dir(under(), folder.empty() ? root_ : root_ + "/" + folder);
      if (!entries) continue;
      for (auto& entry : *entries) {
        std::string child = join_rel(folder, entry.name);
        if (added) push(change(child, WatchAction::Added, *added));
        if (entry.type == EntryType::Directory && should_watch(child)) stack.push_back(std::move(child));
      }
    }
  }

  // After lost notifications: every folder of the tree watched under its
  // present path, and none that is gone.
  void resync() {
    std::unordered_set<int> seen{root_wd_};
    seen_ = &seen;
    watch_tree("", nullptr);
    seen_ = nullptr;
    std::vector<int> gone;
    for (const auto& [wd, rel] : wd_paths_)
      if (!seen.count(wd)) gone.push_back(wd);
    for (int wd : gone) forget(wd, true);
  }

  // A folder renamed inside the tree: its watches follow it, or end where
  // it is no longer to be watched.
  void rename_subtree(const std::string& from, const std::string& to) {
    for (int wd : subtree_wds(from)) {
      auto it = wd_paths_.find(wd);
      std::string moved = to + it->second.substr(from.size());
      if (should_watch(moved) && should_watch_all_parents(moved, to)) {
        remember(wd, moved);
      } else {
        forget(wd, true);
      }
    }
    if (should_watch(to) && !path_wds_.count(to)) watch_tree(to, nullptr);
  }

  // Two names exchanged in one step (renameat2 with RENAME_EXCHANGE): the
  // system reports a -> b, then b -> a, and following both as renames would
  // put every watch back where it was. Each name that now holds a folder is
  // listed again instead; adding a watch to a folder that has one gives its
  // descriptor back, so every watch below both names is bound to the path
  // where its folder now is.
  // Takes its names by value: the pass may find the root gone and end the
  // watch, which hands on and lets go of every queued event, the one that
  // held a name among them.
  void follow_exchange(std::string a, std::string b) {
    for (const std::string* rel : {&a, &b}) {
      if (ended_) return;
      const std::string full = root_ + "/" + *rel;
      auto st = stat_path(under(), full, /*follow_links=*/false);
      if (st && st->type == EntryType::Directory && should_watch(*rel)) watch_tree(*rel, nullptr);
    }
  }

  // Whether every folder between the renamed one (to) and rel is watched.
  bool should_watch_all_parents(const std::string& rel, const std::string& to) const {
    for (std::size_t slash = rel.rfind('/'); slash != std::string::npos && slash > to.size();
         slash = rel.rfind('/', slash - 1)) {
      if (!should_watch(std::string_view(rel).substr(0, slash))) return false;
    }
    return should_watch(to);
  }

  static WatchEvent change(std::string rel, WatchAction action, Clock::time_point time) {
    WatchEvent e;
    e.kind = WatchEvent::Kind::Change;
    e.path = std::move(rel);
    e.action = action;
    e.time = time;
    return e;
  }

  void push(WatchEvent e) {
    Item item;
    item.event = std::move(e);
    queue_.push_back(std::move(item));
  }

  void handle(const inotify_event& ev, Clock::time_point time) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflow(time);
      return;
    }
    auto it = wd_paths_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (ev.wd == root_wd_) return fail_root();
      if (it != wd_paths_.end()) forget(ev.wd, false);
      return;
    }
    if (it == wd_paths_.end()) return;
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      // A sub-folder's own end is reported through its parent.
      if (ev.wd == root_wd_) fail_root();
      return;
    }
    if (ev.len == 0 || ev.name[0] == '\0') return;  // the folder itself
    const std::string rel = join_rel(it->second, std::string_view(ev.name, ::strnlen(ev.name, ev.len)));
    const bool folder = ev.mask & IN_ISDIR;
    // An exchange's two renames follow each other directly.
    std::optional<Rename> previous_rename;
    if (!(ev.mask & IN_MOVED_FROM)) previous_rename = std::exchange(last_rename_, std::nullopt);

    if (ev.mask & IN_MOVED_FROM) {
      Item item;
      item.event = change(rel, WatchAction::RenamedOld, time);
      item.waiting = true;
      item.cookie = ev.cookie;
      item.folder = folder;
      item.deadline = time + options_.rename_pairing;
      if (folder) item.wds = subtree_wds(rel);
      queue_.push_back(std::move(item));
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      for (auto& item : queue_) {
        if (!item.waiting || item.cookie != ev.cookie) continue;
        item.waiting = false;
        // One rename, one time: its second half may come in a later read.
        item.second = change(rel, WatchAction::RenamedNew, item.event.time);
        // Following the rename may end the watch (its root found gone),
        // which lets go of the queued item: what is needed of it is copied.
        const std::string from = item.event.path;
        const bool was_folder = item.folder;
        if (previous_rename && previous_rename->from == rel && previous_rename->to == from) {
          follow_exchange(rel, from);
          return;
        }
        if (was_folder) rename_subtree(from, rel);
        last_rename_ = Rename{from, rel};
        return;
      }
      // Moved in from outside the tree: the folder arrives with its
      // contents, so the folder alone is reported.
      push(change(rel, WatchAction::Added, time));
      if (folder && should_watch(rel)) watch_tree(rel, nullptr);
      return;
    }
    if (ev.mask & IN_CREATE) {
      push(change(rel, WatchAction::Added, time));
      if (folder && should_watch(rel)) watch_tree(rel, &time);
      return;
    }
    if (ev.mask & IN_DELETE) {
      push(change(rel, WatchAction::Removed, time));
      if (folder) forget_subtree(rel);
      return;
    }
    if (ev.mask & (IN_MODIFY | IN_ATTRIB)) push(change(rel, WatchAction::Modified, time));
  }

  void read_all(std::vector<char>& buffer) {
    for (;;) {
      const ssize_t n = ::read(shared_->inotify_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        fail(IoError::last().display());
        return;
      }
      if (n == 0) return;
      const Clock::time_point time = Clock::now();
      for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n && !ended_;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        handle(*ev, time);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (ended_) return;
    }
  }

  // Notifications queued while paused are dropped, as the kernel drops them
  // when its queue is full.
  void drain() {
    char buffer[4096];
    while (::read(shared_->inotify_fd, buffer, sizeof buffer) > 0) {
    }
  }

  void overflow(Clock::time_point) {
    push(WatchEvent::overflow());
    resync();
  }

  int poll_timeout() const {
    std::optional<Clock::time_point> first;
    for (const auto& item : queue_)
      if (item.waiting && (!first || item.deadline < *first)) first = item.deadline;
    if (!first) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
  }

  // Hands on every event that no earlier unpaired rename half holds back;
  // a half whose wait is over counts as a removal (the entry left the tree).
  void flush(Clock::time_point now) {
    while (!queue_.empty() && !ended_) {
      Item& front = queue_.front();
      if (front.waiting) {
        if (front.deadline > now) return;
        front.waiting = false;
        front.event.action = WatchAction::Removed;
        for (int wd : front.wds) forget(wd, true);
      }
      WatchEvent first = std::move(front.event);
      std::optional<WatchEvent> second = std::move(front.second);
      queue_.pop_front();
      if (!send(std::move(first))) return;
      if (second && !send(std::move(*second))) return;
    }
  }

  bool send(WatchEvent e) {
    if (ended_) return false;
    if (!sink_(std::move(e))) ended_ = true;
    return !ended_;
  }

  void fail(const std::string& message) {
    // What was seen before the failure still goes out, unpaired halves as
    // removals.
    for (auto& item : queue_) item.deadline = Clock::time_point::min();
    flush(Clock::time_point::max());
    send(WatchEvent::error(message));
    ended_ = true;
  }

  void fail_root() { fail(IoError::from_errno(ENOENT).display() + ": " + root_); }

  // The storage's root folder for the pass at hand: opened again from its
  // place at the first need and let go when the pass is over. A path that
  // no longer leads to that folder ends the watch, as the root's own end
  // does. Null after that, and for a folder outside every storage.
  const std::shared_ptr<const RootFolder>& root_folder() {
    if (!pinned_ && place_ && !ended_) {
      auto opened = place_->open();
      if (opened)
        pinned_ = std::move(opened).value();
      else
        fail_root();
    }
    return pinned_;
  }

  Under under() { return place_ ? Under(root_folder()) : Under(outside); }

  // inotify takes a path. Below a storage's root folder the folder is first
  // opened from the root's descriptor, and the watch is put on what that
  // descriptor holds: a folder swapped for a link meanwhile is not followed
  // out of the storage.
  int add_inotify_watch(const std::string& rel, std::uint32_t mask) {
    if (!place_) {
      const std::string full = rel.empty() ? root_ : root_ + "/" + rel;
      return ::inotify_add_watch(shared_->inotify_fd, full.c_str(), mask);
    }
    const auto& root = root_folder();
    if (!root) {
      errno = ENOENT;
      return -1;
    }
    auto opened = beneath::open(*root, rel.empty() ? std::string(".") : rel, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
      errno = opened.error().os_code().value_or(ENOENT);
      return -1;
    }
    const std::string held = "/proc/self/fd/" + std::to_string(opened->get());
    return ::inotify_add_watch(shared_->inotify_fd, held.c_str(), mask & ~IN_DONT_FOLLOW);
  }

  std::shared_ptr<DirectoryWatch::Shared> shared_;
  std::optional<RootPlace> place_;  // none: a folder outside every storage
  std::shared_ptr<const RootFolder> pinned_;
  std::string root_;
  WatchSink sink_;
  WatchOptions options_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> wd_paths_;
  std::map<std::string, int> path_wds_;
  std::deque<Item> queue_;
  // The rename just paired, while nothing but the first half of another
  // rename has come after it.
  struct Rename {
    std::string from;
    std::string to;
  };
  std::optional<Rename> last_rename_;
  std::unordered_set<int>* seen_ = nullptr;
  bool limit_reported_ = false;
  bool ended_ = false;
};

}  // namespace

DirectoryWatch::~DirectoryWatch() { stop(); }

void DirectoryWatch::stop() {
  if (!thread_.joinable()) return;
  shared_->stop.store(true);
  shared_->wake();
  thread_.join();
}

std::size_t DirectoryWatch::watched_folders() const { return shared_->watched.load(); }

void DirectoryWatch::pause_for_tests() {
  shared_->pause_requested.store(true);
  shared_->wake();
  while (running() && !shared_->paused.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DirectoryWatch::simulate_overflow() {
  shared_->overflow_requested.store(true);
  shared_->wake();
}

void DirectoryWatch::resume_for_tests() {
  shared_->resume_requested.store(true);
  shared_->wake();
}

IoResult<std::unique_ptr<DirectoryWatch>> watch_directory(const std::filesystem::path& root, WatchSink sink,
                                                          WatchOptions options) {
  return start_watch(nullptr, root, std::move(sink), std::move(options));
}

IoResult<std::unique_ptr<DirectoryWatch>> watch_root_folder(std::shared_ptr<const RootFolder> folder, WatchSink sink,
                                                            WatchOptions options) {
  if (!folder) return err(IoError::from_kind(IoKind::NotFound, "저장 폴더가 열려 있지 않습니다"));
  const std::filesystem::path root = folder->path();
  return start_watch(std::move(folder), root, std::move(sink), std::move(options));
}

IoResult<std::unique_ptr<DirectoryWatch>> start_watch(std::shared_ptr<const RootFolder> folder,
                                                      const std::filesystem::path& root, WatchSink sink,
                                                      WatchOptions options) {
  if (root.native().find('\0') != std::string::npos) return err(IoError::from_errno(EINVAL));
  auto shared = std::make_shared<DirectoryWatch::Shared>();
  shared->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (shared->inotify_fd < 0) return err(IoError::last());
  shared->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake_fd < 0) return err(IoError::last());

  auto watcher = std::make_unique<Watcher>(shared, std::move(folder), root.native(), std::move(sink), std::move(options));
  VELLOX_TRY(watcher->watch_root());
  watcher->release_root();

  std::unique_ptr<DirectoryWatch> watch(new DirectoryWatch());
  watch->shared_ = shared;
  auto running = watch->running_;
  running->store(true);
  try {
    watch->thread_ = std::thread([w = std::move(watcher), running]() mutable {
      w->run();
      w.reset();  // the sink goes before the thread counts as ended
      running->store(false);
    });
  } catch (const std::system_error& e) {
    running->store(false);
    return err(IoError::from_errno(e.code().value() ? e.code().value() : EAGAIN));
  }
  return watch;
}

}  // namespace vellox::platform
