/*
 * Keeps the in-memory picture of one storage: it packs memo lines into compact records, unpacks
 * them again, and decides which storage root the picture stands for. A switch saves the old cache,
 * raises the generation and starts again as Loading; a detach saves and raises it too, but leaves
 * nothing served. Functions that touch the served state take the index mutex themselves, except
 * serves, which expects its caller to hold it. The loading threads are listed under a second lock,
 * which is released before they are joined.
 */
#include "index/search_index.h"

#include "index/cache_file.h"
#include "platform/dirs.h"
#include "storage/marker.h"
#include "storage/storage_path.h"
#include "text/unicode.h"

namespace vellox::index {

namespace fs = std::filesystem;

// --- one memo

PackedStamp PackedStamp::of(const std::optional<memo::CreatedStamp>& stamp) {
  // Absent parts stay zero, so the defaulted operator== finds two stamps without a time equal,
  // while has_time keeps a stamp at 00:00 apart from one with no time.
  PackedStamp p;
  if (!stamp) return p;
  p.present = true;
  p.year = stamp->year;
  p.month = stamp->month;
  p.day = stamp->day;
  if (stamp->time) {
    p.has_time = true;
    p.hour = stamp->time->hour;
    p.minute = stamp->time->minute;
  }
  return p;
}

std::optional<memo::CreatedStamp> PackedStamp::stamp() const {
  if (!present) return std::nullopt;
  memo::CreatedStamp s;
  s.year = year;
  s.month = month;
  s.day = day;
  if (has_time) s.time = memo::StampTime{hour, minute};
  return s;
}

IndexRecord::IndexRecord(const std::vector<std::string>& lines, const std::optional<memo::CreatedStamp>& created,
                         std::optional<std::uint64_t> modified_ms, std::optional<std::uint64_t> file_size) {
  // The exact joined length: lines of 4, 0 and 5 bytes need 9 plus 2 separators, 11 in all. An
  // empty list is handled apart because size() - 1 would wrap around.
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (const auto& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // The count goes along because the text alone cannot tell no lines from one empty line: both
  // join to "".
  set_text(std::move(text), static_cast<std::uint32_t>(lines.size()));
  created_ = PackedStamp::of(created);
  set_modified(modified_ms);
  set_file_size(file_size);
}

void IndexRecord::set_text(std::string text, std::uint32_t line_count) {
  text_ = std::move(text);
  // What a search learnt about the old text says nothing about the new one. Unknown also makes
  // whole_utf8() answer false, so that flag needs no reset.
  fold_kind_ = FoldKind::Unknown;
  text_.shrink_to_fit();
  line_count_ = line_count;
  // Reset first, since the walk sets it only when some line passes the title test; it stops at the
  // first that does.
  title_line_ = -1;
  for_each_line([&](std::uint32_t i, std::string_view line) {
    if (!memo::is_title_line(line)) return true;
    title_line_ = static_cast<std::int32_t>(i);
    return false;
  });
}

std::optional<std::string> IndexRecord::created_text() const {
  auto s = created_.stamp();
  if (!s) return std::nullopt;
  return s->text();
}

std::string IndexRecord::title() const {
  // Stays the answer when title_line_ is -1, which no line's index matches.
  std::string title(memo::kUntitled);
  for_each_line([&](std::uint32_t i, std::string_view line) {
    if (static_cast<std::int32_t>(i) != title_line_) return true;
    title = std::string(memo::trim_white_space(line));
    return false;
  });
  return title;
}

std::vector<std::string> IndexRecord::lines() const {
  std::vector<std::string> out;
  out.reserve(line_count_);
  for_each_line([&](std::uint32_t, std::string_view line) {
    out.emplace_back(line);
    return true;
  });
  return out;
}

IndexEntry to_entry(const std::string& path, const IndexRecord& record) {
  return IndexEntry{path, record.title(), record.created_text(), record.modified_ms(), record.lines(),
                    record.file_size()};
}

// --- the shared state

namespace {

// The names of a path, without the empty and "." ones that do not change
// which folder it names.
std::vector<std::string_view> path_names(const std::string& text) {
  // "a//./b/" gives "a" and "b". A leading "/" is kept as a name of its own, so "/a" and "a"
  // differ; ".." is kept as written and not resolved.
  std::vector<std::string_view> out;
  std::string_view rest(text);
  if (rest.starts_with('/')) out.emplace_back("/");
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto name = rest.substr(0, slash);
    if (!name.empty() && name != ".") out.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool same_root(const fs::path& a, const fs::path& b) { return path_names(a.native()) == path_names(b.native()); }

bool SearchIndex::serves(const fs::path& root, const platform::RootFolder* folder) {
  if (!current || !same_root(current->root, root)) return false;
  // Without a folder to compare, the matching path alone decides.
  if (!folder) return true;
  // The rule every lookup of the storage asks: where the identity is weak,
  // another drive in the same slot shows the very same numbers, and only
  // the folder's marker tells it apart.
  if (!current->place || !current->place->holds(*folder)) return false;
  // Compared with the numbers it shows now, the next call finds it at once;
  // what must confirm it stays.
  if (current->place->identity != folder->identity()) {
    // The fresh place may carry nothing to confirm by; the remembered value is then carried over,
    // or later calls would lose it.
    platform::RootPlace now = folder->place();
    if (!now.confirm) now.confirm = current->place->confirm;
    current->place = std::move(now);
  }
  return true;
}

std::optional<std::uint64_t> reset_index(SearchIndex& index, std::shared_ptr<const platform::RootFolder> folder,
                                         const fs::path& root, const std::optional<fs::path>& cache_path, bool again) {
  std::lock_guard lock(index.mutex);
  // A null folder never takes this way out, so the index is then pointed at root afresh, without a
  // place.
  if (!again && folder && index.serves(root, folder.get()) && !index.current->load_failed) return std::nullopt;
  // Must come before emplace, which destroys the served state and the entries to be saved.
  if (index.current) save_cache(*index.current);
  ++index.generation;
  index.current.emplace();
  index.current->root = root;
  if (folder) index.current->place = folder->place();
  index.current->cache_path = cache_path;
  index.current->state = Loading{};
  return index.generation;
}

void flush_index_before_swap(SearchIndex& index) {
  {
    std::lock_guard lock(index.mutex);
    if (index.current) save_cache(*index.current);
    ++index.generation;
    index.current.reset();
  }
  // Notified once the lock is released, so a woken waiter can take the mutex at once.
  index.ready.notify_all();
}

SearchIndex::~SearchIndex() {
  // The last holder may be a loading thread itself, on its way out.
  for (auto& loader : loaders) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program, so its own handle is let go.
    if (loader.thread.get_id() == std::this_thread::get_id()) loader.thread.detach();
    else if (loader.thread.joinable()) loader.thread.join();
  }
}

void stop_index_loads(SearchIndex& index) {
  // Raised before the joins, so that the loads waited for below are already told to give up.
  index.stopping = true;
  std::vector<SearchIndex::Loader> loaders;
  {
    std::lock_guard lock(index.loaders_mutex);
    // Taking the handles out lets the joins run without loaders_mutex held, and leaves an empty
    // list, so a second call or the destructor does not join them again.
    loaders.swap(index.loaders);
  }
  for (auto& loader : loaders) {
    if (loader.thread.get_id() == std::this_thread::get_id()) loader.thread.detach();
    else if (loader.thread.joinable()) loader.thread.join();
  }
}

void save_search_index_cache(SearchIndex& index) {
  std::lock_guard lock(index.mutex);
  if (index.current) save_cache(*index.current);
}

std::vector<bool> holds_memos(SearchIndex& index, platform::Under under, const fs::path& root,
                              const std::vector<std::string>& paths) {
  std::vector<bool> out(paths.size(), false);
  std::lock_guard lock(index.mutex);
  if (!index.serves(root, under.root()) || index.current->load_failed) return out;
  const IndexMap* entries = index.current->entries();
  if (!entries) return out;
  // out[i] answers paths[i], a repeated path included; keys are compared byte for byte.
  for (std::size_t i = 0; i < paths.size(); ++i) out[i] = entries->count(paths[i]) > 0;
  return out;
}

std::optional<fs::path> index_cache_path(std::string_view storage_id) {
  // The id becomes a folder name in the path below, so it is checked before anything is built from
  // it.
  if (!storage::is_valid_storage_id(storage_id)) return std::nullopt;
  auto cache = platform::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "Vellox" / "cache" / std::string(storage_id) / "index.json";
}

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool is_ignored_path(std::string_view path) {
  // Hidden names count anywhere in the path, the other rules only in its last segment:
  // "a/Thumbs.DB" is ignored, while "thumbs.db/a.md" is not.
  if (storage::has_hidden_segment(path)) return true;
  const std::string last = text::to_lower_full(storage::path_name(path));
  return ends_with(last, ".md.tmp") || ends_with(last, ".md.bak") || last == "thumbs.db" || last == "desktop.ini";
}

}  // namespace vellox::index
