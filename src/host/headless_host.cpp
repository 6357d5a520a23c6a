/*
 * Simulates a desktop shell in memory: windows are entries in a map, and requests are recorded and
 * answered from state that a test sets beforehand. Work for the main thread waits in queue_ until
 * that thread drains it, and events from other threads, page loads and dialog answers travel the
 * same way. One non-recursive mutex guards the shared state, so hooks, listeners, tasks and
 * page-load callbacks are copied or moved out and run after it is released; they may then call the
 * host again. Code that already holds the mutex must not call a method that locks it.
 */
#include "host/headless_host.h"

#include <algorithm>

namespace vellox {

HeadlessHost::HeadlessHost() : main_thread_(std::this_thread::get_id()) {}

// Under the lock because on_main_thread may read the id from another thread at the same time.
void HeadlessHost::bind_main_thread() {
  std::lock_guard lock(mutex_);
  main_thread_ = std::this_thread::get_id();
}

// Tasks run in the order they were posted. The notification wakes a run_until that is waiting for
// work.
void HeadlessHost::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

bool HeadlessHost::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

// Each task is taken out under the lock but runs without it, so it can post more tasks or call
// other host methods. Those new tasks run in this same call, which means that a task that keeps
// posting itself prevents the return.
size_t HeadlessHost::run_until_idle() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++ran;
  }
}

// The queue is drained and done() asked before the deadline is looked at, so even a limit of zero
// runs the waiting tasks and checks once. The limit does not interrupt a running task or a drain.
// done() is called without the lock and may use the host.
bool HeadlessHost::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    run_until_idle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // done() may also turn true without a posted task (a flag set by another
    // thread), so look again now and then.
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(20));
    // With 50 ms left the wait lasts at most 20 ms, with 5 ms left at most 5. A task queued before
    // the wait began ends it at once, since the condition is tested first.
    cv_.wait_for(lock, slice, [&] { return !queue_.empty(); });
  }
}

// Drops the result, so a caller that needs to know whether the limit passed has to test its own
// condition afterwards.
void HeadlessHost::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  run_until(done, limit);
}

// The event is stored before the listener hears of it, so a listener that calls events() already
// finds it there. The listener is copied under the lock and called after it, because events()
// locks the same mutex.
void HeadlessHost::record_event(RecordedEvent event) {
  std::function<void(const RecordedEvent&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    listener = listener_;
  }
  if (listener) listener(event);
}

void HeadlessHost::deliver_event(RecordedEvent event) {
  // Like the real shell: events reach the pages from the main thread, in the
  // order in which they were handed over there.
  if (on_main_thread()) {
    record_event(std::move(event));
    return;
  }
  // From another thread the event takes its place behind the tasks already queued, and it is not
  // in events() until the main thread reaches it.
  post_main([this, event = std::move(event)]() mutable { record_event(std::move(event)); });
}

void HeadlessHost::emit_all(const std::string& event, const Json& payload) {
  deliver_event(RecordedEvent{event, "*", payload});
}

void HeadlessHost::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  deliver_event(RecordedEvent{event, label, payload});
}

bool HeadlessHost::window_exists(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

// Labels come in the map's sorted order, not in the order of creation.
std::vector<std::string> HeadlessHost::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

// Takes no lock itself: its callers hold mutex_, and locking it again here would deadlock.
std::optional<std::string> HeadlessHost::failure_of(const std::string& op) const {
  auto it = window_failures_.find(op);
  if (it == window_failures_.end()) return std::nullopt;
  return it->second;
}

// For operations that report a reason. The call is recorded first, so refused ones show up in
// window_calls() too, and a set failure wins over a missing window. change runs with mutex_ held
// and must not call back into the host; unlike in window_op, it may not be empty.
Result<void, std::string> HeadlessHost::change_window(const std::string& op, const std::string& label,
                                                      const std::function<void(HeadlessWindow&)>& change) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back({op, label});
  if (auto failure = failure_of(op)) return err(*failure);
  auto it = windows_.find(label);
  if (it == windows_.end()) return err("no window `" + label + "`");
  change(it->second);
  return {};
}

// For operations that answer only yes or no: a missing window and a set failure both give false,
// and the failure's text is lost. change may be null when the operation has no state to alter, as
// for "center". It runs with mutex_ held.
bool HeadlessHost::window_op(const std::string& op, const std::string& label,
                             const std::function<void(HeadlessWindow&)>& change) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back({op, label});
  auto it = windows_.find(label);
  if (it == windows_.end() || failure_of(op)) return false;
  if (change) change(it->second);
  return true;
}

