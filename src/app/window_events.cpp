#include "app/window_events.h"

#include <cmath>
#include <functional>
#include <string_view>

#include "backup/flags.h"
#include "events/events.h"
#include "session_end/close_guard.h"
#include "session_end/exit_saves.h"
#include "sticky/store.h"
#include "storage/config.h"

namespace vellox {

namespace {

const std::string kMain(kMainLabel);

bool handle_main_close_request(const AppHandle& app) {
  auto guard = app.try_state<CloseGuard>();
  if (guard && guard->closing.load()) {
    exit_saves(app, kMain);
    return false;
  }

  // Read from the file on every close: the settings page may have changed
  // it since the last one.
  storage::AppConfig config;
  if (auto folder = storage::app_data_dir()) config = storage::load_config(*folder).config;

  const bool closing = guard && guard->closing.load();
  const bool active = guard && guard->active.load();
  // Hiding to a tray that the desktop does not show would leave the program
  // running with no way back to it: then a close quits.
  const bool to_tray = config.close_to_tray && app.host().tray_visible();
  switch (decide_close_action(to_tray, closing, config.hide_notice_shown, active)) {
    case CloseAction::Quit:
      request_quit(app);
      return true;
    case CloseAction::AllowClose:
      exit_saves(app, kMain);
      return false;
    case CloseAction::AskHideNotice:
    case CloseAction::AskHide: {
      const bool notice = !config.hide_notice_shown;
      // With nobody told, the window would stay on screen after a close;
      // hiding it here is the closest to what the user asked for.
      if (!events::emit_hide_requested(app.host(), notice)) save_and_hide_main_window(app, kMain);
      return true;
    }
    case CloseAction::HideDirect:
      save_and_hide_main_window(app, kMain);
      return true;
  }
  return true;
}

void handle_main_destroyed(const AppHandle& app) {
  if (auto store = app.try_state<sticky::StickyStore>()) {
    store->shutting_down.store(true);
    store->changes.fetch_add(1);
    store->save_stickies();
  }
  // Sticky-note windows do not keep the program alive.
  app.host().exit(0);
}

// Applies change to the note with this id; a save is scheduled only when the
// note was found. While the program or the session ends, moves and sizes are
// not recorded: windows going away may report anything, and the list written
// on the way out is the one from before.
void change_sticky(const AppHandle& app, std::string_view id, const std::function<void(sticky::Sticky&)>& change) {
  auto store = app.try_state<sticky::StickyStore>();
  if (!store || store->shutting_down.load()) return;
  if (store->update_sticky(id, change)) sticky::schedule_sticky_save(store);
}

bool handle_sticky_event(const AppHandle& app, std::string_view id, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      if (auto store = app.try_state<sticky::StickyStore>()) (void)store->remove_sticky(id);
      return false;
    case WindowEventKind::Moved:
      change_sticky(app, id, [&](sticky::Sticky& s) {
        s.x = event.x;
        s.y = event.y;
      });
      return false;
    case WindowEventKind::Resized:
      // A minimized window reports no size; its note keeps the last one.
      if (!(event.width > 0) || !(event.height > 0)) return false;
      change_sticky(app, id, [&](sticky::Sticky& s) {
        s.width = std::round(event.width);
        s.height = std::round(event.height);
      });
      return false;
    default:
      return false;
  }
}

}  // namespace

CloseAction decide_close_action(bool close_to_tray, bool closing, bool hide_notice_shown, bool active) {
  if (closing) return CloseAction::AllowClose;
  if (!close_to_tray) return CloseAction::Quit;
  if (!hide_notice_shown) return CloseAction::AskHideNotice;
  if (active) return CloseAction::AskHide;
  return CloseAction::HideDirect;
}

bool handle_window_event(const AppHandle& app, const std::string& label, const WindowEvent& event) {
  if (label == kMain) {
    switch (event.kind) {
      case WindowEventKind::CloseRequested: return handle_main_close_request(app);
      case WindowEventKind::Destroyed: handle_main_destroyed(app); return false;
      default: return false;
    }
  }
  if (auto id = sticky::sticky_id_of_label(label)) return handle_sticky_event(app, *id, event);
  return false;
}

void request_quit(const AppHandle& app) {
  Host& host = app.host();
  if (!host.window_exists(kMain)) {
    host.exit(0);
    return;
  }
  auto guard = app.try_state<CloseGuard>();
  const bool closing = guard && guard->closing.load();
  const bool active = guard && guard->active.load();
  if (!closing && (active || backup::BACKUP_RUNNING.load())) {
    show_main_window(host);
    // The page saves (or waits for the backup) and then closes the window
    // itself; only when it cannot be told does the quit go on here.
    if (events::emit_close_requested(host)) return;
  }
  if (guard) {
    guard->active.store(false);
    guard->closing.store(true);
  }
  if (!host.window_close(kMain)) host.exit(0);
}

}  // namespace vellox
