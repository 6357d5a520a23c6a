#pragma once
// The sticky notes of the connected storage: the shared-state object that
// holds the list in memory, its file "stickies.json" under the application
// data folder (one per storage), and the saves that the window events and the
// end of the program make.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dispatch/app_handle.h"
#include "error.h"
#include "storage/connected.h"

namespace vellox::sticky {

enum class StickyColor { Yellow, Pink, Blue, Green, Purple };

// "yellow", "pink", "blue", "green", "purple".
const char* sticky_color_text(StickyColor color);

// The note's paper: the window and its web view are painted with it, so a
// note never flashes another colour while its page loads.
Rgb sticky_color_background(StickyColor color);

// A colour argument: the name as a string, or an object whose one key is the
// name and whose value is null. Anything else is refused with the reader's
// text ("unknown variant `red`, expected one of ...").
Result<StickyColor, std::string> deserialize_sticky_color(const Json& value);

struct Sticky {
  std::string id;      // 1 to 32 of a-z, 0-9; the window is "sticky-" + id
  std::string memo;    // storage-relative memo path, "/" separators
  std::int32_t x = 0;  // window position, physical pixels
  std::int32_t y = 0;
  double width = 280;  // inner size, logical pixels
  double height = 280;
  StickyColor color = StickyColor::Yellow;
  bool always_on_top = false;
  bool operator==(const Sticky&) const = default;
};

inline constexpr std::size_t kMaxStickies = 10;
inline constexpr double kMinStickyWidth = 200;
inline constexpr double kMinStickyHeight = 160;
inline constexpr double kNewStickySize = 280;
inline constexpr std::string_view kStickyLabelPrefix = "sticky-";
// How long the list must stay unchanged before moves and resizes are saved.
inline constexpr std::chrono::milliseconds kStickySaveQuiet{500};

// "sticky-" + id.
std::string sticky_window_label(std::string_view id);
// The id of a sticky window's label; none for any other label.
std::optional<std::string_view> sticky_id_of_label(std::string_view label);

// The list of one storage, with where it belongs; its fields change together.
struct LoadedStickies {
  std::filesystem::path base;  // the application data folder
  std::string storage_id;
  std::filesystem::path root;  // the storage folder
  std::vector<Sticky> stickies;
};

// How the deferred save waits: the clock it reads, its sleep and how its
// thread starts. The program uses the steady clock and plain threads; tests
// give it a clock they move by hand.
class SaveTimer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SaveTimer() = default;
  virtual Clock::time_point now() = 0;
  virtual void sleep_until(Clock::time_point when) = 0;
  // Runs body on a thread of its own; false when none could be started.
  virtual bool start(std::function<void()> body) = 0;
  // The end of the app: every sleep ends at once, from now on start answers
  // false, and this returns once every thread it started has ended.
  virtual void stop() = 0;
};
// The steady clock and plain threads; a timer of its own for each store.
std::shared_ptr<SaveTimer> system_save_timer();

// What adding a memo's note came to.
struct StickyAdded {
  Sticky sticky;
};
struct StickyExisting {
  Sticky sticky;  // a copy of the note the memo already has
};
struct StickyLimit {};
using AddOutcome = std::variant<StickyAdded, StickyExisting, StickyLimit>;

// Shared state: nothing loaded at start, change counter 0, no save pending,
// not shutting down.
class StickyStore {
 public:
  std::mutex mutex;
  std::optional<LoadedStickies> loaded;  // guarded by mutex
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> save_pending{false};
  // Set when the program or the session ends: windows that close from then
  // on keep their notes, so that they come back at the next start, and window
  // moves are no longer recorded, so that nothing but the full list is ever
  // written on the way out.
  std::atomic<bool> shutting_down{false};
  // When the last change was counted (the timer's clock, in its ticks).
  std::atomic<SaveTimer::Clock::rep> last_change{0};
  // Replaced by tests before the store is used.
  std::shared_ptr<SaveTimer> timer = system_save_timer();