bool HeadlessHost::window_show(const std::string& label) {
  return window_op("show", label, [](HeadlessWindow& w) { w.visible = true; });
}

bool HeadlessHost::window_hide(const std::string& label) {
  return window_op("hide", label, [](HeadlessWindow& w) { w.visible = false; });
}

// Does not go through window_op because it changes the other windows as well: clearing them all
// and setting this one under a single lock leaves exactly one window focused. A refused call
// leaves the focus as it was.
bool HeadlessHost::window_focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  window_calls_.push_back({"focus", label});
  auto it = windows_.find(label);
  if (it == windows_.end() || failure_of("focus")) return false;
  for (auto& [l, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}

bool HeadlessHost::window_unminimize(const std::string& label) {
  return window_op("unminimize", label, [](HeadlessWindow& w) { w.minimized = false; });
}

bool HeadlessHost::window_center(const std::string& label) { return window_op("center", label, nullptr); }

bool HeadlessHost::window_set_size(const std::string& label, WindowSize size) {
  return window_op("set_size", label, [size](HeadlessWindow& w) { w.size = size; });
}

// Asks the hook first with CloseRequested, then removes the window and reports Destroyed. True
// means that the request was delivered, not that the window is gone: a hook that stops the close
// also gives true. No lock is held while the hook runs, so it may itself destroy the window.
bool HeadlessHost::window_close(const std::string& label) {
  if (!window_op("close", label, nullptr)) return false;
  std::function<bool(const std::string&, const WindowEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hooks_.window_event;
  }
  WindowEvent request;
  request.kind = WindowEventKind::CloseRequested;
  if (hook && hook(label, request)) return true;  // the close was stopped
  bool removed;
  {
    std::lock_guard lock(mutex_);
    // Nothing is erased when the hook already destroyed the window during the request;
    // window_destroy has then reported Destroyed, and the flag prevents a second report.
    removed = windows_.erase(label) > 0;
  }
  if (removed) drop_page_load(label);
  if (removed && hook) {
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    hook(label, destroyed);
  }
  return true;
}

// Skips the close request, so the hook cannot stop it and its answer to Destroyed is ignored.
bool HeadlessHost::window_destroy(const std::string& label) {
  std::function<bool(const std::string&, const WindowEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    window_calls_.push_back({"destroy", label});
    // The failure is tested before the erase, so a refused destroy leaves the window in place.
    if (failure_of("destroy") || windows_.erase(label) == 0) return false;
    hook = hooks_.window_event;
  }
  drop_page_load(label);
  if (hook) {
    WindowEvent destroyed;
    destroyed.kind = WindowEventKind::Destroyed;
    hook(label, destroyed);
  }
  return true;
}

std::optional<WindowSize> HeadlessHost::window_inner_size(const std::string& label) const {
  return read_window<WindowSize>(label, [](const HeadlessWindow& w) { return w.size; });
}

std::optional<bool> HeadlessHost::window_is_visible(const std::string& label) const {
  return read_window<bool>(label, [](const HeadlessWindow& w) { return w.visible; });
}

std::optional<bool> HeadlessHost::window_is_minimized(const std::string& label) const {
  return read_window<bool>(label, [](const HeadlessWindow& w) { return w.minimized; });
}

std::optional<bool> HeadlessHost::window_is_maximized(const std::string& label) const {
  return read_window<bool>(label, [](const HeadlessWindow& w) { return w.maximized; });
}

// A failure or a label already in use returns before anything is stored, leaving only the recorded
// call. An empty label is refused with the same message as a duplicate.
Result<void, std::string> HeadlessHost::create_window(const WindowSpec& spec) {
  std::function<void()> loaded;
  {
    std::lock_guard lock(mutex_);
    window_calls_.push_back({"create", spec.label});
    if (auto failure = failure_of("create")) return err(*failure);
    if (spec.label.empty() || windows_.count(spec.label)) return err("a window labelled `" + spec.label + "` exists");
    HeadlessWindow w;
    w.visible = spec.visible;
    w.size = spec.inner_size;
    w.position = spec.position;
    w.always_on_top = spec.always_on_top;
    w.background = spec.background;
    w.spec = spec;
    // The stored description is copied out by window_state, so the callback is removed to keep
    // those copies from holding on to what it captured.
    w.spec->on_page_loaded = nullptr;
    windows_[spec.label] = w;
    // While loads are held, even an empty callback gets an entry, so finish_page_load still finds
    // the window.
    if (hold_page_loads_)
      page_loads_[spec.label] = spec.on_page_loaded;
    else
      loaded = spec.on_page_loaded;
  }
  // Posted after the lock is released, because post_main locks the same mutex.
  if (loaded) post_main(std::move(loaded));
  return {};
}

// Affects held loads only; a callback that create_window already posted stays in the queue and
// still runs.
void HeadlessHost::drop_page_load(const std::string& label) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    auto it = page_loads_.find(label);
    if (it == page_loads_.end()) return;
    dropped = std::move(it->second);
    page_loads_.erase(it);
  }
  // Destroyed here, outside the lock: what it holds may call back.
}

