#include "session_end/session_end.h"

#include <cstdio>

#include "backup/flags.h"
#include "events/events.h"
#include "session_end/close_guard.h"
#include "session_end/exit_saves.h"
#include "sticky/store.h"

namespace vellox {

std::atomic<bool> SESSION_ENDING{false};
std::atomic<bool> SESSION_SAVES_DONE{false};

namespace {

const std::string kMain(kMainLabel);

// What the handling switched off, so that a session end that does not
// happen after all can switch exactly that on again.
std::atomic<bool> g_backup_cancel_set{false};
std::atomic<bool> g_sticky_removal_stopped{false};
// A cancellation that arrives while the handling still waits (its loop runs
// the shell's events) is applied when the handling is done, so that the
// handling's last steps do not switch things off again behind it.
std::atomic<bool> g_handling{false};
std::atomic<bool> g_cancel_pending{false};

bool saves_done_and_no_backup() { return SESSION_SAVES_DONE.load() && !backup::BACKUP_RUNNING.load(); }

void undo_session_end(const AppHandle& app) {
  if (g_backup_cancel_set.exchange(false)) backup::BACKUP_CANCEL.store(false);
  if (g_sticky_removal_stopped.exchange(false)) {
    // Once the main window is gone the program ends whatever the session
    // does, and the notes of the windows closing with it must stay.
    auto store = app.try_state<sticky::StickyStore>();
    if (store && app.host().window_exists(kMain)) store->shutting_down.store(false);
  }
  SESSION_ENDING.store(false);
}

}  // namespace

void session_saves_done() { SESSION_SAVES_DONE.store(true); }

void handle_session_end(const AppHandle& app) {
  bool expected = false;
  if (!SESSION_ENDING.compare_exchange_strong(expected, true)) return;
  g_handling.store(true);
  Host& host = app.host();

  if (backup::BACKUP_RUNNING.load() && !backup::BACKUP_CANCEL.exchange(true)) g_backup_cancel_set.store(true);
  // From here on the sticky list stays as it is: windows that close or move
  // while the session goes keep their notes and places, and nothing but the
  // whole list is written below.
  auto store = app.try_state<sticky::StickyStore>();
  if (store && !store->shutting_down.exchange(true)) g_sticky_removal_stopped.store(true);

  auto guard = app.try_state<CloseGuard>();
  const bool active = guard && guard->active.load();
  SESSION_SAVES_DONE.store(!active);
  // Nobody to wait for when the page cannot be told.
  if (active && !events::emit_session_ending(host)) SESSION_SAVES_DONE.store(true);

  if (!saves_done_and_no_backup()) {
    host.pump_until(saves_done_and_no_backup, kSessionEndWaitLimit);
    if (!saves_done_and_no_backup()) std::fputs("[종료] 저장을 기다리다 시간이 지나 그대로 끝냅니다\n", stderr);
  }

  if (host.window_exists(kMain)) save_window_state(host, kMain);
  if (auto index = app.try_state<index::SearchIndex>()) index::save_search_index_cache(*index);
  if (store) {
    store->changes.fetch_add(1);
    store->save_stickies();
  }

  g_handling.store(false);
  if (g_cancel_pending.exchange(false)) undo_session_end(app);
}

void session_end_cancelled(const AppHandle& app) {
  if (!SESSION_ENDING.load()) return;
  if (g_handling.load()) {
    g_cancel_pending.store(true);
    return;
  }
  undo_session_end(app);
}

}  // namespace vellox
