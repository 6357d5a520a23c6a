#pragma once
// The sticky notes of the connected storage: the shared-state object that
// holds the list in memory, its file "stickies.json" under the application
// data folder (one per storage), and the saves that the window events and the
// end of the program make.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/app_handle.h"
#include "error.h"

namespace vellox::sticky {

enum class StickyColor { Yellow, Pink, Blue, Green, Purple };

// "yellow", "pink", "blue", "green", "purple".
const char* sticky_color_text(StickyColor color);

struct Sticky {
  std::string id;      // 1 to 32 of a-z, 0-9; the window is "sticky-" + id
  std::string memo;    // storage-relative memo path, "/" separators
  std::int32_t x = 0;  // window position, physical pixels
  std::int32_t y = 0;
  double width = 280;  // inner size, logical pixels
  double height = 280;
  StickyColor color = StickyColor::Yellow;
  bool alwaysOnTop = false;
  bool operator==(const Sticky&) const = default;
};

inline constexpr std::size_t kMaxStickies = 10;
inline constexpr double kMinStickyWidth = 200;
inline constexpr double kMinStickyHeight = 160;
inline constexpr std::string_view kStickyLabelPrefix = "sticky-";

// The list of one storage, with where it belongs; the four change together.
struct LoadedStickies {
  std::filesystem::path base;  // the application data folder
  std::string storage_id;
  std::filesystem::path root;  // the storage folder
  std::vector<Sticky> stickies;
};

// Shared state: nothing loaded at start, change counter 0, no save pending,
// not shutting down.
class StickyStore {
 public:
  std::mutex mutex;
  std::optional<LoadedStickies> loaded;  // guarded by mutex
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> save_pending{false};
  // Set when the program ends: windows that close from then on keep their
  // notes, so that they come back at the next start.
  std::atomic<bool> shutting_down{false};

  // Removes every note with this id; when one went, saves the list and brings
  // start at login in line with the notes left. Does nothing while shutting
  // down or with nothing loaded. True when a note was removed.
  bool remove_sticky(std::string_view id);
  // Writes the loaded list to its file now; a failure is printed on standard
  // error only.
  void save_stickies();
  // Replaces the whole loaded list.
  void set_sticky_storage(std::filesystem::path base, std::string storage_id, std::filesystem::path root,
                          std::vector<Sticky> stickies);
  bool has_stickies();
};

// Counts one change and saves the list once it has stayed unchanged for
// 500 ms, from a background thread; at most one such save is pending.
void schedule_sticky_save(const AppHandle& app);

// <base>/storages/<storageId>/stickies.json; refuses an id that breaks the
// storage id rule.
IoResult<std::filesystem::path> stickies_file_path(const std::filesystem::path& base, std::string_view storage_id);
// The cleaned list of that storage. A missing file, text that is not the
// list and malformed entries give an empty or shorter list; the refused id
// and a file that exists but cannot be read are errors, so that a caller
// never mistakes an unreadable list for an empty one.
IoResult<std::vector<Sticky>> load_stickies_file(const std::filesystem::path& base, std::string_view storage_id);
// The notes of list read from file bytes (a leading byte-order mark skipped).
std::vector<Sticky> parse_stickies_file(std::string_view bytes);
// The file's bytes for the cleaned list.
std::string serialize_stickies_file(const std::vector<Sticky>& stickies);
// Writes the cleaned list; false when the file already held these bytes.
IoResult<bool> write_stickies_file(const std::filesystem::path& base, std::string_view storage_id,
                                   const std::vector<Sticky>& stickies);
// Drops repeated memos (letter case ignored) and ids, keeps at most ten
// notes and raises sizes to the minimum.
std::vector<Sticky> dedupe_stickies(std::vector<Sticky> stickies);
// Keeps the notes whose memo (root joined with memo) is an existing file.
std::vector<Sticky> drop_stickies_without_memo(std::vector<Sticky> stickies, const std::filesystem::path& root);

}  // namespace vellox::sticky