// Runs the callback at once on the calling thread instead of posting it. The entry is removed
// first, so a second call for the same label returns false.
bool HeadlessHost::finish_page_load(const std::string& label) {
  std::function<void()> loaded;
  {
    std::lock_guard lock(mutex_);
    auto it = page_loads_.find(label);
    if (it == page_loads_.end()) return false;
    loaded = std::move(it->second);
    page_loads_.erase(it);
  }
  if (loaded) loaded();
  return true;
}

// Applies to windows created from now on; loads already held stay held after it is turned off.
void HeadlessHost::hold_page_loads(bool hold) {
  std::lock_guard lock(mutex_);
  hold_page_loads_ = hold;
}

Result<void, std::string> HeadlessHost::window_set_position(const std::string& label, WindowPosition position) {
  return change_window("set_position", label, [position](HeadlessWindow& w) { w.position = position; });
}

// None can mean either that the window is missing or that its position was never set.
std::optional<WindowPosition> HeadlessHost::window_outer_position(const std::string& label) const {
  return read_window<WindowPosition>(label, [](const HeadlessWindow& w) { return w.position; });
}

std::optional<double> HeadlessHost::window_scale_factor(const std::string& label) const {
  return read_window<double>(label, [](const HeadlessWindow& w) { return w.scale; });
}

Result<void, std::string> HeadlessHost::window_set_always_on_top(const std::string& label, bool on) {
  return change_window("always_on_top", label, [on](HeadlessWindow& w) { w.always_on_top = on; });
}

bool HeadlessHost::window_set_background(const std::string& label, Rgb color) {
  return window_op("background", label, [color](HeadlessWindow& w) { w.background = color; });
}

std::optional<std::vector<Monitor>> HeadlessHost::monitors() const {
  std::lock_guard lock(mutex_);
  return monitors_;
}

std::optional<Monitor> HeadlessHost::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return primary_monitor_;
}

// As with the position, none stands for a missing window as well as for a window without a
// monitor.
std::optional<Monitor> HeadlessHost::window_monitor(const std::string& label) const {
  return read_window<Monitor>(label, [](const HeadlessWindow& w) { return w.monitor; });
}

// The primary monitor is kept as given and not checked against the list.
void HeadlessHost::set_monitors(std::optional<std::vector<Monitor>> monitors, std::optional<Monitor> primary) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
  primary_monitor_ = primary;
}

// Operations that answer with a bool only turn false; the text reaches the caller from those that
// return a Result.
void HeadlessHost::set_window_failure(const std::string& op, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text)
    window_failures_[op] = *text;
  else
    window_failures_.erase(op);
}

// The address is recorded before the failure is looked at, so opened_uris() lists refused requests
// too.
Result<void, std::string> HeadlessHost::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_uris_.push_back(uri);
  if (desktop_failure_) return err(*desktop_failure_);
  return {};
}

Result<void, std::string> HeadlessHost::show_item_in_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  shown_items_.push_back(path);
  if (desktop_failure_) return err(*desktop_failure_);
  return {};
}

// The two refusals differ in the records: a type without an application returns before the file is
// recorded, while a desktop failure comes after, so that file does appear in opened_files().
Result<void, OpenFileRefusal> HeadlessHost::open_file_as(const std::string& path, const std::string& mime_type) {
  std::lock_guard lock(mutex_);
  if (no_application_for_ == mime_type) return err(OpenFileRefusal{true, "no application for " + mime_type});
  opened_files_.push_back(OpenedFile{path, mime_type});
  if (desktop_failure_) return err(OpenFileRefusal{false, *desktop_failure_});
  return {};
}