  // Removes every note with this id; when one went, saves the list and brings
  // start at login in line with the notes left. Does nothing while shutting
  // down or with nothing loaded. True when a note was removed.
  bool remove_sticky(std::string_view id);
  // Writes the loaded list to its file now; a failure is printed on standard
  // error only.
  void save_stickies();
  // Replaces the whole loaded list.
  void set_sticky_storage(std::filesystem::path base, const storage::ConnectedStorage& storage,
                          std::vector<Sticky> stickies);
  // Makes the store serve that storage: nothing happens when it already
  // does; otherwise the storage's list is read, its notes without a memo file
  // dropped, and installed. Writes nothing. A list that cannot be read is an
  // error and leaves the store as it was.
  IoResult<void> load_stickies_for_storage(const std::filesystem::path& base, const storage::ConnectedStorage& storage);
  // The note of this memo (letter case ignored), or a new one appended and
  // written to the file at once, or the limit of ten notes (also when nothing
  // is loaded). A failed write is reported and the note kept in memory.
  AddOutcome add_or_find_sticky(const std::string& memo);
  // The note that the window with this label shows (a copy).
  AppResult<Sticky> find_sticky_by_label(std::string_view label);
  // Applies change to the note with this id; false when it is not listed.
  bool update_sticky(std::string_view id, const std::function<void(Sticky&)>& change);
  bool has_stickies();
};

// Counts one change and saves the list once it has stayed unchanged for
// 500 ms, from a thread of its own; at most one such save is pending. Changes
// that arrive during the save get a save of their own.
void schedule_sticky_save(const std::shared_ptr<StickyStore>& store);
void schedule_sticky_save(const AppHandle& app);
// The end of the app: a save still waiting for the list to stay unchanged
// is made now (unless the program's last save has been made already, see
// shutting_down), and no save thread is left running; a change after this
// is saved at once.
void finish_sticky_saves(StickyStore& store);

// <base>/storages/<storageId>/stickies.json; refuses an id that breaks the
// storage id rule.
IoResult<std::filesystem::path> stickies_file_path(const std::filesystem::path& base, std::string_view storage_id);
// The copy kept of a list file that could not be parsed, beside it.
std::filesystem::path bad_stickies_file_path(const std::filesystem::path& file);
// The cleaned list of that storage. A missing file, text that is not the
// list and malformed entries give an empty or shorter list; the refused id
// and a file that exists but cannot be read are errors, so that a caller
// never mistakes an unreadable list for an empty one.
IoResult<std::vector<Sticky>> load_stickies_file(const std::filesystem::path& base, std::string_view storage_id);
// The list read from file bytes (a leading byte-order mark skipped); none
// when the bytes are not a list file at all (not JSON, not an object, no
// "stickies" array). Malformed entries are skipped.
std::optional<std::vector<Sticky>> parse_stickies_list(std::string_view bytes);
// The same, cleaned, with "not a list file" read as the empty list.
std::vector<Sticky> parse_stickies_file(std::string_view bytes);
// The file's bytes for the cleaned list.
std::string serialize_stickies_file(const std::vector<Sticky>& stickies);
// Writes the cleaned list; false when the file already held these bytes. A
// file there that is not a list file is first kept as "stickies.json.bad"
// (replacing an older copy); when that copy fails, the file is left alone
// and the failure is the result.
IoResult<bool> write_stickies_file(const std::filesystem::path& base, std::string_view storage_id,
                                   const std::vector<Sticky>& stickies);
// Drops repeated memos (letter case ignored) and ids, keeps at most ten
// notes and raises sizes to the minimum.
std::vector<Sticky> dedupe_stickies(std::vector<Sticky> stickies);
// Keeps the notes whose memo (root joined with memo) is an existing file.
std::vector<Sticky> drop_stickies_without_memo(std::vector<Sticky> stickies, platform::Under under,
                                               const std::filesystem::path& root);

// Whether the connected storage has a sticky note whose memo file exists.
// False without a connected storage, without its id, or when its sticky
// list cannot be read.
bool current_storage_has_stickies(const std::filesystem::path& app_data_dir);

}  // namespace vellox::sticky
