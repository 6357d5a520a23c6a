#pragma once
// What happens once the shell is up (start at login kept in line, the main
// window sized, centred and shown), how the main window is brought forward,
// a second start of the program, and the tray icon.
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/app_handle.h"

namespace vellox {

// Runs once, on the main thread, when the main window exists (hidden).
// start_hidden is the value of "--autostart" at start, not the shared flag
// that a reconnection later clears. Never fails: every step that cannot be
// done is left out.
void setup_app(const AppHandle& app, bool start_hidden);

// A second start of the program handed over its arguments (program path
// first). A start at login changes nothing; any other brings the main
// window forward.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The tray icon itself was activated (a left click or a double click).
void on_tray_icon_activated(const AppHandle& app);
// A tray menu item was chosen: "open" or "quit"; any other id is ignored.
void on_tray_menu_event(const AppHandle& app, std::string_view id);

// The tray icon as the shell creates it.
struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;  // opens on a right click only
};
const TraySpec& tray_spec();

}  // namespace vellox
