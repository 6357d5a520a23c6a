#pragma once
// A Host without a display, for tests and the headless command runner. Its
// "main thread" is the thread that created it; tasks posted from anywhere
// wait in a queue until that thread runs them (run_until_idle, run_until,
// pump_until). Events, window operations and desktop requests are recorded
// instead of reaching a desktop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/shell_hooks.h"

namespace vellox {

struct RecordedEvent {
  std::string name;
  std::string target;  // "*" for every window, else the window's label
  Json payload;
  bool operator==(const RecordedEvent&) const = default;
};

struct RecordedWindowCall {
  // "show", "hide", "focus", "unminimize", "close", "destroy", "center",
  // "set_size", "create", "set_position", "always_on_top", "background"
  std::string op;
  std::string label;
  bool operator==(const RecordedWindowCall&) const = default;
};

struct RecordedDialog {
  FileDialogOptions options;
  bool on_main_thread = false;  // where the dialog was asked for
};

struct RecordedSaveDialog {
  SaveDialogOptions options;
  bool on_main_thread = false;
};

struct OpenedFile {
  std::string path;
  std::string mime_type;
  bool operator==(const OpenedFile&) const = default;
};

struct HeadlessWindow {
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  WindowSize size{800, 600};
  bool maximized = false;
  std::optional<WindowPosition> position;  // outer, physical; none: cannot be read
  double scale = 1.0;
  std::optional<Monitor> monitor;          // the monitor it is on
  bool always_on_top = false;
  std::optional<Rgb> background;
  std::optional<WindowSpec> spec;          // what create_window made it from (without its callback)
};

class HeadlessHost : public Host {
 public:
  HeadlessHost();

