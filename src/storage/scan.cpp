#include "storage/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "memo/format.h"
#include "platform/thread_pool.h"
#include "text/unicode.h"

namespace vellox::storage {

namespace fs = std::filesystem;

namespace {

// Decodes one UTF-8 sequence at s[i]; advances i. Nothing for an invalid
// sequence (the caller has already checked validity, so this is a guard).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Code points that have no lower-case mapping of their own and never take
// part in a context-dependent one: Korean and CJK text, the common
// punctuation blocks. Names made only of these (and ASCII) are lowered
// without ICU, which keeps the scan of a large Korean storage cheap.
bool is_caseless(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7A3)     // Hangul syllables
         || (c >= 0x1100 && c <= 0x11FF)  // Hangul Jamo
         || (c >= 0x3130 && c <= 0x318F)  // Hangul compatibility Jamo
         || (c >= 0x3000 && c <= 0x303F)  // CJK symbols and punctuation
         || (c >= 0x4E00 && c <= 0x9FFF)  // CJK unified ideographs
         || (c >= 0x2000 && c <= 0x206F)  // general punctuation
         || (c >= 0xFF01 && c <= 0xFF20)  // full-width punctuation and digits
         || (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// The full Unicode lower-case form used as the first sort key.
std::string lower_key(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    auto c = next_code_point(name, i);
    if (!c) return text::to_lower_full(name);
    if (*c < 0x80) {
      const char ch = static_cast<char>(*c);
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    } else if (is_caseless(*c)) {
      out.append(name.substr(start, i - start));
    } else {
      return text::to_lower_full(name);
    }
  }
  return out;
}

std::string join_relative(std::string_view relative, std::string_view name) {
  if (relative.empty()) return std::string(name);
  std::string out;
  out.reserve(relative.size() + 1 + name.size());
  out.append(relative);
  out.push_back('/');
  out.append(name);
  return out;
}

// "YYYY-MM-DD HH:MM"; written by hand, as this runs once per memo.
std::optional<std::string> stamp_text(platform::FileTimeMs time) {
  auto stamp = memo::make_local_stamp(time);
  if (!stamp) return std::nullopt;
  const auto t = stamp->time.value_or(memo::StampTime{});
  std::string out(16, '0');
  auto put = [&out](std::size_t at, unsigned value, std::size_t width) {
    for (std::size_t k = width; k-- > 0; value /= 10) out[at + k] = static_cast<char>('0' + value % 10);
  };
  put(0, stamp->year, 4);  // 1 to 9999: a stamp must read back
  out[4] = '-';
  put(5, stamp->month, 2);
  out[7] = '-';
  put(8, stamp->day, 2);
  out[10] = ' ';
  put(11, t.hour, 2);
  out[13] = ':';
  put(14, t.minute, 2);
  return out;
}

// Sorts items by the name that `name_of` gives, with the lower-case key
// computed once per item.
template <class T, class F>
void sort_by_name(std::vector<T>& items, F name_of) {
  if (items.size() < 2) return;
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(lower_key(name_of(items[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return name_of(items[a.second]) < name_of(items[b.second]);
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

void collect_folder(const FolderNode& folder, std::vector<const MemoNode*>& out) {
  for (const auto& m : folder.memos) out.push_back(&m);
  for (const auto& f : folder.folders) collect_folder(f, out);
}

}  // namespace

bool is_memo_file_name(std::string_view name) {
  // The lower-case form ends in ".md" exactly when the last three bytes are
  // '.', 'm' or 'M', 'd' or 'D': no other character lowers to these.
  if (name.size() < 4) return false;
  const auto tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

bool is_volume_trash_name(std::string_view name) { return name == ".Trash" || name.starts_with(".Trash-"); }

bool tree_name_less(std::string_view a, std::string_view b) {
  const auto ka = lower_key(a);
  const auto kb = lower_key(b);
  if (ka != kb) return ka < kb;
  return a < b;
}

namespace {

// The scan is split into small tasks that any of a few threads may run: the
// listing of one folder (which reads the times of its first memos with it)
// and the times of a further slice of a large folder's memos. A storage with
// one big folder, or thousands of memos in its root, is then read on every
// thread as well as a storage of many folders. Each folder's results are
// kept in its own node; the tree is put together and sorted afterwards
// exactly as a scan on one thread would.

// The most memos whose times one task reads.
constexpr std::size_t kMemosPerTask = 256;

// The most threads one scan uses, the caller's included. Most of a scan is
// the kernel's work per entry, which spreads over threads; beyond this they
// only contend.
constexpr std::size_t kMaxScanThreads = 8;

// The folder a scan starts from, which every folder's path is built on.
struct ScanBase {
  std::string folder;   // as the caller named it
  std::size_t cut = 0;  // the bytes of its own relative path and a '/', which every path below begins with
};

struct ScanFolder {
  const ScanBase* base = nullptr;
  std::string name;
  std::string relative;         // storage-relative path
  std::uint32_t depth = 0;      // of this folder's own node
  bool readable = false;        // an unreadable folder is left out
  std::vector<MemoNode> memos;  // listing order until finished
  std::vector<char> timed;      // per memo: its times were read
  // Memos whose times a later task reads: their names and their places.
  std::vector<std::string> untimed_names;
  std::vector<std::size_t> untimed_index;
  std::vector<std::unique_ptr<ScanFolder>> folders;  // listing order
  // The listing and each slice of untimed memos; whoever ends the last one
  // finishes the folder.
  std::atomic<std::size_t> parts_left{1};
};

struct ScanTask {
  ScanFolder* folder = nullptr;
  bool list = true;  // else: read the times of untimed memos [begin, end)
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The folder's absolute path, made when the folder is read and dropped
// after: a path object of a folder far down a chain holds an entry for
// every level above it, which kept for every folder would make a chain
// quadratic in memory.
fs::path absolute_path(const ScanFolder& f) {
  const ScanBase& base = *f.base;
  if (f.relative.size() <= base.cut) return fs::path(base.folder);
  std::string text;
  text.reserve(base.folder.size() + 1 + f.relative.size() - base.cut);
  text.append(base.folder);
  if (!text.ends_with('/')) text.push_back('/');
  text.append(f.relative, base.cut);
  return fs::path(std::move(text));
}

void set_times(MemoNode& memo, const platform::FileTimes& times) {
  if (times.created) memo.created = stamp_text(*times.created);
  memo.modified = times.modified;
  memo.size = times.size;
}

// Drops the memos that vanished meanwhile and sorts the rest: the folder's
// memos are then final.
void finish_folder(ScanFolder& f) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < f.memos.size(); ++i) {
    if (!f.timed[i]) continue;
    if (kept != i) f.memos[kept] = std::move(f.memos[i]);
    ++kept;
  }
  f.memos.resize(kept);
  f.timed = {};
  f.untimed_names = {};
  f.untimed_index = {};
  sort_by_name(f.memos, [](const MemoNode& m) -> const std::string& { return m.stem; });
}

void part_done(ScanFolder& f) {
  if (f.parts_left.fetch_sub(1, std::memory_order_acq_rel) == 1) finish_folder(f);
}

// Lists f. Only the listing itself can fail; the caller decides what an
// unreadable folder means. The sub-folders and the slices of memos still
// to read are returned as tasks; f.parts_left counts the slices.
IoResult<std::vector<ScanTask>> list_folder(platform::Under under, ScanFolder& f) {
  std::size_t asked = 0;
  auto listing =
      platform::list_dir_with_times(under, absolute_path(f), [&asked](std::string_view name, platform::EntryType type) {
        return type == platform::EntryType::File && !name.empty() && name[0] != '.' && is_memo_file_name(name) &&
               asked++ < kMemosPerTask;
      });
  if (!listing) return err(std::move(listing).error());

  std::vector<ScanTask> tasks;
  for (auto& entry : *listing) {
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '.') continue;
    if (!text::is_valid_utf8(name)) continue;
    // Links of every kind are skipped, file or folder: following them could
    // leave the storage or loop. Sockets, pipes and devices are never memos.
    if (entry.type == platform::EntryType::Directory) {
      auto sub = std::make_unique<ScanFolder>();
      sub->base = f.base;
      sub->name = name;
      sub->relative = join_relative(f.relative, name);
      sub->depth = f.depth + 1;
      tasks.push_back(ScanTask{sub.get(), true, 0, 0});
      f.folders.push_back(std::move(sub));
    } else if (entry.type == platform::EntryType::File) {
      if (!is_memo_file_name(name)) continue;
      MemoNode memo;
      memo.stem = name.substr(0, name.size() - 3);
      memo.path = join_relative(f.relative, name);
      // Times not read with the listing: beyond the first memos, or the
      // memo vanished meanwhile (then it is found missing again).
      if (entry.times) {
        set_times(memo, *entry.times);
      } else {
        f.untimed_names.push_back(name);
        f.untimed_index.push_back(f.memos.size());
      }
      f.timed.push_back(entry.times ? 1 : 0);
      f.memos.push_back(std::move(memo));
    }
  }
  const std::size_t untimed = f.untimed_names.size();
  for (std::size_t begin = 0; begin < untimed; begin += kMemosPerTask) {
    tasks.push_back(ScanTask{&f, false, begin, std::min(untimed, begin + kMemosPerTask)});
    f.parts_left.fetch_add(1, std::memory_order_relaxed);
  }
  f.readable = true;
  return tasks;
}

void read_untimed(platform::Under under, ScanFolder& f, std::size_t begin, std::size_t end) {
  auto times = platform::entry_times(under, absolute_path(f),
                                    std::span<const std::string>(f.untimed_names).subspan(begin, end - begin));
  if (!times) return;  // the folder went away: so did its memos
  for (std::size_t k = 0; k < times->size(); ++k) {
    if (!(*times)[k]) continue;
    const std::size_t i = f.untimed_index[begin + k];
    set_times(f.memos[i], *(*times)[k]);
    f.timed[i] = 1;
  }
}

// The tasks of one scan. The calling thread works through them; helpers from
// the process's pool for blocking work join in while tasks wait and nobody
// is idle. The tasks touch folders that live with the caller, so the scan
// ends only once no helper is inside a task; a helper that the pool starts
// after that finds the scan over and leaves, which is why helpers share the
// pool's state rather than borrow it.
class ScanPool : public std::enable_shared_from_this<ScanPool> {
 public:
  // The root is held by the caller, which waits for every task (run()); a
  // helper that starts after that finds the pool over and reads nothing.
  ScanPool(platform::Under under, std::size_t max_threads)
      : under(under), max_helpers_(max_threads > 0 ? max_threads - 1 : 0) {}

  void push(std::vector<ScanTask>& tasks) {
    if (tasks.empty()) return;
    std::lock_guard lock(mutex_);
    if (failure_) return;
    for (const auto& t : tasks) queue_.push_back(t);
    outstanding_ += tasks.size();
    // Every queued task beyond the idle threads would wait: ask for helpers
    // for them while the limit allows.
    std::size_t waiting = queue_.size();
    while (waiting > idle_ && helpers_ < max_helpers_) {
      try {
        platform::blocking_pool().submit([self = shared_from_this()] { self->help(); });
      } catch (const std::system_error&) {
        break;  // the threads already working take its share
      }
      ++helpers_;
      --waiting;
    }
    cv_.notify_all();
  }

  // Runs tasks on the calling thread until all are done, then waits for the
  // helpers still inside a task; rethrows the first exception a task threw.
  void run() {
    {
      std::unique_lock lock(mutex_);
      ++inside_;
    }
    work();
    std::unique_lock lock(mutex_);
    over_ = true;
    cv_.wait(lock, [this] { return inside_ == 0; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  const platform::Under under;
  void help() {
    {
      std::lock_guard lock(mutex_);
      if (over_) return;
      ++inside_;
    }
    work();
  }

  // Leaves with inside_ counted down.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return failure_ || !queue_.empty() || outstanding_ == 0; });
      --idle_;
      if (failure_ || queue_.empty()) break;  // failed, or nothing left anywhere
      ScanTask task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        run_task(task);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        cv_.notify_all();
        break;
      }
      lock.lock();
      if (--outstanding_ == 0) cv_.notify_all();
    }
    if (--inside_ == 0) cv_.notify_all();
  }

  void run_task(ScanTask task) {
    for (;;) {
      ScanFolder& f = *task.folder;
      if (!task.list) {
        read_untimed(under, f, task.begin, task.end);
        part_done(f);
        return;
      }
      auto tasks = list_folder(under, f);
      if (!tasks) return;  // an unreadable sub-folder is only missing
      // The first sub-folder is listed next on this thread, the rest wait
      // for any: down a chain of single folders no level waits for a
      // thread to take it up.
      const bool go_on = !tasks->empty() && tasks->front().list && !failed();
      const ScanTask next = go_on ? tasks->front() : ScanTask{};
      if (go_on) tasks->erase(tasks->begin());
      push(*tasks);
      part_done(f);
      if (!go_on) return;
      task = next;
    }
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
  }

  const std::size_t max_helpers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ScanTask> queue_;
  std::size_t outstanding_ = 0;  // queued or running
  std::size_t idle_ = 0;         // threads waiting for a task
  std::size_t inside_ = 0;       // threads between entering and leaving work
  std::size_t helpers_ = 0;      // helpers asked of the pool
  bool over_ = false;            // the caller has finished; late helpers leave
  std::exception_ptr failure_;
};

FolderNode folder_node(ScanFolder& f, std::vector<std::string>& unlisted);

// The tree below a scanned folder; its memos are final already.
StorageTree assemble(ScanFolder& f, std::vector<std::string>& unlisted) {
  StorageTree tree;
  tree.memos = std::move(f.memos);
  for (auto& sub : f.folders) {
    if (sub->readable) tree.folders.push_back(folder_node(*sub, unlisted));
    else unlisted.push_back(std::move(sub->relative));
  }
  sort_by_name(tree.folders, [](const FolderNode& n) -> const std::string& { return n.name; });
  return tree;
}

FolderNode folder_node(ScanFolder& f, std::vector<std::string>& unlisted) {
  StorageTree sub = assemble(f, unlisted);
  FolderNode node;
  node.name = std::move(f.name);
  node.path = std::move(f.relative);
  node.depth = f.depth;
  node.too_deep = f.depth > kMaxFolderDepth;
  node.folders = std::move(sub.folders);
  node.memos = std::move(sub.memos);
  return node;
}

}  // namespace

IoResult<StorageTree> scan_storage(platform::Under under, const fs::path& folder, std::string_view relative,
                                   std::uint32_t depth) {
  return scan_storage(under, folder, relative, depth, std::min<std::size_t>(kMaxScanThreads, std::max(1u, std::thread::hardware_concurrency())));
}

IoResult<StorageTree> scan_storage(platform::Under under, const fs::path& folder, std::string_view relative, std::uint32_t depth,
                                   std::size_t max_threads) {
  const ScanBase base{folder.native(), relative.empty() ? 0 : relative.size() + 1};
  ScanFolder root;
  root.base = &base;
  root.relative = std::string(relative);
  root.depth = depth - 1;  // its sub-folders get `depth`
  // The root is listed here, so that its failure is the scan's.
  auto tasks = VELLOX_TRY(list_folder(under, root));
  {
    auto pool = std::make_shared<ScanPool>(under, max_threads);
    pool->push(tasks);
    part_done(root);
    pool->run();
  }
  std::vector<std::string> unlisted;
  StorageTree tree = assemble(root, unlisted);
  tree.unlisted = std::move(unlisted);
  return tree;
}

std::vector<const MemoNode*> collect_tree_memos(const StorageTree& tree) {
  std::vector<const MemoNode*> out;
  for (const auto& m : tree.memos) out.push_back(&m);
  for (const auto& f : tree.folders) collect_folder(f, out);
  return out;
}

void serialize_memo_nodes(Json& out, const std::vector<MemoNode>& memos) {
  Json list = Json::array();
  for (const auto& m : memos) {
    Json item = Json::object();
    item["stem"] = m.stem;
    item["path"] = m.path;
    item["created"] = m.created ? Json(*m.created) : Json(nullptr);
    item["modifiedMs"] = (m.modified && *m.modified >= 0) ? Json(*m.modified) : Json(nullptr);
    list.push_back(std::move(item));
  }
  out["memos"] = std::move(list);
}

void serialize_folder_nodes(Json& out, const std::vector<FolderNode>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) {
    Json item = Json::object();
    item["name"] = f.name;
    item["path"] = f.path;
    item["depth"] = f.depth;
    item["tooDeep"] = f.too_deep;
    serialize_folder_nodes(item, f.folders);
    serialize_memo_nodes(item, f.memos);
    list.push_back(std::move(item));
  }
  out["folders"] = std::move(list);
}

Json storage_tree_to_json(const StorageTree& tree) {
  Json out = Json::object();
  serialize_folder_nodes(out, tree.folders);
  serialize_memo_nodes(out, tree.memos);
  return out;
}

}  // namespace vellox::storage
