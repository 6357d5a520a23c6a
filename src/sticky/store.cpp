/*
 * Keeps the sticky notes of one loaded storage in memory and in that storage's stickies.json.
 * Reading skips entries it cannot use and passes the rest through dedupe_stickies; writing applies
 * the same rules and leaves a file with equal bytes alone. The store's methods take its mutex
 * themselves, so none of them may be called with it held. Adding and removing save at once, while
 * a change made through update_sticky needs a later save. schedule_sticky_save provides one: it
 * waits on a SaveTimer thread until the changes pause, then writes the list once.
 */
#include "sticky/store.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "autostart/autostart.h"
#include "json/read.h"
#include "json/write.h"
#include "platform/fs.h"
#include "storage/atomic.h"
#include "storage/config.h"
#include "storage/marker.h"
#include "storage/path_guard.h"
#include "storage/tokens.h"
#include "text/unicode.h"

namespace vellox::sticky {

namespace fs = std::filesystem;

namespace {

// color_named searches this table, so a colour left out of it would be written to the file but
// read back as yellow.
constexpr StickyColor kColors[] = {StickyColor::Yellow, StickyColor::Pink, StickyColor::Blue, StickyColor::Green,
                                   StickyColor::Purple};

void report_save_failure(const std::string& text) {
  std::fprintf(stderr, "[스티커] 목록을 저장하지 못했습니다: %s\n", text.c_str());
}

// One to 32 characters, lower-case ASCII letters and digits only. An entry with any other id is
// skipped on reading, so new ids must keep to this form.
bool is_valid_sticky_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Expects text already in lower case; read_entry lowers the memo path first, so "A.MD" passes.
bool ends_with_md(std::string_view lowered) {
  return lowered.size() >= 3 && lowered.substr(lowered.size() - 3) == ".md";
}

std::optional<StickyColor> color_named(std::string_view name) {
  for (StickyColor c : kColors)
    if (name == sticky_color_text(c)) return c;
  return std::nullopt;
}

std::optional<std::int32_t> read_i32(const json::Node& node) {
  using T = json::Node::Type;
  if (node.type == T::Int) {
    if (node.integer < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(node.integer);
  }
  if (node.type == T::UInt) {
    // 2147483647 still fits; 2147483648 is refused instead of wrapping to a negative position.
    if (node.uinteger > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(node.uinteger);
  }
  return std::nullopt;
}

std::optional<double> read_number(const json::Node& node) {
  using T = json::Node::Type;
  switch (node.type) {
    case T::Int: return static_cast<double>(node.integer);
    case T::UInt: return static_cast<double>(node.uinteger);
    case T::Float: return node.number;
    default: return std::nullopt;
  }
}

// The result points into the object and lives no longer than it does; null means that the key is
// absent.
const json::Node* member(const json::Node& object, std::string_view key) {
  // A repeated key counts by its last occurrence, as a map reader keeps it.
  const json::Node* found = nullptr;
  for (const auto& [k, v] : object.members)
    if (k == key) found = &v;
  return found;
}

// Turns one array item into a note, or gives nothing if a required field is missing or of the
// wrong type. Only colour and alwaysOnTop may be left out, and then keep the defaults of Sticky.
// Sizes below the minimum pass here and are raised later by dedupe_stickies.
std::optional<Sticky> read_entry(const json::Node& node) {
  using T = json::Node::Type;
  if (node.type != T::Object) return std::nullopt;
  const auto* id = member(node, "id");
  const auto* memo = member(node, "memo");
  const auto* x = member(node, "x");
  const auto* y = member(node, "y");
  const auto* width = member(node, "width");
  const auto* height = member(node, "height");
  if (!id || !memo || !x || !y || !width || !height) return std::nullopt;
  if (id->type != T::String || memo->type != T::String) return std::nullopt;

  Sticky s;
  auto xv = read_i32(*x);
  auto yv = read_i32(*y);
  auto wv = read_number(*width);
  auto hv = read_number(*height);
  // Positions must be whole numbers within 32 bits; sizes may have a fraction but must be finite.
  if (!xv || !yv || !wv || !hv || !std::isfinite(*wv) || !std::isfinite(*hv)) return std::nullopt;

  if (const auto* color = member(node, "color")) {
    // Names are exact: "Pink" is no colour of ours and gives the default.
    if (color->type == T::String)
      s.color = color_named(color->text).value_or(StickyColor::Yellow);
    else if (color->type != T::Null)
      return std::nullopt;
  }
  if (const auto* top = member(node, "alwaysOnTop")) {
    if (top->type != T::Bool) return std::nullopt;
    s.always_on_top = top->boolean;
  }

  if (!is_valid_sticky_id(id->text)) return std::nullopt;
  // The normalized path is what gets stored, so later comparisons work on one form of it.
  auto normalized = storage::normalize_relative_path(memo->text);
  if (!normalized || !ends_with_md(text::to_lower_full(*normalized))) return std::nullopt;

  s.id = id->text;
  s.memo = std::move(*normalized);
  s.x = *xv;
  s.y = *yv;
  s.width = *wv;
  s.height = *hv;
  return s;
}

std::string json_string(std::string_view text) {
  return json::dump(Json(std::string(text)));
}

// Runs save threads whose sleep can be cut short. Once stop has been called, sleeps return at once
// and start refuses, for good.
class SystemSaveTimer final : public SaveTimer {
 public:
  ~SystemSaveTimer() override { stop(); }

  Clock::time_point now() override { return Clock::now(); }
  void sleep_until(Clock::time_point when) override {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a stop that came before the wait began.
    cv_.wait_until(lock, when, [&] { return stopped_; });
  }
  bool start(std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Threads that have ended are joined here, so that the list stays short.
    std::erase_if(threads_, [](Thread& t) {
      // A save thread may call start itself to follow up on late changes. Its own flag is still
      // false then, so it never joins itself here.
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(Thread{std::thread([body = std::move(body), done]() mutable {
                                  body();
                                  // Letting go of the body first means that a thread marked done
                                  // no longer holds the store. This may destroy the timer, so the
                                  // thread touches only the flag afterwards, which it shares.
                                  body = nullptr;
                                  done->store(true);
                                }),
                                done});
      return true;
    } catch (const std::system_error&) {
      // The system gave no thread; the caller has to do the work itself.
      return false;
    }
  }
  void stop() override {
    std::vector<Thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      // The threads are taken out and joined without the mutex, since a waking thread needs it to
      // leave sleep_until, or to be refused by start. A second call finds the list empty.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) {
      // The save thread may let go of the last holder of the store, and so
      // of this timer, itself; it is on its way out then.
      if (t.thread.get_id() == std::this_thread::get_id())
        t.thread.detach();
      else
        t.thread.join();
    }
  }

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<Thread> threads_;
};

}  // namespace

// These names are both what the file holds and what reading looks for. Renaming one would turn
// notes already saved in that colour yellow.
const char* sticky_color_text(StickyColor color) {
  switch (color) {
    case StickyColor::Yellow: return "yellow";
    case StickyColor::Pink: return "pink";
    case StickyColor::Blue: return "blue";
    case StickyColor::Green: return "green";
    case StickyColor::Purple: return "purple";
  }
  return "yellow";
}

Rgb sticky_color_background(StickyColor color) {
  switch (color) {
    case StickyColor::Yellow: return {255, 249, 217};
    case StickyColor::Pink: return {255, 240, 245};
    case StickyColor::Blue: return {237, 247, 255};
    case StickyColor::Green: return {240, 249, 233};
    case StickyColor::Purple: return {245, 240, 255};
  }
  return {255, 249, 217};
}

// Takes the plain string "pink" or an object with that single key and a null value, {"pink":
// null}. Unlike reading the file, an unknown name is an error here and not yellow.
Result<StickyColor, std::string> deserialize_sticky_color(const Json& value) {
  const std::string expected = "expected one of `yellow`, `pink`, `blue`, `green`, `purple`";
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return err(std::string("invalid value: map, expected map with a single key"));
    const auto it = value.begin();
    if (!it.value().is_null()) return err(json::invalid_type(it.value(), "unit variant"));
    name = it.key();
  } else {
    return err(json::invalid_type(value, "enum StickyColor"));
  }
  if (auto color = color_named(name)) return *color;
  return err("unknown variant `" + sanitize_utf8(name) + "`, " + expected);
}

std::string sticky_window_label(std::string_view id) { return std::string(kStickyLabelPrefix) + std::string(id); }

// The id returned is a view into the label, so the label must outlive it. A label that is only the
// prefix gives an empty id, not nullopt.
std::optional<std::string_view> sticky_id_of_label(std::string_view label) {
  if (label.size() < kStickyLabelPrefix.size() || label.substr(0, kStickyLabelPrefix.size()) != kStickyLabelPrefix)
    return std::nullopt;
  return label.substr(kStickyLabelPrefix.size());
}

std::shared_ptr<SaveTimer> system_save_timer() { return std::make_shared<SystemSaveTimer>(); }

IoResult<fs::path> stickies_file_path(const fs::path& base, std::string_view storage_id) {
  // The id becomes a folder name, so its form is checked before it is joined to the path.
  if (!storage::is_valid_storage_id(storage_id))
    return err(IoError::from_kind(IoKind::InvalidInput, "저장소 고유번호 형식이 잘못되었습니다: " + debug_quote(storage_id)));
  return base / "storages" / std::string(storage_id) / "stickies.json";
}

fs::path bad_stickies_file_path(const fs::path& file) {
  fs::path bad = file;
  bad += ".bad";
  return bad;
}

// No value means that the file as a whole is spoilt: not JSON, or without a "stickies" array. An
// empty list is a valid result, and a bad entry is only skipped. write_stickies_file relies on
// this difference to decide whether to keep a copy.
std::optional<std::vector<Sticky>> parse_stickies_list(std::string_view bytes) {
  auto root = json::parse_strict(json::strip_one_bom(bytes));
  if (!root || root->type != json::Node::Type::Object) return std::nullopt;
  const auto* list = member(*root, "stickies");
  if (!list || list->type != json::Node::Type::Array) return std::nullopt;
  std::vector<Sticky> out;
  for (const auto& item : list->items)
    if (auto s = read_entry(item)) out.push_back(std::move(*s));
  return out;
}

std::vector<Sticky> parse_stickies_file(std::string_view bytes) {
  return dedupe_stickies(parse_stickies_list(bytes).value_or(std::vector<Sticky>{}));
}

IoResult<std::vector<Sticky>> load_stickies_file(const fs::path& base, std::string_view storage_id) {
  auto path = VELLOX_TRY(stickies_file_path(base, storage_id));
  auto bytes = platform::read_file(platform::outside, path);
  if (!bytes) {
    // A storage without a file simply has no notes yet. Other read errors go to the caller, so
    // that they are not taken for an empty list.
    if (bytes.error().is_not_found()) return std::vector<Sticky>{};
    return err(std::move(bytes).error());
  }
  return parse_stickies_file(*bytes);
}

// Makes a list fit to keep: the first note of each memo and of each id stays, at most kMaxStickies
// in all, in their old order. Memos compare in lower case, so "Work/A.md" followed by "work/a.md"
// leaves one note.
std::vector<Sticky> dedupe_stickies(std::vector<Sticky> stickies) {
  std::vector<Sticky> kept;
  std::set<std::string> memos;
  std::set<std::string> ids;
  for (auto& s : stickies) {
    std::string lowered = text::to_lower_full(s.memo);
    if (memos.count(lowered) || ids.count(s.id)) continue;
    if (kept.size() >= kMaxStickies) break;
    memos.insert(std::move(lowered));
    ids.insert(s.id);
    // Written as a negated comparison so that NaN, which fails every comparison, is raised to the
    // minimum too.
    if (!(s.width >= kMinStickyWidth)) s.width = kMinStickyWidth;
    if (!(s.height >= kMinStickyHeight)) s.height = kMinStickyHeight;
    kept.push_back(std::move(s));
  }
  return kept;
}

// Filters only the list in memory; the file still names the dropped notes until the next save.
std::vector<Sticky> drop_stickies_without_memo(std::vector<Sticky> stickies, platform::Under under, const fs::path& root) {
  std::vector<Sticky> kept;
  for (auto& s : stickies) {
    auto st = platform::stat_path(under, root / s.memo, true);
    if (st && st->type == platform::EntryType::File) kept.push_back(std::move(s));
  }
  return kept;
}

std::string serialize_stickies_file(const std::vector<Sticky>& stickies) {
  // Works on a cleaned copy, so the caller's list may keep notes that the file does not get.
  const auto clean = dedupe_stickies(stickies);
  if (clean.empty()) return "{\n  \"stickies\": []\n}";
  std::string out = "{\n  \"stickies\": [\n";
  for (size_t i = 0; i < clean.size(); ++i) {
    const Sticky& s = clean[i];
    out += "    {\n";
    out += "      \"id\": " + json_string(s.id) + ",\n";
    out += "      \"memo\": " + json_string(s.memo) + ",\n";
    out += "      \"x\": " + std::to_string(s.x) + ",\n";
    out += "      \"y\": " + std::to_string(s.y) + ",\n";
    out += "      \"width\": " + json::format_float(s.width) + ",\n";
    out += "      \"height\": " + json::format_float(s.height) + ",\n";
    out += "      \"color\": \"" + std::string(sticky_color_text(s.color)) + "\",\n";
    out += "      \"alwaysOnTop\": " + std::string(s.always_on_top ? "true" : "false") + "\n";
    out += i + 1 < clean.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

// Gives true when the file was replaced and false when it already held the same bytes. A failure
// to lock or to keep the spoilt copy returns early and leaves the old list in place.
IoResult<bool> write_stickies_file(const fs::path& base, std::string_view storage_id,
                                   const std::vector<Sticky>& stickies) {
  auto path = VELLOX_TRY(stickies_file_path(base, storage_id));
  const std::string bytes = serialize_stickies_file(stickies);
  // The list read, kept aside when spoilt and replaced as one step, beside
  // another copy of the program that writes it too.
  auto lock = VELLOX_TRY(storage::lock_app_data_files(base));
  auto current = platform::read_file(platform::outside, path);
  // Comparing bytes works because the serializer gives the same text for the same notes.
  if (current && *current == bytes) return false;
  // A list that something else spoilt may still be what the user wants back
  // by hand; it is kept aside before the fresh list takes its place.
  if (current && !current->empty() && !parse_stickies_list(*current)) {
    VELLOX_TRY(storage::atomic_write(platform::outside, bad_stickies_file_path(path), *current));
  }
  VELLOX_TRY(storage::atomic_write(platform::outside, path, bytes));
  return true;
}

// Does nothing while shutting down, so that windows closing on the way out do not take their notes
// off the list.
bool StickyStore::remove_sticky(std::string_view id) {
  if (shutting_down.load()) return false;
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    if (!loaded) return false;
    auto& list = loaded->stickies;
    const auto before = list.size();
    std::erase_if(list, [&](const Sticky& s) { return s.id == id; });
    removed = list.size() != before;
  }
  if (!removed) return false;
  save_stickies();
  // With start at login following the sticky notes, the last note closed
  // takes the entry with it.
  autostart::sync_autostart_for_stickies(has_stickies());
  return true;
}

// Writes with the lock held, so the list cannot change midway. A failure is only reported; the
// notes stay in memory for a later save.
void StickyStore::save_stickies() {
  std::lock_guard lock(mutex);
  if (!loaded) return;
  auto written = write_stickies_file(loaded->base, loaded->storage_id, loaded->stickies);
  if (!written) report_save_failure(written.error().display());
}

void StickyStore::set_sticky_storage(fs::path base, const storage::ConnectedStorage& storage,
                                     std::vector<Sticky> stickies) {
  std::lock_guard lock(mutex);
  loaded = LoadedStickies{std::move(base), storage.id, storage.root, std::move(stickies)};
}

IoResult<void> StickyStore::load_stickies_for_storage(const fs::path& base, const storage::ConnectedStorage& storage) {
  std::lock_guard lock(mutex);
  // The same storage again keeps the list in memory, with any changes not yet saved, instead of
  // reading over it.
  if (loaded && loaded->storage_id == storage.id) return {};
  // A failed read returns before the assignment, so the storage loaded earlier stays.
  auto list = VELLOX_TRY(load_stickies_file(base, storage.id));
  loaded = LoadedStickies{base, storage.id, storage.root,
                          drop_stickies_without_memo(std::move(list), storage.folder, storage.root)};
  return {};
}

// Gives back the note a memo already has, compared in lower case, or adds one. The search comes
// before the limit, so a full list still finds its notes. With no storage loaded the answer is
// StickyLimit as well.
AddOutcome StickyStore::add_or_find_sticky(const std::string& memo) {
  std::lock_guard lock(mutex);
  if (!loaded) return StickyLimit{};
  const std::string lowered = text::to_lower_full(memo);
  for (const Sticky& s : loaded->stickies)
    if (text::to_lower_full(s.memo) == lowered) return StickyExisting{s};
  if (loaded->stickies.size() >= kMaxStickies) return StickyLimit{};

  Sticky added;
  added.id = storage::make_unique_token().substr(0, 12);
  added.memo = memo;
  loaded->stickies.push_back(added);
  // A failed write does not undo the addition; the note is in the list and is reported as added.
  auto written = write_stickies_file(loaded->base, loaded->storage_id, loaded->stickies);
  if (!written) report_save_failure(written.error().display());
  return StickyAdded{std::move(added)};
}

AppResult<Sticky> StickyStore::find_sticky_by_label(std::string_view label) {
  const auto id = sticky_id_of_label(label);
  if (!id) return err(AppError::of(ErrorCode::InvalidInput, std::string("스티커 창이 아닙니다")));
  std::lock_guard lock(mutex);
  if (loaded)
    for (const Sticky& s : loaded->stickies)
      if (s.id == *id) return s;
  return err(AppError::of(ErrorCode::NotFound, "스티커 목록에 없음: " + sanitize_utf8(*id)));
}

// Runs the change with the lock held, so it must not call back into the store's methods. Nothing
// is saved here, and true means only that the note was found.
bool StickyStore::update_sticky(std::string_view id, const std::function<void(Sticky&)>& change) {
  std::lock_guard lock(mutex);
  if (!loaded) return false;
  for (Sticky& s : loaded->stickies) {
    if (s.id == id) {
      change(s);
      return true;
    }
  }
  return false;
}

bool StickyStore::has_stickies() {
  std::lock_guard lock(mutex);
  return loaded && !loaded->stickies.empty();
}

namespace {

void start_save_thread(const std::shared_ptr<StickyStore>& store);

// Waits until no change has come for kStickySaveQuiet, then saves once. With a quiet of q, a
// change at 0 and another at q/2, the first wait ends at q, finds the counter moved, and waits
// again until 1.5q before it saves.
void run_sticky_save_thread(const std::shared_ptr<StickyStore>& store) {
  SaveTimer& timer = *store->timer;
  std::uint64_t seen;
  for (;;) {
    // The counter first: a change counted after it was read has a later
    // time, so the wait below can only end too early, never miss one.
    seen = store->changes.load();
    const SaveTimer::Clock::time_point last{SaveTimer::Clock::duration(store->last_change.load())};
    timer.sleep_until(last + kStickySaveQuiet);
    if (store->changes.load() == seen) break;
  }
  // On the way out only the final save writes, with every note still listed.
  if (!store->shutting_down.load()) store->save_stickies();
  // The flag is cleared before the counter is read again. A change counted earlier is seen below,
  // and a later one finds the flag down and starts its own thread; the exchange lets just one side
  // do so.
  store->save_pending.store(false);
  // Changes that arrived during the save get a save of their own.
  if (store->changes.load() != seen && !store->save_pending.exchange(true)) start_save_thread(store);
}

void start_save_thread(const std::shared_ptr<StickyStore>& store) {
  // The thread holds its own pointer to the store, which keeps the store alive until the save is
  // over.
  if (store->timer->start([store] { run_sticky_save_thread(store); })) return;
  // Without a thread the change is saved at once rather than lost.
  store->save_stickies();
  store->save_pending.store(false);
}

}  // namespace

void schedule_sticky_save(const std::shared_ptr<StickyStore>& store) {
  if (!store) return;
  // The time is stored before the counter goes up, so a thread that reads the new count also finds
  // a time at least as late.
  store->last_change.store(store->timer->now().time_since_epoch().count());
  store->changes.fetch_add(1);
  // A thread is already waiting and will notice the new count, so a burst of changes shares one
  // thread.
  if (store->save_pending.exchange(true)) return;
  start_save_thread(store);
}

void schedule_sticky_save(const AppHandle& app) { schedule_sticky_save(app.try_state<StickyStore>()); }

// Returns when the save threads have ended. The caller must not hold the store's mutex, as a
// thread may need it for its save. Changes scheduled afterwards are written at once by the thread
// that schedules them.
void finish_sticky_saves(StickyStore& store) {
  // The waiting thread wakes at once and saves as it would have after the
  // quiet; what changed during that save is saved right here, without a
  // thread of its own.
  store.timer->stop();
}

// Answers from the config and the file on disk, without a store. Notes whose memo is gone do not
// count, and a list that cannot be read counts as none.
bool current_storage_has_stickies(const std::filesystem::path& app_data_dir) {
  const auto loaded = storage::load_config(app_data_dir);
  auto storage = storage::connected_storage_in(loaded.config);
  if (!storage) return false;
  auto list = load_stickies_file(app_data_dir, storage->id);
  if (!list) return false;
  return !drop_stickies_without_memo(std::move(list).value(), storage->folder, storage->root).empty();
}

}  // namespace vellox::sticky
