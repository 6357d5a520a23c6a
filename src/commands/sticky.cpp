/*
 * Keeps a list of sticky notes, each naming a memo by its path inside the storage, in step with
 * the windows that show them. Pinning and restoring start from the connected storage, load its
 * notes into the shared StickyStore, then open windows. The remaining commands take no note id:
 * the label of the calling window leads to the note, so they depend on the store already holding
 * it. Changes go to the store first or to the window first depending on the command, and that
 * order decides what remains when a step fails.
 */
#include "commands/sticky.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "autostart/autostart.h"
#include "commands/memo.h"
#include "dispatch/runtime.h"
#include "events/events.h"
#include "host/host.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/connected.h"
#include "storage/path_guard.h"
#include "sticky/windows.h"
#include "text/unicode.h"

namespace vellox {

namespace fs = std::filesystem;
using sticky::Sticky;
using sticky::StickyStore;

namespace {

using Store = std::shared_ptr<StickyStore>;

AppError shell_failure(std::string text) { return AppError::of(ErrorCode::Io, std::move(text)); }

AppError not_a_memo(const std::string& path) {
  return AppError::of(ErrorCode::InvalidInput, "메모가 아닙니다: " + sanitize_utf8(path));
}

// Answers "pinned", "existing" or "limit" as successful results; errors are kept for a bad path, a
// missing file, a store that is not ready or a window that did not open.
AppResult<std::string> pin_sticky(const AppHandle& app, const std::string& path, const fs::path& base,
                                  const storage::ConnectedStorage& storage) {
  const platform::Under under(storage.folder);

  // Only a memo path inside the storage: absolute paths, paths with a colon
  // and ".." end here, before anything is looked up.
  auto normalized = storage::normalize_relative_path(path);
  // Four bytes is the shortest path with something before the extension: ".md" has three and is
  // refused, "a.md" passes, and so does "A.MD" once lowered. The length is that of the whole
  // relative path, not of its last part.
  if (!normalized || normalized->size() < 4 || !text::to_lower_full(*normalized).ends_with(".md"))
    return err(not_a_memo(path));
  auto full = VELLOX_TRY_MAP(storage::resolve_storage_path(storage.root, *normalized), path_error_to_app_error);
  // Links are followed, so a link is judged by what it leads to; a folder named like a memo is
  // refused here.
  auto stat = platform::stat_path(under, full, /*follow_links=*/true);
  if (!stat || stat->type != platform::EntryType::File) return err(file_not_found_error(*normalized));

  auto store = app.try_state<StickyStore>();
  if (!store) return err(shell_failure("스티커 목록이 준비되지 않았습니다"));
  // Must come before the add, which looks for the memo and room for it among the notes the store
  // holds at that moment.
  VELLOX_TRY_MAP(store->load_stickies_for_storage(base, storage), app_error_from_io);

  const sticky::AddOutcome outcome = store->add_or_find_sticky(*normalized);
  Result<void, std::string> opened;
  std::string answer;
  if (const auto* added = std::get_if<sticky::StickyAdded>(&outcome)) {
    // Needed only for a new note: the list now holds at least one, whatever it held before.
    autostart::sync_autostart_for_stickies(true);
    opened = sticky::open_sticky_window(app, added->sticky.id, std::nullopt);
    answer = "pinned";
  } else if (const auto* existing = std::get_if<sticky::StickyExisting>(&outcome)) {
    opened = sticky::open_sticky_window(app, existing->sticky.id, existing->sticky);
    answer = "existing";
  } else {
    return std::string("limit");
  }
  if (!opened) return err(shell_failure(std::move(opened).error()));
  return answer;
}

// Replaces the store's list with the saved notes whose memos remain, then matches the windows to
// it. A failed load returns before the store, the file or any window is touched.
AppResult<void> restore_stickies(const AppHandle& app, const fs::path& base,
                                 const storage::ConnectedStorage& storage) {
  const platform::Under under(storage.folder);
  auto list = VELLOX_TRY_MAP(sticky::load_stickies_file(base, storage.id), app_error_from_io);
  std::vector<Sticky> stickies = sticky::drop_stickies_without_memo(std::move(list), under, storage.root);

  auto store = app.try_state<StickyStore>();
  if (!store) return err(shell_failure("스티커 목록이 준비되지 않았습니다"));
  // Installed and written even when this storage is served already: notes of
  // memos that went leave the file here.
  store->set_sticky_storage(base, storage, stickies);
  store->save_stickies();
  autostart::sync_autostart_for_stickies(!stickies.empty());

  // Windows of notes that are not in this list (another storage's) go.
  Host& host = app.host();
  for (const std::string& label : host.window_labels()) {
    // A label that gives no note id belongs to some other window, such as the main one, and is
    // left alone.
    const auto id = sticky::sticky_id_of_label(label);
    if (!id) continue;
    const bool listed = std::any_of(stickies.begin(), stickies.end(), [&](const Sticky& s) { return s.id == *id; });
    if (!listed) (void)host.window_destroy(label);
  }

  return run_blocking([&] { sticky::open_sticky_windows(app, stickies); });
}

// "lines" stays null when there is no storage or the memo cannot be opened, so the page can tell
// that from a memo that was read.
Json sticky_content(const Sticky& note, const AppResult<storage::ConnectedStorage>& storage) {
  Json out = Json::object();
  out["memo"] = sanitize_utf8(note.memo);
  out["color"] = sticky::sticky_color_text(note.color);
  out["alwaysOnTop"] = note.always_on_top;
  out["lines"] = nullptr;
  // Without a storage the note shows no lines rather than failing.
  if (storage)
    if (auto memo = memo_cmd::open_memo(*storage, note.memo)) out["lines"] = memo->lines;
  return out;
}

}  // namespace

void register_sticky_commands(CommandTable& table) {
  table.async_whole(
      "pin_sticky",
      [](std::string path, AppHandle app, const fs::path& base, const storage::ConnectedStorage& storage) {
        return pin_sticky(app, path, base, storage);
      },
      arg::text("path"), arg::app(), arg::app_data(), arg::storage());
  table.async_whole(
      "restore_stickies",
      [](AppHandle app, const fs::path& base, const storage::ConnectedStorage& storage) {
        return restore_stickies(app, base, storage);
      },
      arg::app(), arg::app_data(), arg::storage());

  // The storage arrives as a result, not a plain value, so a failed lookup still reaches the
  // handler and the note keeps its colour and memo name.
  table.sync(
      "sticky_content",
      [](Store store, std::string window, const AppResult<storage::ConnectedStorage>& storage) -> AppResult<Json> {
        auto note = VELLOX_TRY(store->find_sticky_by_label(window));
        return sticky_content(note, storage);
      },
      arg::state<StickyStore>("store"), arg::window(), arg::storage_or_error());

  table.sync(
      "open_sticky_memo",
      [](Store store, std::string window, AppHandle app) -> AppResult<void> {
        auto note = VELLOX_TRY(store->find_sticky_by_label(window));
        show_main_window(app.host());
        VELLOX_TRY_MAP(events::emit_open_memo(app.host(), note.memo), shell_failure);
        return {};
      },
      arg::state<StickyStore>("store"), arg::window(), arg::app());

  table.sync(
      "set_sticky_color",
      [](sticky::StickyColor color, Store store, std::string window, AppHandle app) -> AppResult<void> {
        auto note = VELLOX_TRY(store->find_sticky_by_label(window));
        if (store->update_sticky(note.id, [&](Sticky& s) { s.color = color; })) store->save_stickies();
        // Only the window: its web view keeps the colour it was made with,
        // which the page covers anyway.
        (void)app.host().window_set_background(window, sticky::sticky_color_background(color));
        return {};
      },
      arg::value<sticky::StickyColor>("color", sticky::deserialize_sticky_color), arg::state<StickyStore>("store"),
      arg::window(), arg::app());

  table.sync(
      "set_sticky_always_on_top",
      [](bool on, Store store, std::string window, AppHandle app) -> AppResult<void> {
        auto note = VELLOX_TRY(store->find_sticky_by_label(window));
        // The window goes first: if it refuses, the stored setting stays as it was and still
        // matches what is on screen.
        VELLOX_TRY_MAP(app.host().window_set_always_on_top(window, on), shell_failure);
        if (store->update_sticky(note.id, [&](Sticky& s) { s.always_on_top = on; })) store->save_stickies();
        return {};
      },
      arg::flag("on"), arg::state<StickyStore>("store"), arg::window(), arg::app());

  table.sync(
      "close_sticky",
      [](Store store, std::string window, AppHandle app) -> AppResult<void> {
        // The id is taken while the note is still listed; once it is removed, the label no longer
        // leads to it.
        auto note = VELLOX_TRY(store->find_sticky_by_label(window));
        (void)store->remove_sticky(note.id);
        if (!app.host().window_destroy(window))
          return err(shell_failure("destroy: no window `" + sanitize_utf8(window) + "`"));
        return {};
      },
      arg::state<StickyStore>("store"), arg::window(), arg::app());
}

}  // namespace vellox
