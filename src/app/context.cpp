#include "app/context.h"

#include "app/setup.h"
#include "app/window_events.h"
#include "backup/flags.h"
#include "commands/table.h"
#include "commands/writing_scope.h"
#include "host/start_hidden.h"
#include "images/import_sources.h"
#include "images/viewing.h"
#include "index/memo_index.h"
#include "index/search_index.h"
#include "session_end/close_guard.h"
#include "session_end/session_end.h"
#include "sticky/store.h"
#include "storage/connected.h"
#include "watcher/own_writes.h"
#include "watcher/storage_watch.h"

namespace vellox {

namespace {

// Runs fn with a handle built from a weak reference to the host; nothing when
// the host is gone.
template <class F>
auto with_app(const std::weak_ptr<Host>& host, const std::shared_ptr<StateRegistry>& state, F fn) {
  return [host, state, fn = std::move(fn)](auto&&... args) {
    using R = decltype(fn(std::declval<const AppHandle&>(), args...));
    auto strong = host.lock();
    if (!strong) {
      if constexpr (!std::is_void_v<R>) return R{};
      else return;
    }
    return fn(AppHandle(std::move(strong), state), std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

ShellHooks make_shell_hooks(const AppHandle& app, bool start_hidden) {
  const std::weak_ptr<Host> host = app.host_ptr();
  const auto& state = app.state_ptr();
  ShellHooks hooks;
  hooks.setup = with_app(host, state, [start_hidden](const AppHandle& a) { setup_app(a, start_hidden); });
  hooks.second_instance = with_app(host, state, [](const AppHandle& a, const std::vector<std::string>& args,
                                                   const std::string& cwd) { on_second_instance(a, args, cwd); });
  hooks.tray_menu = with_app(host, state, [](const AppHandle& a, const std::string& id) { on_tray_menu_event(a, id); });
  hooks.tray_activate = with_app(host, state, [](const AppHandle& a) { on_tray_icon_activated(a); });
  hooks.window_event = with_app(host, state, [](const AppHandle& a, const std::string& label,
                                                const WindowEvent& event) { return handle_window_event(a, label, event); });
  hooks.session_end = with_app(host, state, [](const AppHandle& a) { handle_session_end(a); });
  hooks.session_end_cancelled = with_app(host, state, [](const AppHandle& a) { session_end_cancelled(a); });
  return hooks;
}

AppContext::~AppContext() {
  // The commands' tasks first: they may still use the watch, the index and
  // the notes, and whatever they report to must outlive them.
  dispatcher.finish_tasks();
  if (auto watch = state().try_get<watcher::StorageWatch>()) watcher::stop_storage_watch(*watch);
  if (auto index = state().try_get<index::SearchIndex>()) index::stop_index_loads(*index);
  if (auto store = state().try_get<sticky::StickyStore>()) sticky::finish_sticky_saves(*store);
  // The image viewer's copies of this run; a second start of the program,
  // which ends here too, made none and removes none.
  if (auto copies = app.try_state<images::ViewingCopies>()) images::remove_viewing_copies_of_run(*copies);
}

std::unique_ptr<AppContext> build_app_context(std::shared_ptr<Host> host, const LaunchOptions& options) {
  // A run starts knowing no storage folder: the first it uses is the one
  // its path leads to then.
  storage::forget_connected_storages();
  auto state = std::make_shared<StateRegistry>();
  // Registered once, before any command can run, and kept for the life of
  // the process; commands borrow them per call.
  state->emplace<CloseGuard>();
  state->emplace<sticky::StickyStore>();
  state->emplace<StartHidden>(options.autostart);
  state->emplace<images::ImportSources>();
  state->emplace<images::ViewingCopies>();
  state->emplace<watcher::StorageWatch>();
  state->emplace<index::SearchIndex>();
  // The scope of the writing commands, and the file layer's reports of what
  // they change reaching it.
  state->manage<WritingScope>(std::make_shared<StorageWritingScope>());
  watcher::listen_for_own_writes();

  AppHandle app(std::move(host), std::move(state));
  auto commands = std::make_shared<const CommandTable>(build_command_table());
  Dispatcher dispatcher(commands, app);
  ShellHooks hooks = make_shell_hooks(app, options.autostart);
  return std::unique_ptr<AppContext>(
      new AppContext{std::move(app), std::move(commands), std::move(dispatcher), std::move(hooks)});
}

}  // namespace vellox
