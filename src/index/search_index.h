#pragma once
// The search index of the connected storage, as shared state: every memo's
// path, title, created stamp, file time and lines in memory, so that a search
// never reads the disk. It serves one storage root at a time, loads on a
// thread of its own (memo_index.h) and follows the change batches that reach
// it. All fields sit under one lock; `ready` wakes whoever waits for a load.
#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <thread>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <variant>
#include <vector>

#include "index/changes.h"
#include "memo/format.h"

namespace vellox::index {

// A created stamp in eight bytes (the index holds a hundred thousand).
struct PackedStamp {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  bool has_time = false;
  bool present = false;

  static PackedStamp of(const std::optional<memo::CreatedStamp>& stamp);
  std::optional<memo::CreatedStamp> stamp() const;
  bool operator==(const PackedStamp&) const = default;
};

// How the fold of a memo's text relates to the text, learnt by the first
// search that folds it: only ASCII letters change; other characters change
// too, but every byte stays where it was; or byte offsets move.
enum class FoldKind : std::uint8_t { Unknown, AsciiOnly, Aligned, Shifted };

// One memo as the index holds it: all its lines in one buffer, each line but
// the last followed by '\n' (a line never holds one), so a memo costs one
// allocation however many lines it has.
class IndexRecord {
 public:
  IndexRecord() = default;
  IndexRecord(const std::vector<std::string>& lines, const std::optional<memo::CreatedStamp>& created,
              std::optional<std::uint64_t> modified_ms, std::optional<std::uint64_t> file_size = std::nullopt);

  const std::string& text() const { return text_; }
  std::uint32_t line_count() const { return line_count_; }
  // The first title line (memo format's rule), -1 when there is none.
  std::int32_t title_line() const { return title_line_; }
  std::optional<std::uint64_t> modified_ms() const {
    return has_modified_ ? std::optional<std::uint64_t>(modified_ms_) : std::nullopt;
  }
  // The file's size in bytes when it was read; none when unknown (a cache
  // written without sizes), and then the record never stands for a file
  // without reading it.
  std::optional<std::uint64_t> file_size() const {
    return has_size_ ? std::optional<std::uint64_t>(file_size_) : std::nullopt;
  }
  const PackedStamp& created() const { return created_; }
  std::optional<std::string> created_text() const;
  std::string title() const;
  std::vector<std::string> lines() const;

  // Calls fn(index, line) for each line in order until fn answers false.
  template <class F>
  void for_each_line(F&& fn) const {
    if (line_count_ == 0) return;
    std::string_view rest = text_;
    for (std::uint32_t i = 0;; ++i) {
      const auto end = rest.find('\n');
      if (!fn(i, rest.substr(0, end))) return;
      if (end == std::string_view::npos) return;
      rest.remove_prefix(end + 1);
    }
  }

  // Builders for the cache reader: the text as joined lines with its count.
  void set_text(std::string text, std::uint32_t line_count);
  void set_created(PackedStamp stamp) { created_ = stamp; }
  void set_modified(std::optional<std::uint64_t> ms) {
    has_modified_ = ms.has_value();
    modified_ms_ = ms.value_or(0);
  }
  void set_file_size(std::optional<std::uint64_t> size) {
    has_size_ = size.has_value();
    file_size_ = size.value_or(0);
  }

  // Written only by a search, which holds the index lock and hands each
  // record to one of its threads. Learnt with the kind: whether the text is
  // UTF-8 throughout, so that its runs go into an answer unchecked.
  FoldKind fold_kind() const { return fold_kind_; }
  bool whole_utf8() const { return fold_kind_ != FoldKind::Unknown && whole_utf8_; }
  void set_fold_kind(FoldKind kind, bool whole_utf8) const {
    fold_kind_ = kind;
    whole_utf8_ = whole_utf8;
  }

  bool operator==(const IndexRecord& o) const {
    return text_ == o.text_ && modified_ms_ == o.modified_ms_ && line_count_ == o.line_count_ &&
           title_line_ == o.title_line_ && created_ == o.created_ && has_modified_ == o.has_modified_ &&
           file_size_ == o.file_size_ && has_size_ == o.has_size_;
  }

 private:
  std::string text_;
  std::uint64_t modified_ms_ = 0;
  std::uint64_t file_size_ = 0;
  std::uint32_t line_count_ = 0;
  std::int32_t title_line_ = -1;
  PackedStamp created_;
  bool has_modified_ = false;
  bool has_size_ = false;
  mutable FoldKind fold_kind_ = FoldKind::Unknown;
  mutable bool whole_utf8_ = false;
};

// Ordered by the paths' bytes: a folder's memos are one run of keys (those
// that begin with "<folder>/"), so a removal or a move finds them without
// looking at the rest of the index.
using IndexMap = std::map<std::string, IndexRecord>;

// One memo in its plain form: what the cache file holds per entry.
struct IndexEntry {
  std::string path;
  std::string title;
  std::optional<std::string> created;  // YYYY-MM-DD or YYYY-MM-DD HH:MM
  std::optional<std::uint64_t> modified_ms;
  std::vector<std::string> lines;
  std::optional<std::uint64_t> size;  // the file's bytes when it was read
  bool operator==(const IndexEntry&) const = default;
};
IndexEntry to_entry(const std::string& path, const IndexRecord& record);

// The served storage is being read; batches that arrive meanwhile wait here
// and are applied, in order, to what the load found.
struct Loading {
  std::vector<ChangeBatch> pending;
};
struct Loaded {
  IndexMap entries;
};

struct ServedIndex {
  std::filesystem::path root;
  // The storage's root folder as it was when the index was pointed at it:
  // every read of the index is beneath that folder, the loading thread's
  // (which opens it again for the load) and the change batches' (beneath
  // the folder the batch opened) alike; nothing of it is held open while
  // the index waits. None: the folder could not be opened, and the load
  // fails.
  std::optional<platform::RootPlace> place;
  std::optional<std::filesystem::path> cache_path;  // none: no cache read or written
  std::variant<Loading, Loaded> state;
  bool dirty = false;  // the map may differ from the cache file
  // The last load could not scan the storage: the map is empty and no
  // picture of the storage. Searches and the watch load it again; changes
  // are not applied to it and it is never saved.
  bool load_failed = false;

