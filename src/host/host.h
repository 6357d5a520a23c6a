#pragma once
// The one interface through which the core reaches the desktop shell. The GTK
// shell implements it; tests and the headless command runner use
// HeadlessHost. Nothing in the core includes a GTK or WebKit header.
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace vellox {

// The label of the main window.
inline constexpr std::string_view kMainLabel = "main";

struct WindowSize {
  double width = 0;   // logical pixels
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowPosition {
  int x = 0;
  int y = 0;
  bool operator==(const WindowPosition&) const = default;
};

struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// A monitor as the desktop reports it, in physical (device) pixels, with its
// scale factor (physical pixels per logical pixel).
struct Monitor {
  int x = 0;
  int y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A window made at run time (the sticky notes). Whatever is not given keeps
// the desktop's default.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string page;                      // asset path without the leading "/"
  WindowSize inner_size{400, 300};       // logical pixels
  std::optional<WindowSize> min_size;
  std::optional<WindowPosition> position;  // physical pixels
  bool visible = false;
  bool resizable = true;
  bool decorations = true;               // false: the page draws its own bar
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool devtools = false;
  std::optional<Rgb> background;         // the window's and its web view's
  // Runs once, on the main thread, when the page has first finished
  // loading. A window that goes before that drops it without a call.
  std::function<void()> on_page_loaded;
};

// Why the desktop did not open a file: the desktop's own text, and whether
// it has no program at all for the file's type (which the user can mend in
// the desktop's settings, unlike a launch that failed).
struct OpenFileRefusal {
  bool no_application = false;
  std::string text;
};

// A native open dialog: one named filter of extensions (matched in any
// letter case), owned by a window when one with that label is open.
struct FileDialogOptions {
  std::string owner;                    // label of the owning window; none when empty or not open
  bool multiple = false;                // several files at once
  std::string filter_name;              // no filter when empty
  std::vector<std::string> extensions;  // without the dot
  bool operator==(const FileDialogOptions&) const = default;
};

// What an open dialog answers: the chosen paths in the dialog's order (an
// entry that is no local path is handed on as the desktop named it, e.g. a
// URI), none when the user cancelled, or the desktop's failure text.
using FileDialogAnswer = Result<std::optional<std::vector<std::string>>, std::string>;

// A native save dialog: a title, one named filter of extensions, a
// suggested file name; owned like the open dialog. The desktop asks before
// a chosen file is replaced.
struct SaveDialogOptions {
  std::string owner;
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
  std::string default_name;
  bool operator==(const SaveDialogOptions&) const = default;
};

// The chosen path (as for the open dialog), none when cancelled, or the
// desktop's failure text.
using SaveDialogAnswer = Result<std::optional<std::string>, std::string>;

class Host {
 public:
  virtual ~Host() = default;

  // Runs fn on the main thread (the thread of the window event loop). Safe to
  // call from any thread; never runs fn inline.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // Events: payload is JSON; the event name has the "vellox://" prefix.
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Windows by label ("main", "sticky-<id>"). Operations on a label without a
  // window return false (or nothing) and do nothing.
  virtual bool window_exists(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool window_show(const std::string& label) = 0;
  virtual bool window_hide(const std::string& label) = 0;
  virtual bool window_focus(const std::string& label) = 0;
  virtual bool window_unminimize(const std::string& label) = 0;
  virtual bool window_close(const std::string& label) = 0;     // asks to close: close events run
  virtual bool window_destroy(const std::string& label) = 0;   // closes without asking
  virtual bool window_center(const std::string& label) = 0;
  virtual bool window_set_size(const std::string& label, WindowSize size) = 0;
  virtual std::optional<WindowSize> window_inner_size(const std::string& label) const = 0;
  virtual std::optional<bool> window_is_visible(const std::string& label) const = 0;
  virtual std::optional<bool> window_is_minimized(const std::string& label) const = 0;
  // Whether the window is maximized; none when unknown (the size of a
  // maximized window is not its size to remember).
  virtual std::optional<bool> window_is_maximized(const std::string& label) const { return std::nullopt; }

  // Windows made at run time. Callable from any thread; the window is made
  // on the main thread and the caller waits for it. Fails with the shell's
  // text when the label is taken or the window cannot be made.
  virtual Result<void, std::string> create_window(const WindowSpec& spec) = 0;
  // Positions are the outer top-left corner, in physical pixels.
  virtual Result<void, std::string> window_set_position(const std::string& label, WindowPosition position) = 0;
  virtual std::optional<WindowPosition> window_outer_position(const std::string& label) const = 0;
  virtual std::optional<double> window_scale_factor(const std::string& label) const = 0;
  virtual Result<void, std::string> window_set_always_on_top(const std::string& label, bool on) = 0;
  // The window's own background, behind its web view.
  virtual bool window_set_background(const std::string& label, Rgb color) = 0;
  // Every monitor, in the desktop's order; none when the query failed.
  virtual std::optional<std::vector<Monitor>> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;
  // The monitor the window is on; none when it is on none or not open.
  virtual std::optional<Monitor> window_monitor(const std::string& label) const = 0;
  // Whether the desktop shows the tray icon: many show no tray at all, and
  // a window hidden there could not be brought back.
  virtual bool tray_visible() const { return true; }

  // Desktop integration. Each returns an error text when the desktop refused.
  virtual Result<void, std::string> open_uri(const std::string& uri) = 0;
  virtual Result<void, std::string> show_item_in_folder(const std::string& path) = 0;
  // Opens a local file with the desktop's default application for the
  // given MIME type, the type deciding, not the file's name or content: a
  // script or a launcher file is never run this way.
  virtual Result<void, OpenFileRefusal> open_file_as(const std::string& path, const std::string& mime_type) {
    (void)path;
    (void)mime_type;
    return err(OpenFileRefusal{false, "이 환경에서는 파일을 열 수 없습니다"});
  }

  // Shows a native open dialog. Called on the main thread; returns at once,
  // and done runs exactly once, later, on the main thread. A shell without
  // dialogs answers as if the user cancelled.
  virtual void pick_files(const FileDialogOptions& options, std::function<void(FileDialogAnswer)> done) {
    (void)options;
    post_main([done = std::move(done)] { done(FileDialogAnswer(std::optional<std::vector<std::string>>())); });
  }

  // Shows a native save dialog, as pick_files shows the open dialog.
  virtual void save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) {
    (void)options;
    post_main([done = std::move(done)] { done(SaveDialogAnswer(std::optional<std::string>())); });
  }

  // Keeps the event loop running on the main thread (windows stay
  // responsive, posted tasks run) until done() holds or the limit passes.
  virtual void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Ends the event loop; the process exits with code.
  virtual void exit(int code) = 0;
};

// The one way to bring the main window forward: show it, unminimize it when
// minimized, give it the focus. Nothing when there is no main window.
void show_main_window(Host& host);

}  // namespace vellox