// Starts from an empty choice, which stands for a cancelled dialog, and replaces it with the
// oldest queued answer. With two answers queued, a third dialog is cancelled.
void HeadlessHost::save_file(const SaveDialogOptions& options, std::function<void(SaveDialogAnswer)> done) {
  SaveDialogAnswer answer{std::optional<std::string>()};
  {
    std::lock_guard lock(mutex_);
    // Compares the thread ids directly, since on_main_thread would lock mutex_ a second time.
    save_dialogs_.push_back(RecordedSaveDialog{options, std::this_thread::get_id() == main_thread_});
    if (!save_answers_.empty()) {
      answer = std::move(save_answers_.front());
      save_answers_.pop_front();
    }
  }
  post_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// The answer is picked when the dialog is asked for, not when it is delivered, so one queued after
// this call goes to a later dialog.
void HeadlessHost::pick_files(const FileDialogOptions& options, std::function<void(FileDialogAnswer)> done) {
  FileDialogAnswer answer{std::optional<std::vector<std::string>>()};
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(RecordedDialog{options, std::this_thread::get_id() == main_thread_});
    if (!dialog_answers_.empty()) {
      answer = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // A real dialog answers after the user acted, never inside this call.
  post_main([done = std::move(done), answer = std::move(answer)]() mutable { done(std::move(answer)); });
}

// Only keeps the code: queued tasks can still run, and a later call replaces the value.
void HeadlessHost::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }
  cv_.notify_all();
}

// Puts the window in place directly, with no recorded call, page load or hook. An existing window
// of the same label is overwritten.
void HeadlessHost::add_window(const std::string& label, HeadlessWindow state) {
  std::lock_guard lock(mutex_);
  windows_[label] = state;
}

std::optional<HeadlessWindow> HeadlessHost::window_state(const std::string& label) const {
  return read_window<HeadlessWindow>(label, [](const HeadlessWindow& w) { return w; });
}

// Replaces all hooks at once. A close already under way keeps the copy it took for its remaining
// reports.
void HeadlessHost::set_hooks(ShellHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

std::vector<RecordedEvent> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedWindowCall> HeadlessHost::window_calls() const {
  std::lock_guard lock(mutex_);
  return window_calls_;
}

std::vector<std::string> HeadlessHost::opened_uris() const {
  std::lock_guard lock(mutex_);
  return opened_uris_;
}

std::vector<OpenedFile> HeadlessHost::opened_files() const {
  std::lock_guard lock(mutex_);
  return opened_files_;
}

std::vector<std::string> HeadlessHost::shown_items() const {
  std::lock_guard lock(mutex_);
  return shown_items_;
}

std::optional<int> HeadlessHost::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// Clears only what was recorded. Windows, queued tasks and answers, set failures, hooks and the
// listener stay, so a test can drop its setup's records and go on.
void HeadlessHost::clear_records() {
  std::lock_guard lock(mutex_);
  events_.clear();
  window_calls_.clear();
  opened_uris_.clear();
  shown_items_.clear();
  dialogs_.clear();
  save_dialogs_.clear();
  opened_files_.clear();
  exit_code_.reset();
}

// Replaces the earlier listener; past events are not repeated to the new one, and an empty
// function turns listening off.
void HeadlessHost::set_event_listener(std::function<void(const RecordedEvent&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

bool HeadlessHost::tray_visible() const {
  std::lock_guard lock(mutex_);
  return tray_visible_;
}

void HeadlessHost::set_tray_visible(bool visible) {
  std::lock_guard lock(mutex_);
  tray_visible_ = visible;
}

// The text also reaches open_file_as, unless the type has no application, which is tested first.
void HeadlessHost::set_desktop_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  desktop_failure_ = std::move(text);
}

// Holds a single type, so a second call replaces the first one's.
void HeadlessHost::set_no_application_for(std::optional<std::string> mime_type) {
  std::lock_guard lock(mutex_);
  no_application_for_ = std::move(mime_type);
}

// Each dialog uses up one answer, oldest first.
void HeadlessHost::queue_dialog_answer(FileDialogAnswer answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

std::vector<RecordedDialog> HeadlessHost::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

void HeadlessHost::queue_save_answer(SaveDialogAnswer answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

std::vector<RecordedSaveDialog> HeadlessHost::save_dialogs() const {
  std::lock_guard lock(mutex_);
  return save_dialogs_;
}

}  // namespace vellox