  bool loading() const { return std::holds_alternative<Loading>(state); }
  IndexMap* entries() {
    auto* loaded = std::get_if<Loaded>(&state);
    return loaded ? &loaded->entries : nullptr;
  }
  const IndexMap* entries() const {
    auto* loaded = std::get_if<Loaded>(&state);
    return loaded ? &loaded->entries : nullptr;
  }
};

class SearchIndex {
 public:
  std::mutex mutex;
  // Notified, all waiters at once, when a load ends (installed or failed)
  // and when the index is detached.
  std::condition_variable ready;
  std::optional<ServedIndex> current;  // guarded by mutex
  std::uint64_t generation = 0;        // guarded by mutex; raised by every switch and detach
  std::uint32_t ready_count = 0;       // guarded by mutex; raised by every load that ends
  std::uint64_t search_waiters = 0;    // guarded by mutex; the ticket of the newest search to wait

  // The loading threads (start_index_load), joined before the application
  // ends (stop_index_loads): a load left running at exit would go on reading
  // while what it reads with is torn down. stopping makes a running load
  // give up at its next memo.
  std::atomic<bool> stopping{false};
  struct Loader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set as its last step
  };
  std::mutex loaders_mutex;
  std::vector<Loader> loaders;  // guarded by loaders_mutex

  SearchIndex() = default;
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;
  ~SearchIndex();

  // Whether the index serves root (the same path, component by component,
  // names' case exact) and, when folder is given, that very folder by the
  // rule of its place (RootPlace::holds: another folder put at the path, or
  // another drive's under the same made-up numbers, is another storage).
  // The folder served, showing other numbers now (its drive back as another
  // device), is remembered with them. Call under the lock.
  bool serves(const std::filesystem::path& root, const platform::RootFolder* folder = nullptr);
};

// The same folder written two ways ("a/b", "a//b/", "a/./b") counts once.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

// Points the index at root unless it serves root already with a load that
// did not fail (answers none). Otherwise the storage served so far is saved
// (when dirty), the generation raised and root served as Loading, and the
// new generation is answered: the caller starts the load that carries it.
// With again, root is loaded anew even where it is served (no watch saw
// what changed on its disk for a while): the load takes what is saved of
// it as its cache and reads only the memos that changed.
std::optional<std::uint64_t> reset_index(SearchIndex& index, std::shared_ptr<const platform::RootFolder> folder,
                                         const std::filesystem::path& root,
                                         const std::optional<std::filesystem::path>& cache_path, bool again = false);
// Before the storage is swapped under the index (restore, storage move):
// saves, raises the generation, serves nothing, wakes every waiter.
void flush_index_before_swap(SearchIndex& index);
// Saves the cache of the served storage when it has unsaved changes.
void save_search_index_cache(SearchIndex& index);
// Makes every load give up and waits for the loading threads to end; no
// load starts after it. For the end of the application.
void stop_index_loads(SearchIndex& index);

// Hands a batch of changes to the index when it serves root: applied when
// loaded (the index then has unsaved changes), queued while loading, dropped
// for another root, for no root, and while the last load had failed (the
// next load reads the disk anyway). Everything that changes memos outside
// the watcher's sight calls it (memo_index.cpp).
void update_index_with_changes(SearchIndex& index, platform::Under under, const std::filesystem::path& root,
                               const ChangeBatch& batch);

// For each path, whether the index, loaded for root, holds a memo there
// (all false when it serves another root, loads or failed to load).
std::vector<bool> holds_memos(SearchIndex& index, platform::Under under, const std::filesystem::path& root,
                              const std::vector<std::string>& paths);

// The cache file of a storage: $XDG_CACHE_HOME/Vellox/cache/<id>/index.json
// (the cache folder of the platform). None without a cache folder or for an
// id that is not 1 to 64 letters, digits and hyphens.
std::optional<std::filesystem::path> index_cache_path(std::string_view storage_id);

// Paths the index and the watcher pass over: a segment beginning with "."
// (the trash, the image store, the marker), or a last segment that is an
// interrupted save's leftover (".md.tmp", ".md.bak") or a desktop's own
// file ("thumbs.db", "desktop.ini"), in any letter case. An empty path is
// not ignored.
bool is_ignored_path(std::string_view path);

}  // namespace vellox::index