  // Host
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit_all(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  bool window_exists(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  bool window_show(const std::string& label) override;
  bool window_hide(const std::string& label) override;
  bool window_focus(const std::string& label) override;
  bool window_unminimize(const std::string& label) override;
  bool window_close(const std::string& label) override;
  bool window_destroy(const std::string& label) override;
  bool window_center(const std::string& label) override;
  bool window_set_size(const std::string& label, WindowSize size) override;
  std::optional<WindowSize> window_inner_size(const std::string& label) const override;
  std::optional<bool> window_is_visible(const std::string& label) const override;
  std::optional<bool> window_is_minimized(const std::string& label) const override;
  std::optional<bool> window_is_maximized(const std::string& label) const override;
  // The window is there at once; its page "loads" later on the main thread
  // (at once when it runs its queue), unless page loads are held.
  Result<void, std::string> create_window(const WindowSpec& spec) override;
  Result<void, std::string> window_set_position(const std::string& label, WindowPosition position) override;
  std::optional<WindowPosition> window_outer_position(const std::string& label) const override;
  std::optional<double> window_scale_factor(const std::string& label) const override;
  Result<void, std::string> window_set_always_on_top(const std::string& label, bool on) override;
  bool window_set_background(const std::string& label, Rgb color) override;
  std::optional<std::vector<Monitor>> monitors() const override;
  std::optional<Monitor> primary_monitor() const override;
  std::optional<Monitor> window_monitor(const std::string& label) const override;
  Result<void, std::string> open_uri(const std::string& uri) override;
  Result<void, std::string> show_item_in_folder(const std::string& path) override;
  Result<void, OpenFileRefusal> open_file_as(const std::string& path, const std::string& mime_type) override;
  // Answers later, on the main thread, with the first queued answer; none
  // queued: cancelled.
  void pick_files(const FileDialogOptions& options, std::function<void(FileDialogAnswer)> done) override;
  // The same for the save dialog, with its own queue of answers.
  void save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) override;
  void pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
  void exit(int code) override;

  // The main-thread queue. Each runs on the calling thread, which should be
  // the thread that created the host.
  // Runs posted tasks until none is queued (tasks posted meanwhile included);
  // returns how many ran.
  size_t run_until_idle();
  // Runs posted tasks, waiting for more, until done() holds; false when the
  // limit passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::minutes(5));
  // Makes the calling thread the main thread (for a host created elsewhere).
  void bind_main_thread();

  // Windows for tests.
  void add_window(const std::string& label, HeadlessWindow state = {});
  std::optional<HeadlessWindow> window_state(const std::string& label) const;
  // The desktop's monitors (none: the query fails) and its primary one.
  void set_monitors(std::optional<std::vector<Monitor>> monitors, std::optional<Monitor> primary);
  // Makes the window operation op ("create", "set_position",
  // "always_on_top", "show", "unminimize", "focus", "destroy") fail with
  // this text (nullopt: succeed again).
  void set_window_failure(const std::string& op, std::optional<std::string> text);
  // Held page loads wait for finish_page_load (or never come); a window
  // destroyed meanwhile drops its page-load callback without a call.
  void hold_page_loads(bool hold);
  bool finish_page_load(const std::string& label);
  // Window events go to hooks.window_event; a close request that it stops
  // (true) leaves the window open.
  void set_hooks(ShellHooks hooks);

  // What happened.
  std::vector<RecordedEvent> events() const;
  std::vector<RecordedWindowCall> window_calls() const;
  std::vector<std::string> opened_uris() const;
  std::vector<std::string> shown_items() const;
  std::vector<OpenedFile> opened_files() const;
  std::optional<int> exit_code() const;
  void clear_records();

  // Every event, on the main thread, as it is emitted (there and then on the
  // main thread; from other threads when the main thread runs its queue).
  void set_event_listener(std::function<void(const RecordedEvent&)> listener);
  // Whether a tray host is present (it is, unless a test says otherwise).
  bool tray_visible() const override;
  void set_tray_visible(bool visible);
  // Makes open_uri and show_item_in_folder refuse with this text (nullopt:
  // accept again).
  void set_desktop_failure(std::optional<std::string> text);
  // Makes open_file_as answer that the desktop has no program for files of
  // this type (nullopt: every type has one again).
  void set_no_application_for(std::optional<std::string> mime_type);
  // Queues what the next open dialog answers, as if the user chose it.
  void queue_dialog_answer(FileDialogAnswer answer);
  // Every open dialog asked for, in order.
  std::vector<RecordedDialog> dialogs() const;
  void queue_save_answer(SaveDialogAnswer answer);
  std::vector<RecordedSaveDialog> save_dialogs() const;

 private:
  void record_event(RecordedEvent event);
  void deliver_event(RecordedEvent event);
  bool window_op(const std::string& op, const std::string& label,
                 const std::function<void(HeadlessWindow&)>& change);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::thread::id main_thread_;
  std::deque<std::function<void()>> queue_;

  std::optional<std::string> failure_of(const std::string& op) const;  // with mutex_ held
  // Records op and applies change, or answers the failure set for op or the
  // missing window.
  Result<void, std::string> change_window(const std::string& op, const std::string& label,
                                          const std::function<void(HeadlessWindow&)>& change);
  // What get reads of the window; none when there is no such window.
  template <class T, class F>
  std::optional<T> read_window(const std::string& label, F get) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return get(it->second);
  }
  void drop_page_load(const std::string& label);

  std::map<std::string, HeadlessWindow> windows_;
  std::map<std::string, std::function<void()>> page_loads_;  // held, by label
  std::map<std::string, std::string> window_failures_;
  std::optional<std::vector<Monitor>> monitors_;
  std::optional<Monitor> primary_monitor_;
  bool hold_page_loads_ = false;
  bool tray_visible_ = true;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedWindowCall> window_calls_;
  std::vector<std::string> opened_uris_;
  std::vector<std::string> shown_items_;
  std::optional<int> exit_code_;
  std::optional<std::string> desktop_failure_;
  std::optional<std::string> no_application_for_;
  std::deque<FileDialogAnswer> dialog_answers_;
  std::vector<RecordedDialog> dialogs_;
  std::deque<SaveDialogAnswer> save_answers_;
  std::vector<RecordedSaveDialog> save_dialogs_;
  std::vector<OpenedFile> opened_files_;
  std::function<void(const RecordedEvent&)> listener_;
  ShellHooks hooks_;
};

}  // namespace vellox
