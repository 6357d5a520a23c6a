#pragma once
// What closing the main window does (hide to the tray, ask the page to save
// first, or close and end the program), quitting, the saves made on the way
// out, and the sticky-note windows' moves, sizes and closes.
#include <string>

#include "dispatch/app_handle.h"
#include "host/shell_hooks.h"

namespace vellox {

// What a close request of the main window leads to.
enum class CloseAction {
  Quit,           // hiding to the tray is off: request_quit; the close stops
  AllowClose,     // closing is allowed: exit saves, the window closes
  AskHideNotice,  // the page hides the window and shows the one-time tray notice
  AskHide,        // the page hides the window once its editor is saved
  HideDirect,     // hidden at once, size and index cache saved
};

CloseAction decide_close_action(bool close_to_tray, bool closing, bool hide_notice_shown, bool active);

// Every event of every window, on the main thread. True stops a requested
// close.
bool handle_window_event(const AppHandle& app, const std::string& label, const WindowEvent& event);

// The one way to quit: asks the page to save first while the editor holds
// unsaved work or a backup runs; otherwise closes the main window (or ends
// the program when there is none).
void request_quit(const AppHandle& app);

}  // namespace vellox
