#pragma once
// What the desktop shell calls in the core. The shell owns the windows, the
// tray and the session; the decisions (what a close does, when to hide, how a
// session ends) live in the core so they can be tested without a display.
#include <functional>
#include <string>
#include <vector>

namespace vellox {

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Blurred };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  int x = 0, y = 0;                 // Moved: new position
  double width = 0, height = 0;     // Resized: new inner size in logical pixels
};

struct ShellHooks {
  // Once, on the main thread, when the main window exists (hidden).
  std::function<void()> setup;
  // A second start of the program handed over its arguments.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // Tray menu item chosen ("open", "quit"); the icon itself activated.
  std::function<void(const std::string& item_id)> tray_menu;
  std::function<void()> tray_activate;
  // Every event of every window; true stops a requested close.
  std::function<bool(const std::string& label, const WindowEvent& event)> window_event;
  // The session ends (session manager query, SIGTERM, SIGHUP).
  std::function<void()> session_end;
  // The session manager asked, then did not end the session after all.
  std::function<void()> session_end_cancelled;
};

}  // namespace vellox
