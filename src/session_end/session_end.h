#pragma once
// The end of the user's session (the session manager's query, SIGTERM,
// SIGHUP): a running backup is asked to stop, the page is asked to save its
// unsaved work, the event loop keeps running until the page reports its saves
// done and no backup runs, for at most 4 seconds, and then the window size,
// the index cache and the sticky list are saved.
#include <atomic>
#include <chrono>

#include "dispatch/app_handle.h"

namespace vellox {

// True while a session end is being handled or has been handled; makes the
// handling run once per session end.
extern std::atomic<bool> SESSION_ENDING;
// The page has finished its saves for the ending session (also true at the
// start of a handling when the editor holds no unsaved work).
extern std::atomic<bool> SESSION_SAVES_DONE;

inline constexpr std::chrono::milliseconds kSessionEndWaitLimit{4000};

// Runs the whole handling on the main thread, once: a second call while one
// runs or after one ran returns at once. The shell calls it both when the
// session manager asks whether the session may end (a query that may still
// be cancelled) and when the session really ends.
void handle_session_end(const AppHandle& app);

// The session did not end after all (another program refused, the user
// cancelled the log-out): what the handling switched off is switched on
// again, so the rest of the session behaves as before, and a later session
// end is handled anew.
void session_end_cancelled(const AppHandle& app);

// The page reports its saves done.
void session_saves_done();

}  // namespace vellox
