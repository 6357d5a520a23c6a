#pragma once
// Every event that the back end pushes to the pages: its name, the windows
// that receive it and the JSON form of its payload. Each sender below may be
// called from any thread; the host hands the event to the pages on the main
// thread. A sender fails, and nothing reaches the pages, when the name is
// not an event name or the payload cannot be written as JSON.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "host/host.h"
#include "index/changes.h"

namespace vellox::events {

// The names are those of src/events/events.json, the one list of events the
// front end's names and payload types are generated from; the test
// events.names_follow_the_list holds the two together.
inline constexpr std::string_view kStorageChanged = "vellox://storage-changed";
inline constexpr std::string_view kTrashReturned = "vellox://trash-returned";
inline constexpr std::string_view kStickiesClosed = "vellox://stickies-closed";
inline constexpr std::string_view kStickyReload = "vellox://sticky-reload";
inline constexpr std::string_view kOpenMemo = "vellox://open-memo";
inline constexpr std::string_view kBackupProgress = "vellox://backup-progress";
inline constexpr std::string_view kStorageMoveProgress = "vellox://storage-move-progress";
inline constexpr std::string_view kCloseRequested = "vellox://close-requested";
inline constexpr std::string_view kHideRequested = "vellox://hide-requested";
inline constexpr std::string_view kSessionEnding = "vellox://session-ending";

// Where an event goes: every window, or the one window with this label.
struct EventTarget {
  std::optional<std::string> label;  // none: every window
  static EventTarget all() { return {}; }
  static EventTarget window(std::string label) { return EventTarget{std::move(label)}; }
};

using EmitResult = Result<void, std::string>;

// "vellox://" followed by lower-case words of letters and digits joined by
// single hyphens.
bool is_event_name(std::string_view name);

// Checks the name and that the payload can be written, then hands the event
// to the host.
EmitResult emit_event(Host& host, std::string_view name, const EventTarget& target, const Json& payload);

// --- payloads ---

// {"kind": "created"|"removed"|"modified", "path"} or {"kind": "renamed", "from", "to"}.
Json change_json(const index::StorageChange& change);
// {"changes": [...], "rescan": bool}
Json storage_changed_payload(const index::ChangeBatch& batch);
// The index loaded in the folder its storage was found moved to (another
// copy of the program moved it): {"changes": [], "rescan": true, "storage":
// {"path", "id"}}, so that the pages also show that folder.
Json storage_moved_payload(const std::filesystem::path& root, const std::string& id);

// One item that came back from the system trash: its kind ("memo",
// "folder", "images") and its storage-relative path.
struct ReturnedItem {
  std::string type;
  std::string path;
};
// {"items": [{"type", "path"}], "images": n}
Json trash_returned_payload(const std::vector<ReturnedItem>& items, std::uint64_t images);

// The notice after sticky notes were closed because their memos were
// deleted: the one memo's file name (without a final ".md") for one note,
// the count for several. None for no note.
std::optional<std::string> stickies_closed_text(const std::vector<std::string>& memo_paths);

enum class MoveStage { Backup, Copy, Verify, Switch, Done };
const char* move_stage_text(MoveStage stage);
// {"stage", "done", "total", "backupName": text or null}
Json storage_move_progress_payload(MoveStage stage, std::uint64_t done, std::uint64_t total,
                                   const std::optional<std::string>& backup_name);

// --- senders ---

// To every window.
EmitResult emit_storage_changed(Host& host, const index::ChangeBatch& batch);
EmitResult emit_storage_moved(Host& host, const std::filesystem::path& root, const std::string& id);
EmitResult emit_trash_returned(Host& host, const std::vector<ReturnedItem>& items, std::uint64_t images);
EmitResult emit_backup_progress(Host& host, unsigned percent);
EmitResult emit_storage_move_progress(Host& host, MoveStage stage, std::uint64_t done, std::uint64_t total,
                                      const std::optional<std::string>& backup_name);
EmitResult emit_close_requested(Host& host);
EmitResult emit_hide_requested(Host& host, bool notice);
EmitResult emit_session_ending(Host& host);

// To the main window. Sending no notice (no note closed) sends nothing.
EmitResult emit_stickies_closed(Host& host, const std::vector<std::string>& memo_paths);
EmitResult emit_open_memo(Host& host, const std::string& path);

// To one sticky-note window, by its label ("sticky-" + id).
EmitResult emit_sticky_reload(Host& host, const std::string& label);

}  // namespace vellox::events
